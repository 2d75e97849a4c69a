#include "runtime/services.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace base {

Result<std::unique_ptr<platform::HttpClient>> Services::make_http_client() const {
  if (!parts_.http_client_factory) return Error{"no HTTP client in this build"};
  return parts_.http_client_factory();
}

runtime::Task<platform::LookupResult> Services::resolve(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline) const {
  using Shot = runtime::OneShot<platform::LookupResult>;
  auto shot = std::make_shared<Shot>(platform::LookupResult(Error{"lookup cancelled"}));
  parts_.resolver->resolve(std::move(host), port, deadline, [shot](platform::LookupResult result) {
    shot->complete(std::move(result));
  });
  auto [result] = co_await shot->async_wait(
      asio::experimental::as_tuple(asio::use_awaitable_t<runtime::Executor>()));
  co_return std::move(result);
}

platform::LookupResult Services::resolve_blocking(
    const std::string& host, std::uint16_t port,
    std::chrono::steady_clock::time_point deadline) const {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<platform::LookupResult> result;
  };
  auto slot = std::make_shared<Slot>();
  parts_.resolver->resolve(host, port, deadline, [slot](platform::LookupResult result) {
    std::lock_guard lock(slot->mutex);
    slot->result.emplace(std::move(result));
    slot->done.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  // The resolver answers by the deadline; the wait does not rely on it.
  if (!slot->done.wait_until(lock, deadline, [&] { return slot->result.has_value(); })) {
    return Error{platform::LOOKUP_TIMED_OUT};
  }
  return std::move(*slot->result);
}

}  // namespace base
