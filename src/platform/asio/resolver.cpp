// Name lookups on asio's blocking resolver (getaddrinfo on both systems, with
// Winsock set up by asio), one thread per lookup so that a deadline can cut the
// wait short.

#include "platform/resolver.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace platform {

namespace {

Result<std::vector<std::string>> lookup(const std::string& host, std::uint16_t port) {
  asio::io_context context;
  asio::ip::tcp::resolver resolver(context);
  asio::error_code error;
  const auto results =
      resolver.resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service, error);
  if (error) return Error{error.message()};
  std::vector<std::string> addresses;
  for (const auto& entry : results) {
    const asio::ip::address address = entry.endpoint().address();
    std::string text;
    if (address.is_v6()) {
      // The zone ("%eth0") says where, not what; callers want the address.
      asio::ip::address_v6 v6 = address.to_v6();
      v6.scope_id(0);
      text = v6.to_string();
    } else {
      text = address.to_string();
    }
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.push_back(std::move(text));
    }
  }
  if (addresses.empty()) return Error{"no addresses found"};
  return addresses;
}

// The answer slot that the caller and the lookup thread share; whichever lets go
// last frees it.
struct Slot {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<std::vector<std::string>>> answer;
};

}  // namespace

Result<std::vector<std::string>> resolve_host(std::string_view host, std::uint16_t port,
                                              std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return Error{"lookup timed out"};
  auto slot = std::make_shared<Slot>();
  try {
    std::thread worker([slot, name = std::string(host), port] {
      Result<std::vector<std::string>> answer = lookup(name, port);
      std::lock_guard guard(slot->mutex);
      slot->answer.emplace(std::move(answer));
      slot->done.notify_all();
    });
    // On a time-out the thread runs on alone; it only touches the slot.
    worker.detach();
  } catch (const std::system_error& error) {
    return Error{std::string("could not start the lookup: ") + error.what()};
  }
  std::unique_lock lock(slot->mutex);
  if (!slot->done.wait_until(lock, deadline, [&] { return slot->answer.has_value(); })) {
    return Error{"lookup timed out"};
  }
  return std::move(*slot->answer);
}

}  // namespace platform
