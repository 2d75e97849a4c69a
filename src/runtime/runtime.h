#pragma once

// The asynchronous runtime: a pool of worker threads for commands and
// background tasks (C++20 coroutines on standalone asio), a second small pool
// for blocking jobs, timers on an injectable clock that never hold a thread,
// a periodic ticker and the one time-out helper. lib/ builds one runtime per
// process and tests one per test application; core code reaches it through
// base::Services. Every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "base/cancellation.h"
#include "platform/clock.h"

namespace base::runtime {

using Executor = asio::any_io_executor;

template <class T>
using Task = asio::awaitable<T, Executor>;

// ---------------------------------------------------------------------------
// One-shot completions

namespace detail {

// A completion handler of signature void(Args...) behind a virtual call, so
// that whoever finishes an operation may run on another thread than the one
// that waits for it. Completing posts the handler to its own executor.
template <class... Args>
class ErasedHandler {
 public:
  virtual ~ErasedHandler() = default;
  virtual void post(std::tuple<Args...> args) = 0;
};

template <class Handler, class... Args>
class ErasedHandlerImpl final : public ErasedHandler<Args...> {
 public:
  ErasedHandlerImpl(Handler handler, Executor fallback)
      : executor_(asio::get_associated_executor(handler, fallback)), handler_(std::move(handler)) {}

  void post(std::tuple<Args...> args) override {
    asio::post(executor_, [handler = std::move(handler_), args = std::move(args)]() mutable {
      std::apply(std::move(handler), std::move(args));
    });
  }

 private:
  asio::associated_executor_t<Handler, Executor> executor_;
  Handler handler_;
};

}  // namespace detail

// An operation that ends once, with the arguments Args..., awaited by at most
// one waiter. The finishing side (a blocking job, a resolver thread, a fake
// clock) calls complete(); the waiter awaits async_wait(). Cancelling the wait
// (per-operation cancellation, as the `||` operator and with_timeout do) ends it
// at once with the arguments given at construction, and a later complete()
// changes nothing. Share it through std::shared_ptr; thread-safe.
template <class... Args>
class OneShot : public std::enable_shared_from_this<OneShot<Args...>> {
 public:
  explicit OneShot(Args... on_cancel) : on_cancel_(std::move(on_cancel)...) {}

  // Ends the operation with `args` unless it has ended already; returns
  // whether this call ended it. A waiter that has not come yet gets `args`
  // when it comes.
  bool complete(Args... args) { return finish(std::tuple<Args...>(std::move(args)...)); }

  // Ends a pending wait with the cancellation arguments.
  bool cancel() { return finish(on_cancel_); }

  bool is_done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(Args...)>(
        [self = this->shared_from_this()](auto handler) { self->start_wait(std::move(handler)); },
        token);
  }

 private:
  struct CancelHandler {
    std::weak_ptr<OneShot> shot;
    void operator()(asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      if (auto self = shot.lock()) self->cancel();
    }
  };

  template <class Handler>
  void start_wait(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto erased = std::make_unique<detail::ErasedHandlerImpl<Handler, Args...>>(
        std::move(handler), Executor(asio::system_executor()));
    std::unique_lock lock(mutex_);
    if (done_) {
      std::tuple<Args...> args = std::move(*result_);
      lock.unlock();
      erased->post(std::move(args));
      return;
    }
    // The handler holds only a weak reference: a stale one left in the slot
    // after the wait ended finds the operation done and does nothing.
    if (slot.is_connected())
      slot.template emplace<CancelHandler>(CancelHandler{this->weak_from_this()});
    waiter_ = std::move(erased);
  }

  bool finish(std::tuple<Args...> args) {
    std::unique_ptr<detail::ErasedHandler<Args...>> waiter;
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
      waiter = std::move(waiter_);
      if (!waiter) result_.emplace(std::move(args));
    }
    if (waiter) waiter->post(std::move(args));
    return true;
  }

  mutable std::mutex mutex_;
  bool done_ = false;
  std::tuple<Args...> on_cancel_;
  std::optional<std::tuple<Args...>> result_;
  std::unique_ptr<detail::ErasedHandler<Args...>> waiter_;
};

// ---------------------------------------------------------------------------
// Time

// Where the runtime's time comes from: the steady clock (steady_clock()) or,
// in tests, a clock that moves only when told (testing/manual_clock.h).
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  // The current UTC time on this clock.
  virtual platform::UtcTime utc_now() const = 0;

  // Suspends the calling coroutine until `deadline` without holding a thread.
  // True when the deadline came, false when the wait was cancelled first. A
  // deadline already past ends the wait at once.
  virtual Task<bool> wait_until(TimePoint deadline) = 0;

  Task<bool> wait_for(Duration duration) { return wait_until(now() + duration); }
};

