// Name lookups on asio's blocking resolver (getaddrinfo on both systems, with
// Winsock set up by asio), one thread per lookup so that a deadline can cut the
// wait short.

#include "platform/resolver.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace platform {

namespace {

LookupResult lookup(const std::string& host, std::uint16_t port) {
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

// What a lookup thread and its deadline watcher share: whichever comes first
// reports, the other one finds the callback gone.
struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  LookupCallback callback;

  void report(LookupResult result) {
    LookupCallback taken;
    {
      std::lock_guard lock(mutex);
      taken = std::move(callback);
      callback = nullptr;
      done.notify_all();
    }
    if (taken) taken(std::move(result));
  }
};

class ThreadResolver final : public Resolver {
 public:
  void resolve(std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
               LookupCallback done) override {
    auto pending = std::make_shared<Pending>();
    pending->callback = std::move(done);
    try {
      std::thread([pending, host = std::move(host), port] {
        pending->report(lookup(host, port));
      }).detach();
      std::thread([pending, deadline] {
        std::unique_lock lock(pending->mutex);
        if (pending->done.wait_until(lock, deadline, [&] { return !pending->callback; })) return;
        lock.unlock();
        pending->report(Error{LOOKUP_TIMED_OUT});
      }).detach();
    } catch (const std::system_error& error) {
      pending->report(Error{std::string("could not start the lookup: ") + error.what()});
    }
  }
};

}  // namespace

Result<std::shared_ptr<Resolver>> make_system_resolver() {
  return std::shared_ptr<Resolver>(std::make_shared<ThreadResolver>());
}

}  // namespace platform
