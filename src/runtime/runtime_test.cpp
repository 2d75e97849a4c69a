// The runtime's ticker, time-out helper and pools, on a manual clock and on
// real time.

#include "runtime/runtime.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include <asio/execution/blocking.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/eventually.h"
#include "testing/manual_clock.h"

namespace base::runtime {
namespace {

using testing_support::eventually;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing_support::ManualClock;

// A gate that blocking jobs wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool await_waiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// Holds the thread that armed it at its next hand-over to an executor made
// with HeldExecutor: once the thread has queued what it hands over, it waits
// there until the taking side lets it go. What that thread still holds
// meanwhile stays held while the taking side runs and is done. The hold
// orders nothing ThreadSanitizer sees (relaxed flags): what the sanitizer
// finds ordered is the runtime's own doing.
class HandOverHold {
 public:
  void arm_this_thread() { armed_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void let_go() { let_go_.store(true, std::memory_order_relaxed); }
  // Called by the executor after each hand-over.
  void handed_over() {
    if (armed_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
    armed_.store({}, std::memory_order_relaxed);
    while (!let_go_.load(std::memory_order_relaxed)) std::this_thread::yield();
  }

 private:
  std::atomic<std::thread::id> armed_;
  std::atomic<bool> let_go_{false};
};

// An executor that queues on `inner` and then tells `hold`.
class HeldExecutor {
 public:
  HeldExecutor(Executor inner, std::shared_ptr<HandOverHold> hold)
      : inner_(asio::require(std::move(inner), asio::execution::blocking.never)),
        hold_(std::move(hold)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  HeldExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

  // What runs `f` may end the last copy of this executor: the hold is kept
  // here first.
  template <class F>
  void execute(F&& f) const {
    const std::shared_ptr<HandOverHold> hold = hold_;
    inner_.execute(std::forward<F>(f));
    hold->handed_over();
  }

  friend bool operator==(const HeldExecutor& a, const HeldExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.hold_ == b.hold_;
  }
  friend bool operator!=(const HeldExecutor& a, const HeldExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Executor inner_;
  std::shared_ptr<HandOverHold> hold_;
};

// An exception that tells when it is destroyed, which is when its last
// reference has gone.
class Traced : public std::runtime_error {
 public:
  explicit Traced(std::atomic<bool>& destroyed)
      : std::runtime_error("traced failure"), destroyed_(&destroyed) {}
  Traced(const Traced&) = default;
  Traced& operator=(const Traced&) = delete;
  ~Traced() override { destroyed_->store(true); }

 private:
  std::atomic<bool>* destroyed_;
};

// Ticks as offsets from the clock's start, recorded as they arrive.
class TickLog {
 public:
  void add(Clock::Duration offset) {
    std::lock_guard lock(mutex_);
    offsets_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(offset));
  }
  std::vector<std::chrono::milliseconds> offsets() const {
    std::lock_guard lock(mutex_);
    return offsets_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> offsets_;
};

// Polls `condition` for up to ten seconds of real time.
template <class T>
Task<T> value_after(Clock& clock, Clock::Duration delay, T value) {
  co_await clock.wait_for(delay);
  co_return value;
}

Task<int> throw_at_once() {
  throw std::runtime_error("broken at once");
  co_return 0;
}

struct ManualRuntime {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Runtime runtime{{.worker_threads = 2, .blocking_threads = 2, .clock = clock}};
};

template <class T>
std::future<T> start(Runtime& runtime, Task<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
}

Task<void> collect_ticks(Clock& clock, Clock::Duration period, int count, TickLog& log) {
  Ticker ticker(clock, period);
  const Clock::TimePoint start = ticker.next_due();
  for (int i = 0; i < count; ++i) {
    std::optional<Clock::TimePoint> due = co_await ticker.tick();
    if (!due) co_return;
    log.add(*due - start);
  }
}

TEST(TickerTest, FirstTickAtOnceAndMissedTicksBurstOnAManualClock) {
  ManualRuntime fixture;
  ManualClock& clock = *fixture.clock;
  TickLog log;
  auto done = start(fixture.runtime, collect_ticks(clock, 1s, 6, log));

  ASSERT_TRUE(clock.await_sleepers(1));
  EXPECT_THAT(log.offsets(), ElementsAre(0ms));

  clock.advance(1s);
  ASSERT_TRUE(clock.await_sleepers(1));
  EXPECT_THAT(log.offsets(), ElementsAre(0ms, 1000ms));

  // Three ticks fall due while nobody takes them: all three come at once, at
  // their own due times, and the next one waits for its time again.
  clock.advance(3500ms);
  ASSERT_TRUE(clock.await_sleepers(1));
  EXPECT_THAT(log.offsets(), ElementsAre(0ms, 1000ms, 2000ms, 3000ms, 4000ms));

  clock.advance(500ms);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  EXPECT_THAT(log.offsets(), ElementsAre(0ms, 1000ms, 2000ms, 3000ms, 4000ms, 5000ms));
}

// Real time: the consumer is busy for 3.5 periods after the first tick.
Task<std::vector<Clock::Duration>> busy_consumer(Clock& clock, Clock::Duration period,
                                                 std::vector<Clock::Duration>& due_offsets) {
  Ticker ticker(clock, period);
  const Clock::TimePoint start = ticker.next_due();
  std::vector<Clock::Duration> arrivals;
  for (int i = 0; i < 5; ++i) {
    std::optional<Clock::TimePoint> due = co_await ticker.tick();
    if (!due) break;
    arrivals.push_back(clock.now() - start);
    due_offsets.push_back(*due - start);
    if (i == 0) co_await clock.wait_for(period * 7 / 2);
  }
  co_return arrivals;
}

TEST(TickerTest, MissedTicksBurstOnRealTime) {
  Runtime runtime({.worker_threads = 2});
  const Clock::Duration period = 100ms;
  std::vector<Clock::Duration> due;
  const std::vector<Clock::Duration> arrivals =
      runtime.block_on(busy_consumer(runtime.clock(), period, due));
  ASSERT_EQ(arrivals.size(), 5u);
  EXPECT_THAT(due, ElementsAre(0ms, 100ms, 200ms, 300ms, 400ms));
  // Ticks 1 to 3 were missed and came together once the consumer was free;
  // tick 4 waited for its own time.
  EXPECT_GE(arrivals[1], 350ms);
  EXPECT_LT(arrivals[3] - arrivals[1], period);
  EXPECT_GE(arrivals[4], 400ms);
}

// Both branches of a race run on one strand, whatever runs the awaiting task:
// the loser's cancellation, sent from where the winner ended, never meets the
// loser ending on another thread.
TEST(FirstOfTest, BothBranchesRunOnOneStrand) {
  ManualRuntime fixture;
  ManualClock& clock = *fixture.clock;
  Executor quick_ran_on;
  Executor sleeper_ran_on;
  auto quick = [](Executor& ran_on) -> Task<int> {
    ran_on = co_await asio::this_coro::executor;
    co_return 1;
  };
  auto sleeper = [](Clock& on, Executor& ran_on) -> Task<bool> {
    ran_on = co_await asio::this_coro::executor;
    co_return co_await on.wait_for(1h);
  };
  auto raced =
      start(fixture.runtime, first_of(quick(quick_ran_on), sleeper(clock, sleeper_ran_on)));
  ASSERT_EQ(raced.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(raced.get().index(), 0u);
  // (asio's target() here does not check the type it is asked for.)
  EXPECT_TRUE(quick_ran_on.target_type() == typeid(asio::strand<Executor>));
  EXPECT_TRUE(quick_ran_on == sleeper_ran_on);
}

TEST(WithTimeoutTest, OnAManualClock) {
  ManualRuntime fixture;
  ManualClock& clock = *fixture.clock;

  {
    SCOPED_TRACE("the operation ends first");
    auto result = start(fixture.runtime, with_timeout(clock, 5s, value_after(clock, 1s, 7)));
    ASSERT_TRUE(clock.await_sleepers(2));
    clock.advance(1s);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 7);
    // The time-out's own wait was cancelled, not left sleeping.
    EXPECT_EQ(clock.sleepers(), 0u);
  }
  {
    SCOPED_TRACE("the limit comes first");
    auto result = start(fixture.runtime, with_timeout(clock, 5s, value_after(clock, 10s, 7)));
    ASSERT_TRUE(clock.await_sleepers(2));
    clock.advance(5s);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), std::nullopt);
    EXPECT_EQ(clock.sleepers(), 0u);
  }
  {
    SCOPED_TRACE("the operation throws before the limit");
    auto result = start(fixture.runtime, with_timeout(clock, 5s, throw_at_once()));
    // No clock movement: the failure must not wait for the limit.
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(result.get(), std::runtime_error);
  }
}

TEST(WithTimeoutTest, GivesUpOnABlockingJobWithoutHoldingAWorker) {
  auto clock = std::make_shared<ManualClock>();
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .clock = clock});
  Gate gate;
  std::atomic<bool> job_ended{false};
  auto result = start(runtime, with_timeout(*clock, 3s, runtime.run_blocking([&] {
                        gate.pass();
                        job_ended = true;
                        return 1;
                      })));
  ASSERT_TRUE(gate.await_waiting(1));
  ASSERT_TRUE(clock->await_sleepers(1));
  // The only worker is free while the job blocks and the limit is pending.
  EXPECT_EQ(runtime.block_on([]() -> Task<int> { co_return 5; }()), 5);