// The process's steady clock, for the real runtime. Never destroyed.
std::shared_ptr<Clock> steady_clock();

// `first || second` (asio's awaitable operator: both start, the first to end
// without an exception wins and the other is cancelled) on a strand of the
// awaiting coroutine's executor. The operator cancels the loser from the thread
// where the winner ended, and a cancellation slot is not thread-safe: on the
// pool's threads the loser could be ending on another one meanwhile (a timer
// that fires as it is cancelled), both touching its slot at once.
template <class A, class B>
Task<std::variant<A, B>> first_of(Task<A> first, Task<B> second);

// Runs `operation` and gives up on it after `limit` on `clock`: the value it
// produced, or nothing when the limit came first, in which case the
// operation has been cancelled. The runtime's own operations (timers, blocking
// jobs awaited through run_blocking, lookups) end at once when cancelled; an
// operation that ignores cancellation keeps this helper waiting for it. An
// exception thrown by the operation is thrown again here.
template <class T>
Task<std::optional<T>> with_timeout(Clock& clock, Clock::Duration limit, Task<T> operation);

// A periodic tick: the first one is due at once, the next ones every `period`
// after it. Ticks missed while the caller was busy are delivered at once, one
// per call, until the ticker has caught up; the schedule never drifts. One
// coroutine at a time calls tick().
class Ticker {
 public:
  Ticker(Clock& clock, Clock::Duration period)
      : clock_(&clock), period_(period), next_(clock.now()) {}

  // Waits for the next tick and returns when it was due, or nothing when the
  // wait was cancelled (the tick is then still due).
  Task<std::optional<Clock::TimePoint>> tick();

  Clock::TimePoint next_due() const { return next_; }

 private:
  Clock* clock_;
  Clock::Duration period_;
  Clock::TimePoint next_;
};

// ---------------------------------------------------------------------------
// The pools

// What a task ended with: its value, or the exception that left it. join_all
// gives one a task; the runtime carries a task's or a job's end from thread to
// thread in one (detail::settled).
template <class T>
struct Joined {
  std::optional<T> value;
  std::exception_ptr error;
};

namespace detail {

// `task`, ending with what it ended with as a value: its value, or the
// exception that left it, caught on the thread that threw it. The runtime
// hands an exception from thread to thread only so, moved, and the thread
// that hands it over keeps no reference to it. asio's completion of a spawned
// task copies an exception that escapes the task and drops those copies only
// after the completion has run; the side it woke may be done with the
// exception by then, and the last reference then goes on the thread that ran
// the task. That is sound (the exception's reference count orders it), but
// libstdc++ keeps the count where ThreadSanitizer cannot see it, and the free
// reads as a race with the other side's reads. The value also stands in for a
// task's value that has no default, which asio's completion of a failed task
// would make.
template <class T>
Task<Joined<T>> settled(Task<T> task) {
  Joined<T> ended;
  try {
    ended.value.emplace(co_await std::move(task));
  } catch (...) {
    ended.error = std::current_exception();
  }
  co_return ended;
}

// A task without a value: the exception that left it, or none.
inline Task<std::exception_ptr> settled(Task<void> task) {
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  co_return error;
}

}  // namespace detail

// Runs `task` on `executor` (a strand, say) and gives its value, or throws its
// exception, back on the awaiting coroutine's executor.
template <class T>
Task<T> run_on(Executor executor, Task<T> task);
inline Task<void> run_on(Executor executor, Task<void> task);

// Starts every task at once on `executor` and returns their outcomes in the
// tasks' order once the last one has ended.
template <class T>
Task<std::vector<Joined<T>>> join_all(Executor executor, std::vector<Task<T>> tasks);

// A description of an exception for log lines and messages.
std::string describe(const std::exception_ptr& error);

class Runtime {
 public:
  struct Options {
    // Worker threads; 0 takes the hardware's thread count (at least 2).
    std::size_t worker_threads = 0;
    // Threads for blocking jobs (downloads, OS tools).
    std::size_t blocking_threads = 8;
    // Null takes steady_clock().
    std::shared_ptr<Clock> clock;
  };

  explicit Runtime(Options options);
  Runtime() : Runtime(Options{}) {}
  // Stops and joins both pools (see shutdown()).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return workers_.get_executor(); }
  Executor blocking_executor() { return blocking_.get_executor(); }
  Clock& clock() { return *clock_; }
  const std::shared_ptr<Clock>& shared_clock() const { return clock_; }

  // Starts `task` on the workers and returns at once. An exception that
  // escapes the task is logged at error level under `log_target` as
  // "<log_prefix> task failed: <what>".
  void spawn(Task<void> task, std::string log_target, std::string log_prefix);

