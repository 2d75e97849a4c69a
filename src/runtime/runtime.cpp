/*
 * Implements the steady clock, the ticker, the logging of failed tasks and the start and stop of
 * the two thread pools. A spawned task runs on the workers, and what escapes it reaches the log
 * through a completion handler.
 */
#include "runtime/runtime.h"

#include <algorithm>
#include <thread>

#include <asio/steady_timer.hpp>

#include "base/log.h"

namespace base::runtime {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  platform::UtcTime utc_now() const override { return platform::utc_now(); }

  Task<bool> wait_until(TimePoint deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [error] =
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable_t<Executor>()));
    // as_tuple delivers a cancelled wait as an error value instead of an exception, so it becomes
    // false here.
    co_return !error;
  }
};

std::size_t worker_count(std::size_t requested) {
  if (requested > 0) return requested;
  // hardware_concurrency may return 0 when the count is unknown; two workers then remain.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

Task<std::optional<Clock::TimePoint>> Ticker::tick() {
  if (!co_await clock_->wait_until(next_)) co_return std::nullopt;
  const Clock::TimePoint due = next_;
  // Advances from the due time, not from now. With a period of 10, a caller back at 35 after tick
  // 0 gets 10, 20 and 30 at once, then waits for 40.
  next_ += period_;
  co_return due;
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "unknown exception";
  }
}

void log_task_failure(std::string_view log_target, std::string_view log_prefix,
                      const std::exception_ptr& error) {
  base::log::error(log_target, "{} task failed: {}", log_prefix, describe(error));
}

Runtime::Runtime(Options options)
    : clock_(options.clock ? std::move(options.clock) : steady_clock()),
      workers_(worker_count(options.worker_threads)),
      blocking_(std::max<std::size_t>(1, options.blocking_threads)) {}

Runtime::~Runtime() { shutdown(); }

void spawn_on(Executor executor, Task<void> task, std::string log_target, std::string log_prefix) {
  // The task's exception comes as a value (see detail::settled); `failed` is
  // asio's own failure to run it.
  asio::co_spawn(executor, detail::settled(std::move(task)),
                 [target = std::move(log_target), prefix = std::move(log_prefix)](
                     std::exception_ptr failed, std::exception_ptr error) {
                   // The task's own exception takes precedence.
                   if (!error) error = std::move(failed);
                   if (error) log_task_failure(target, prefix, error);
                 });
}

void Runtime::spawn(Task<void> task, std::string log_target, std::string log_prefix) {
  spawn_on(executor(), std::move(task), std::move(log_target), std::move(log_prefix));
}

void Runtime::shutdown() {
  std::call_once(shutdown_once_, [this] {
    // Cancelling comes first so that jobs watching stopping() end early; otherwise the joins below
    // would wait for them.
    stopping_.cancel();
    workers_.stop();
    blocking_.stop();
    workers_.join();
    blocking_.join();
  });
}

}  // namespace base::runtime