  clock->advance(3s);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::nullopt);
  EXPECT_FALSE(job_ended);
  gate.open();
}

TEST(WithTimeoutTest, OnRealTime) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  Clock& clock = runtime.clock();
  Gate gate;
  const auto started = std::chrono::steady_clock::now();
  std::optional<int> late = runtime.block_on(with_timeout(clock, 100ms, runtime.run_blocking([&] {
    gate.pass();
    return 1;
  })));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(late, std::nullopt);
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 5s);
  gate.open();

  std::optional<int> quick =
      runtime.block_on(with_timeout(clock, 10s, runtime.run_blocking([] { return 42; })));
  EXPECT_EQ(quick, 42);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(BlockingPoolTest, SpawnedJobsStartAtOnceAndRunSideBySide) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 2});
  Gate gate;
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    runtime.spawn_blocking(
        [&] {
          gate.pass();
          ++finished;
        },
        "tessal_lib::test", "[test]");
  }
  // Both calls returned while their jobs block, and both jobs run at once.
  ASSERT_TRUE(gate.await_waiting(2));
  EXPECT_EQ(finished, 0);
  gate.open();
  runtime.shutdown();
  EXPECT_EQ(finished, 2);
}

TEST(BlockingPoolTest, FailuresReachTheCallerOrTheLog) {
  base::log::CaptureSink sink;
  {
    Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
    EXPECT_THROW(runtime.block_on(
                     runtime.run_blocking([]() -> int { throw std::runtime_error("job failed"); })),
                 std::runtime_error);
    runtime.spawn_blocking([] { throw std::runtime_error("boom"); }, "tessal_lib::test", "[test]");
    runtime.spawn(
        []() -> Task<void> {
          throw std::runtime_error("bang");
          co_return;
        }(),
        "tessal_lib::test", "[worker]");
    EXPECT_TRUE(eventually([&] {
      return sink.contains(base::log::Level::Error, "[test] task failed: boom") &&
             sink.contains(base::log::Level::Error, "[worker] task failed: bang");
    }));
  }
}