  // Starts `job` on the blocking pool and returns at once, without a way to
  // wait for it. An exception that escapes it is logged like spawn()'s.
  template <class F>
  void spawn_blocking(F job, std::string log_target, std::string log_prefix);

  // Runs `job` on the blocking pool; the awaiting coroutine holds no thread
  // meanwhile. Gives the job's value or throws its exception. Cancelling the
  // wait (with_timeout) ends it at once with asio::error::operation_aborted
  // thrown; the job then runs to its end alone and its value is dropped. A
  // job that shutdown() drops unrun ends the wait the same way.
  template <class F>
  Task<std::invoke_result_t<F&>> run_blocking(F job);

  // Runs `task` on the workers and blocks the calling thread until it ends,
  // for synchronous callers (start-up, tests). Never call it from a thread of
  // this runtime.
  void block_on(Task<void> task) {
    const std::exception_ptr error =
        asio::co_spawn(workers_, detail::settled(std::move(task)), asio::use_future).get();
    if (error) std::rethrow_exception(error);
  }
  template <class T>
  T block_on(Task<T> task) {
    Joined<T> ended =
        asio::co_spawn(workers_, detail::settled(std::move(task)), asio::use_future).get();
    if (ended.error) std::rethrow_exception(ended.error);
    return std::move(*ended.value);
  }

  // Fired first thing by shutdown(): the lookups and transfers of the
  // services watch it, so a job waiting on the outside world ends at once
  // with base::CANCELLED instead of holding the join up until its deadline.
  const base::Cancellation& stopping() const { return stopping_; }

  // Stops both pools: fires stopping(), then queued work is dropped and
  // running jobs finish first. Idempotent; not from a thread of this runtime.
  void shutdown();

 private:
  base::Cancellation stopping_;
  std::shared_ptr<Clock> clock_;
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
  std::once_flag shutdown_once_;
};

// Starts `task` on `executor` (the workers, or a strand of them) and returns
// at once; an exception that escapes it is logged as Runtime::spawn logs it.
void spawn_on(Executor executor, Task<void> task, std::string log_target, std::string log_prefix);

// Logs an exception that escaped a task (the runtime's completion handlers).
void log_task_failure(std::string_view log_target, std::string_view log_prefix,
                      const std::exception_ptr& error);

// ---------------------------------------------------------------------------
// Templates

template <class A, class B>
Task<std::variant<A, B>> first_of(Task<A> first, Task<B> second) {
  using namespace asio::experimental::awaitable_operators;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Named awaitables: GCC 12 mishandles coroutine arguments made inside a
  // co_await expression (see docs/architecture.md).
  Task<std::variant<A, B>> both = std::move(first) || std::move(second);
  Task<std::variant<A, B>> racing = run_on(std::move(strand), std::move(both));
  co_return co_await std::move(racing);
}

template <class T>
Task<T> run_on(Executor executor, Task<T> task) {
  // Named awaitables: GCC 12 mishandles coroutine arguments made inside a
  // co_await expression (see docs/architecture.md).
  Task<Joined<T>> settling = detail::settled(std::move(task));
  Task<Joined<T>> running =
      asio::co_spawn(std::move(executor), std::move(settling), asio::use_awaitable_t<Executor>());
  Joined<T> ended = co_await std::move(running);
  if (ended.error) std::rethrow_exception(ended.error);
  co_return std::move(*ended.value);
}

inline Task<void> run_on(Executor executor, Task<void> task) {
  Task<std::exception_ptr> settling = detail::settled(std::move(task));
  Task<std::exception_ptr> running =
      asio::co_spawn(std::move(executor), std::move(settling), asio::use_awaitable_t<Executor>());
  const std::exception_ptr error = co_await std::move(running);
  if (error) std::rethrow_exception(error);
}

template <class T>
Task<std::optional<T>> with_timeout(Clock& clock, Clock::Duration limit, Task<T> operation) {
  // An operation that throws must not count as "not done yet": the race waits
  // for the first branch that ends without an exception, so the operation's
  // exception rides as a value.
  const Clock::TimePoint deadline = clock.now() + limit;
  // Named awaitables: GCC 12 mishandles coroutine arguments made inside a
  // co_await expression (see docs/architecture.md).
  Task<Joined<T>> settled_operation = detail::settled(std::move(operation));
  Task<bool> waiting = clock.wait_until(deadline);
  Task<std::variant<Joined<T>, bool>> race =
      first_of(std::move(settled_operation), std::move(waiting));
  std::variant<Joined<T>, bool> first = co_await std::move(race);
  if (first.index() == 1) co_return std::nullopt;
  Joined<T>& outcome = std::get<0>(first);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(outcome.value);
}

