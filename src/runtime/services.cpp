/*
 * Answers name lookups and makes HTTP clients so that both end early when the runtime stops. A
 * lookup first tries the host as a numeric address; otherwise it registers a cancellation
 * callback, hands the resolver an answer callback and waits on an object that both callbacks
 * share. The runtime's stopping is chained into lookups_, so a shutdown and cancel_lookups() end
 * lookups by the same path.
 */
#include "runtime/services.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace base {

namespace {

// The services' clients: every exchange watches the runtime's stopping, so a
// download on the blocking pool never holds the shutdown's join up.
class StoppableClient final : public platform::HttpClient {
 public:
  StoppableClient(std::unique_ptr<platform::HttpClient> inner, Cancellation stopping)
      : inner_(std::move(inner)), stopping_(std::move(stopping)) {}

  Result<void> send(const platform::HttpRequest& request, const platform::HeadCallback& on_head,
                    const platform::ChunkCallback& on_chunk) override {
    if (request.cancel != nullptr) return inner_->send(request, on_head, on_chunk);
    // The request is const, so the pointer goes into a copy; it refers to a member, so this client
    // must outlive the exchange.
    platform::HttpRequest watched = request;
    watched.cancel = &stopping_;
    return inner_->send(watched, on_head, on_chunk);
  }

 private:
  std::unique_ptr<platform::HttpClient> inner_;
  Cancellation stopping_;
};

// A numeric host, without brackets, as the resolver would give it back.
std::optional<platform::LookupResult> literal_answer(const std::string& host) {
  const std::optional<ip::Address> literal = ip::parse(host);
  if (!literal) return std::nullopt;
  // Writing the parsed address back normalizes it: 2001:DB8:0:0::5 comes back as 2001:db8::5.
  return platform::LookupResult(std::vector<std::string>{ip::to_string(*literal)});
}

}  // namespace

Services::Services(Parts parts) : parts_(std::move(parts)) {
  if (parts_.runtime != nullptr) {
    // The callback holds a copy that shares the state of lookups_, so it needs no pointer to this
    // object.
    stop_link_ = parts_.runtime->stopping().on_cancel([lookups = lookups_] { lookups.cancel(); });
  }
}

Result<std::unique_ptr<platform::HttpClient>> Services::make_http_client() const {
  if (!parts_.http_client_factory) return Error{"no HTTP client in this build"};
  Result<std::unique_ptr<platform::HttpClient>> made = parts_.http_client_factory();
  if (!made || parts_.runtime == nullptr) return made;
  return std::unique_ptr<platform::HttpClient>(
      std::make_unique<StoppableClient>(std::move(*made), parts_.runtime->stopping()));
}

runtime::Task<platform::LookupResult> Services::resolve(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline) const {
  if (std::optional<platform::LookupResult> literal = literal_answer(host)) {
    co_return std::move(*literal);
  }
  using Shot = runtime::OneShot<platform::LookupResult>;
  auto shot = std::make_shared<Shot>(platform::LookupResult(Error{"lookup cancelled"}));
  // Registered before the resolver is asked: after an earlier cancellation the callback runs at
  // once, the shot is already done and no lookup starts.
  const Cancellation::Registration cancelling =
      lookups_.on_cancel([shot] { shot->complete(Error{CANCELLED}); });
  if (!shot->is_done()) {
    parts_.resolver->resolve(
        std::move(host), port, deadline,
        [shot](platform::LookupResult result) { shot->complete(std::move(result)); });
  }
  auto [result] = co_await shot->async_wait(
      asio::experimental::as_tuple(asio::use_awaitable_t<runtime::Executor>()));
  co_return std::move(result);
}

platform::LookupResult Services::resolve_blocking(
    const std::string& host, std::uint16_t port,
    std::chrono::steady_clock::time_point deadline) const {
  if (std::optional<platform::LookupResult> literal = literal_answer(host)) {
    return std::move(*literal);
  }
  // Shared by the waiting thread and both callbacks through a shared_ptr, because an answer may
  // still come after the wait has timed out and returned.
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<platform::LookupResult> result;

    void finish(platform::LookupResult answer) {
      std::lock_guard lock(mutex);
      if (result) return;  // the first of the answer and the cancellation holds
      result.emplace(std::move(answer));
      done.notify_all();
    }
  };
  auto slot = std::make_shared<Slot>();
  // Ended only once the slot's lock is let go: the wake-up takes that lock.
  const Cancellation::Registration cancelling =
      lookups_.on_cancel([slot] { slot->finish(Error{CANCELLED}); });
  {
    // The lock ends with this block, before the resolver is asked: an answer given on this same
    // thread would otherwise block in finish().
    std::lock_guard lock(slot->mutex);
    if (slot->result) return std::move(*slot->result);
  }
  parts_.resolver->resolve(host, port, deadline, [slot](platform::LookupResult result) {
    slot->finish(std::move(result));
  });
  // The predicate is tested before sleeping, so an answer that came before this lock is not
  // missed.
  std::unique_lock lock(slot->mutex);
  // The resolver answers by the deadline; the wait does not rely on it.
  if (!slot->done.wait_until(lock, deadline, [&] { return slot->result.has_value(); })) {
    return Error{platform::LOOKUP_TIMED_OUT};
  }
  platform::LookupResult result = std::move(*slot->result);
  lock.unlock();
  return result;
}

}  // namespace base