Task<int> traced_failure(std::atomic<bool>& destroyed, bool after_a_hop) {
  if (after_a_hop) co_await asio::post(asio::use_awaitable_t<Executor>());
  throw Traced(destroyed);
}

Task<void> traced_void_failure(std::atomic<bool>& destroyed, bool after_a_hop) {
  if (after_a_hop) co_await asio::post(asio::use_awaitable_t<Executor>());
  throw Traced(destroyed);
}

// Lets a job held at `gate` go on once the one worker has run the side that
// awaits it up to its wait (the worker runs its tasks in turn), so that the
// job's end reaches that side through its executor; gives what it told.
std::string told_once_let_through(Runtime& runtime, Gate& gate, std::future<std::string>& told) {
  if (!gate.await_waiting(1)) return "the job never came to the gate";
  runtime.block_on([]() -> Task<void> { co_return; }());
  gate.open();
  if (told.wait_for(10s) != std::future_status::ready) return "nothing told";
  return told.get();
}

// A task run on another executor gives its exception back whole, and the
// thread that ran it keeps no hold on it: it goes once the awaiting task is
// done with it, even while that thread is still in the hand-over.
TEST(RunOnTest, ATasksExceptionGoesWithTheAwaitersHold) {
  std::atomic<bool> destroyed{false};
  auto hold = std::make_shared<HandOverHold>();
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  auto failing = [](std::shared_ptr<HandOverHold> held, std::atomic<bool>& gone) -> Task<int> {
    held->arm_this_thread();
    throw Traced(gone);
    co_return 0;
  };
  std::promise<std::string> ended;
  std::future<std::string> outcome = ended.get_future();
  spawn_on(
      HeldExecutor(runtime.executor(), hold),
      [](Executor elsewhere, Task<int> task, std::shared_ptr<HandOverHold> held,
         std::atomic<bool>& gone, std::promise<std::string>& told) -> Task<void> {
        std::string seen = "no failure";
        Task<int> running = run_on(std::move(elsewhere), std::move(task));
        try {
          co_await std::move(running);
        } catch (const Traced& error) {
          seen = error.what();
        }
        told.set_value(seen + (gone ? ", gone" : ", still held"));
        held->let_go();
      }(asio::make_strand(runtime.executor()), failing(hold, destroyed), hold, destroyed, ended),
      "tessal_lib::test", "[test]");
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "traced failure, gone");
}