template <class T>
Task<std::vector<Joined<T>>> join_all(Executor executor, std::vector<Task<T>> tasks) {
  struct Shared {
    std::mutex mutex;
    std::vector<Joined<T>> outcomes;
    std::size_t pending = 0;
    std::shared_ptr<OneShot<std::error_code>> all_done =
        std::make_shared<OneShot<std::error_code>>(asio::error::operation_aborted);
  };
  auto shared = std::make_shared<Shared>();
  shared->outcomes.resize(tasks.size());
  shared->pending = tasks.size();
  if (tasks.empty()) co_return std::move(shared->outcomes);
  // A task's end. One the stopping workers drop with its task, uncalled, ends
  // the wait as cancelled: this frame holds the wait and the wait this frame,
  // so a wait left open would keep both for good.
  class Arrival {
   public:
    Arrival(std::shared_ptr<Shared> shared, std::size_t index)
        : shared_(std::move(shared)), index_(index) {}
    Arrival(Arrival&&) noexcept = default;
    Arrival& operator=(Arrival&&) = delete;
    ~Arrival() {
      if (shared_) shared_->all_done->cancel();
    }
    // `error` is asio's own failure to run the task, never the task's.
    void operator()(std::exception_ptr error, Joined<T> ended) {
      const std::shared_ptr<Shared> shared = std::move(shared_);
      if (error) ended.error = std::move(error);
      bool last = false;
      {
        std::lock_guard lock(shared->mutex);
        shared->outcomes[index_] = std::move(ended);
        last = --shared->pending == 0;
      }
      // Ended outside the lock: the joiner takes it next.
      if (last) shared->all_done->complete({});
    }

   private:
    std::shared_ptr<Shared> shared_;
    std::size_t index_;
  };
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(executor, detail::settled(std::move(tasks[i])), Arrival(shared, i));
  }
  auto [error] = co_await shared->all_done->async_wait(
      asio::experimental::as_tuple(asio::use_awaitable_t<Executor>()));
  if (error) throw std::system_error(error);
  std::lock_guard lock(shared->mutex);
  co_return std::move(shared->outcomes);
}

template <class F>
void Runtime::spawn_blocking(F job, std::string log_target, std::string log_prefix) {
  asio::post(blocking_, [job = std::move(job), target = std::move(log_target),
                         prefix = std::move(log_prefix)]() mutable {
    try {
      job();
    } catch (...) {
      log_task_failure(target, prefix, std::current_exception());
    }
  });
}

namespace detail {

// A job of run_blocking_on: runs `job` and ends the wait with its value or its
// exception. One the pool drops unrun (a stopped pool drops its queue) ends the
// wait as cancelled: the waiting frame holds the shot and the shot holds the
// waiting frame, so a wait left open would keep both for good.
template <class Shot, class F>
class BlockingJob {
 public:
  BlockingJob(std::shared_ptr<Shot> shot, F job) : shot_(std::move(shot)), job_(std::move(job)) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (shot_) shot_->cancel();
  }

  void operator()() {
    const std::shared_ptr<Shot> shot = std::move(shot_);
    Joined<std::invoke_result_t<F&>> ended;
    try {
      ended.value.emplace(job_());
    } catch (...) {
      ended.error = std::current_exception();
    }
    // Handed over once the catch has ended: this thread keeps no hold on the
    // exception (see detail::settled).
    shot->complete(std::move(ended));
  }

 private:
  std::shared_ptr<Shot> shot_;
  F job_;
};

}  // namespace detail

// Runtime::run_blocking on the pool behind `blocking`.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking_on(Executor blocking, F job) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "run_blocking needs a job that returns a value");
  // Neither a value nor an exception: the wait was cancelled, or the pool
  // dropped the job. The exception for that is made here, on the thread that
  // reads it, rather than kept in the shot, which the dropping thread may be
  // the last to let go of.
  using Shot = OneShot<Joined<R>>;
  auto shot = std::make_shared<Shot>(Joined<R>{});
  asio::post(blocking, detail::BlockingJob<Shot, F>(shot, std::move(job)));
  auto [ended] =
      co_await shot->async_wait(asio::experimental::as_tuple(asio::use_awaitable_t<Executor>()));
  if (ended.error) std::rethrow_exception(ended.error);
  if (!ended.value) throw std::system_error(asio::error::operation_aborted);
  co_return std::move(*ended.value);
}

template <class F>
Task<std::invoke_result_t<F&>> Runtime::run_blocking(F job) {
  return run_blocking_on(blocking_executor(), std::move(job));
}

}  // namespace base::runtime