// A spawned task's exception goes once it is logged: the thread that ran the
// task keeps no hold on it, even while that thread is still in the hand-over
// to the completion that logs it.
TEST(SpawnTest, AFailedTasksExceptionGoesOnceItIsLogged) {
  std::atomic<bool> destroyed{false};
  auto hold = std::make_shared<HandOverHold>();
  base::log::CaptureSink sink;
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  auto failing = [](std::shared_ptr<HandOverHold> held, std::atomic<bool>& gone) -> Task<void> {
    held->arm_this_thread();
    throw Traced(gone);
    co_return;
  };
  spawn_on(HeldExecutor(runtime.executor(), hold), failing(hold, destroyed), "tessal_lib::test",
           "[test]");
  EXPECT_TRUE(eventually([&] {
    return sink.contains(base::log::Level::Error, "[test] task failed: traced failure");
  }));
  EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
  hold->let_go();
}

// A task's exception reaches block_on's caller whole, and the worker keeps no
// hold on it: it goes when the caller is done with it. Free-running: the
// worker's hold, where there is one, ends a moment after the hand-over.
TEST(BlockOnTest, ATasksExceptionGoesWithTheCallersHold) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  for (const bool valued : {true, false}) {
    for (const bool after_a_hop : {false, true}) {
      SCOPED_TRACE(std::string(valued ? "a value's task" : "a void task") +
                   (after_a_hop ? ", after a hop" : ", at once"));
      int still_held = 0;
      int caught = 0;
      for (int round = 0; round < 200; ++round) {
        std::atomic<bool> destroyed{false};
        try {
          if (valued) {
            (void)runtime.block_on(traced_failure(destroyed, after_a_hop));
          } else {
            runtime.block_on(traced_void_failure(destroyed, after_a_hop));
          }
        } catch (const Traced& error) {
          if (std::string_view(error.what()) == "traced failure") ++caught;
        }
        if (!destroyed) ++still_held;
        // The next round's flag may take this one's place on the stack.
        ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
      }
      EXPECT_EQ(caught, 200);
      EXPECT_EQ(still_held, 0);
    }
  }
}

// A job the pool drops unrun (a stopped pool drops its queue) still ends its
// waiter's wait, as cancelled: the waiting frame, which holds the wait, is not
// left holding itself. The drop hands the waiter no exception (the waiter makes
// its own), which ThreadSanitizer checks: the dropping thread lets go of the
// job only once the waiter has read what it caught, and the waiter stays put
// meanwhile, so only the runtime's own hand-over orders the two.
TEST(BlockingPoolTest, AJobThePoolDropsUnrunEndsItsWaitersWait) {
  auto hold = std::make_shared<HandOverHold>();
  Gate gate;
  Gate dropped;
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  std::optional<asio::thread_pool> pool(std::in_place, 1);
  asio::post(*pool, [&] { gate.pass(); });
  ASSERT_TRUE(gate.await_waiting(1));
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = held;
  std::promise<std::string> ended;
  std::future<std::string> outcome = ended.get_future();
  spawn_on(
      HeldExecutor(runtime.executor(), hold),
      [](Executor blocking, std::shared_ptr<int> kept, std::shared_ptr<HandOverHold> holding,
         Gate& after, std::promise<std::string>& told) -> Task<void> {
        std::string seen = "ran";
        Task<int> waiting = run_blocking_on(blocking, [] { return 1; });
        try {
          co_await std::move(waiting);
        } catch (const std::system_error& error) {
          seen = error.code() == asio::error::operation_aborted ? "cancelled" : error.what();
        }
        told.set_value(seen);
        holding->let_go();
        after.pass();
        (void)kept;
      }(pool->get_executor(), std::move(held), hold, dropped, ended),
      "tessal_lib::test", "[test]");
  // The one worker runs its tasks in turn: once this one has run, the waiter
  // has queued its job behind the gate.
  runtime.block_on([]() -> Task<void> { co_return; }());
  pool->stop();
  gate.open();
  pool->join();
  // The drop ends the wait from this thread, which waits in the hand-over
  // until the waiter has read its error.
  hold->arm_this_thread();
  pool.reset();
  dropped.open();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "cancelled");
  EXPECT_TRUE(eventually([&] { return watched.expired(); }));
}

// The blocking thread hands a job's exception over and keeps no hold on it:
// the exception goes once its waiter is done with it, even while that thread
// is still in the hand-over.
TEST(BlockingPoolTest, AJobsExceptionGoesWithItsWaitersHold) {
  std::atomic<bool> destroyed{false};
  auto hold = std::make_shared<HandOverHold>();
  Gate gate;
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  std::promise<std::string> ended;
  std::future<std::string> outcome = ended.get_future();
  spawn_on(
      HeldExecutor(runtime.executor(), hold),
      [](Executor blocking, std::shared_ptr<HandOverHold> held, Gate& at, std::atomic<bool>& gone,
         std::promise<std::string>& told) -> Task<void> {
        std::string seen = "no failure";
        Task<int> failing = run_blocking_on(blocking, [held, &at, &gone]() -> int {
          at.pass();
          held->arm_this_thread();
          throw Traced(gone);
        });
        try {
          co_await std::move(failing);
        } catch (const Traced& error) {
          seen = error.what();
        }
        told.set_value(seen + (gone ? ", gone" : ", still held"));
        held->let_go();
      }(runtime.blocking_executor(), hold, gate, destroyed, ended),
      "tessal_lib::test", "[test]");
  EXPECT_EQ(told_once_let_through(runtime, gate, outcome), "traced failure, gone");
}

Task<int> fail_after(Clock& clock, Clock::Duration delay) {
  co_await clock.wait_for(delay);
  throw std::runtime_error("late failure");
}

TEST(JoinAllTest, KeepsTheTasksOrderAndTheirFailures) {
  ManualRuntime fixture;
  ManualClock& clock = *fixture.clock;
  std::vector<Task<int>> tasks;
  tasks.push_back(value_after(clock, 3s, 1));
  tasks.push_back(fail_after(clock, 2s));
  tasks.push_back(value_after(clock, 1s, 3));
  auto joined = start(fixture.runtime, join_all(fixture.runtime.executor(), std::move(tasks)));
  // All three run at once: they all sleep before the clock moves.
  ASSERT_TRUE(clock.await_sleepers(3));
  clock.advance(3s);
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
  const std::vector<Joined<int>> outcomes = joined.get();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].value, 1);
  EXPECT_FALSE(outcomes[1].value);
  EXPECT_EQ(describe(outcomes[1].error), "late failure");
  EXPECT_EQ(outcomes[2].value, 3);
}

// A task's exception reaches the joiner whole, and the thread that ran the
// task keeps no hold on it: it goes once the joiner is done with it, even
// while that thread is still in the hand-over.
TEST(JoinAllTest, ATasksExceptionGoesWithTheJoinersHold) {
  std::atomic<bool> destroyed{false};
  auto hold = std::make_shared<HandOverHold>();
  Gate gate;
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto failing = [](std::shared_ptr<HandOverHold> held, Gate& at,
                    std::atomic<bool>& gone) -> Task<int> {
    at.pass();
    held->arm_this_thread();
    throw Traced(gone);
    co_return 0;
  };
  std::vector<Task<int>> tasks;
  tasks.push_back(failing(hold, gate, destroyed));
  std::promise<std::string> ended;
  std::future<std::string> outcome = ended.get_future();
  // The task runs on the blocking pool, the joiner on the one worker.
  spawn_on(
      HeldExecutor(runtime.executor(), hold),
      [](Executor elsewhere, std::vector<Task<int>> joined, std::shared_ptr<HandOverHold> held,
         std::atomic<bool>& gone, std::promise<std::string>& told) -> Task<void> {
        std::string seen;
        {
          Task<std::vector<Joined<int>>> joining = join_all(elsewhere, std::move(joined));
          const std::vector<Joined<int>> outcomes = co_await std::move(joining);
          seen = describe(outcomes.at(0).error);
        }
        told.set_value(seen + (gone ? ", gone" : ", still held"));
        held->let_go();
      }(runtime.blocking_executor(), std::move(tasks), hold, destroyed, ended),
      "tessal_lib::test", "[test]");
  EXPECT_EQ(told_once_let_through(runtime, gate, outcome), "traced failure, gone");
}

// A task that the stopping workers drop with its timer ends the join as
// cancelled: the joining frame goes with the runtime.
TEST(JoinAllTest, ATaskTheStoppingWorkersDropEndsTheJoin) {
  std::optional<Runtime> runtime(std::in_place,
                                 Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = held;
  std::vector<Task<int>> tasks;
  tasks.push_back(value_after(runtime->clock(), 1h, 1));
  runtime->spawn(
      [](Executor executor, std::vector<Task<int>> joined,
         std::shared_ptr<int> kept) -> Task<void> {
        (void)co_await join_all(executor, std::move(joined));
        (void)kept;
      }(runtime->executor(), std::move(tasks), std::move(held)),
      "tessal_lib::test", "[test]");
  // The one worker runs its tasks in turn: after two rounds the joining task
  // has started its task, and that one sleeps.
  for (int round = 0; round < 2; ++round) runtime->block_on([]() -> Task<void> { co_return; }());
  runtime.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace base::runtime
