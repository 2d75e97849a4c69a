/*
 * Turns noted outbound failures and successes into a status and announces its changes. Each change
 * flips the flag and takes a new generation under the state's mutex; once that lock is released,
 * the generation goes to announce as the change's number. Going down also starts a recovery
 * watcher, which owns the shared state, holds the application weakly and stops when the generation
 * has moved on. The free functions pass calls to the application's monitor, and the two line
 * classifiers only match text.
 */
#include "core/activity/upstream_monitor.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/log.h"
#include "runtime/services.h"

namespace core::upstream_monitor {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::core::upstream_monitor";

bool within_window(Instant entry, Instant now) {
  // An entry after `now` counts as zero seconds old.
  return now <= entry || now - entry <= WINDOW;
}

// The caller holds the mutex. Grace, generation and the down flag stay as they are for the caller
// to set.
void clear_history(State& state) {
  state.failures.clear();
  state.successes.clear();
}

// A recovery watcher's sleeps: it checks every WATCHER_INTERVAL while the
// status is "down" and its generation is current. It holds the application
// weakly: a watcher asleep keeps nothing of it alive, and ends once it is gone.
base::runtime::Task<void> recovery_watcher(std::shared_ptr<Monitor::Shared> shared,
                                           base::AppHandle::Weak app, base::runtime::Clock& clock,
                                           std::uint64_t generation);

}  // namespace

// Separate from Monitor so that a sleeping watcher can outlive it. The two mutexes are never held
// together: announce runs after the state's lock is released.
struct Monitor::Shared {
  std::mutex mutex;
  State state;
  std::atomic<std::size_t> watchers{0};
  // Held while an event is sent; with the number of the change sent last.
  std::mutex emit_mutex;
  std::uint64_t emitted = 0;
  std::function<void()> transition_hook;

  // Sends the status of change `number` unless a later change was sent
  // already.
  void announce(const base::AppHandle& app, bool down, std::uint64_t number) {
    if (transition_hook) transition_hook();
    std::lock_guard lock(emit_mutex);
    // Check and send happen under one lock. If "down" is change 1 and "ok" is change 2 but 2
    // arrives first, 1 is dropped here. Gaps are harmless, since only the order counts.
    if (number <= emitted) return;
    emitted = number;
    emit_status(app, down);
  }
};

// No lock covers the hook, so it must be set before other threads use the monitor.
void Monitor::set_transition_hook(std::function<void()> hook) {
  shared_->transition_hook = std::move(hook);
}

Monitor::Monitor() : shared_(std::make_shared<Shared>()) {}

std::size_t Monitor::running_watchers() const { return shared_->watchers.load(); }

State Monitor::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

// Failures at 0, 10 and 25 s turn the status down. With the third at 35 s, the first has been
// pruned, two remain and nothing changes.
void Monitor::note_outbound_failure(const base::AppHandle& app) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->mutex);
    State& state = shared_->state;
    // Read under the lock so that entries are queued in time order, which prune relies on.
    const Instant now = app.services().clock().now();
    if (state.grace_until) {
      if (now < *state.grace_until) return;
      // A grace that has run out is forgotten at the first failure after it.
      state.grace_until.reset();
    }
    prune(state.failures, now);
    state.failures.push_back(now);
    // The failure is recorded even while down, because the recovery watcher measures the quiet
    // time from it.
    if (state.down) {
      // Successes only count when they follow the last failure.
      state.successes.clear();
      return;
    }
    if (state.failures.size() < FAILURE_THRESHOLD) return;
    state.down = true;
    state.successes.clear();
    generation = ++state.generation;
  }
  shared_->announce(app, true, generation);
  // Counted before the spawn, so the watcher's own decrement cannot come first and wrap the
  // unsigned count.
  ++shared_->watchers;
  base::runtime::Task<void> watcher =
      recovery_watcher(shared_, app.weak(), app.services().clock(), generation);
  app.services().runtime().spawn(std::move(watcher), std::string(LOG_TARGET),
                                 "[upstream-monitor] recovery watcher");
}

void Monitor::note_outbound_success(const base::AppHandle& app) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->mutex);
    State& state = shared_->state;
    if (!state.down) return;
    const Instant now = app.services().clock().now();
    prune(state.successes, now);
    state.successes.push_back(now);
    if (state.successes.size() < SUCCESS_THRESHOLD) return;
    state.down = false;
    // The failures must go too: if three recent ones stayed, a single new failure would turn the
    // status down again.
    clear_history(state);
    generation = ++state.generation;
  }
  shared_->announce(app, false, generation);
}

void Monitor::reset(const base::AppHandle& app, Grace grace) {
  bool was_down = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->mutex);
    State& state = shared_->state;
    clear_history(state);
    generation = ++state.generation;
    if (grace == Grace::On) {
      state.grace_until = app.services().clock().now() + GRACE_PERIOD;
    } else {
      state.grace_until.reset();
    }
    was_down = std::exchange(state.down, false);
  }
  if (was_down) shared_->announce(app, false, generation);
}

namespace {

base::runtime::Task<void> recovery_watcher(std::shared_ptr<Monitor::Shared> shared,
                                           base::AppHandle::Weak app, base::runtime::Clock& clock,
                                           std::uint64_t generation) {
  // Lowers the count on whichever path the coroutine ends. Locals are destroyed before parameters,
  // so the reference is still valid then.
  struct Finished {
    Monitor::Shared& shared;
    ~Finished() { --shared.watchers; }
  } finished{*shared};
  for (;;) {
    // A cancelled sleep means the runtime is going away.
    if (!co_await clock.wait_for(WATCHER_INTERVAL)) co_return;
    {
      std::lock_guard lock(shared->mutex);
      State& state = shared->state;
      // The flag alone is not enough: after a reset and a new "down" it is true again, but that
      // status has its own watcher.
      if (state.generation != generation || !state.down) co_return;
      const Instant now = clock.now();
      prune(state.failures, now);
      // An age of exactly 30 s still counts as recent. If the last failure came as the watcher
      // started, the check at 30 s goes on and the one at 35 s recovers.
      if (!no_recent_failures(state.failures, now)) continue;
      state.down = false;
      clear_history(state);
      generation = ++state.generation;
    }
    // The state has already recovered; without an application only the event is left out.
    if (const std::optional<base::AppHandle> held = app.lock()) {
      shared->announce(*held, false, generation);
    }
    co_return;
  }
}

}  // namespace

std::shared_ptr<Monitor> monitor_of(const base::AppHandle& app) {
  auto monitor = app.state<Monitor>();
  return monitor ? *monitor : nullptr;
}

void note_outbound_failure(const base::AppHandle& app) {
  if (auto monitor = monitor_of(app)) monitor->note_outbound_failure(app);
}
void note_outbound_success(const base::AppHandle& app) {
  if (auto monitor = monitor_of(app)) monitor->note_outbound_success(app);
}
void reset(const base::AppHandle& app, Grace grace) {
  if (auto monitor = monitor_of(app)) monitor->reset(app, grace);
}

bool line_indicates_outbound_failure(std::string_view line) {
  if (line.find("connection: open connection") == std::string_view::npos) return false;
  for (std::string_view reason :
       {"i/o timeout", "context deadline exceeded", "connection refused"}) {
    if (line.find(reason) != std::string_view::npos) return true;
  }
  return false;
}

bool line_indicates_outbound_success(std::string_view line) {
  return line.find("outbound/vless[") != std::string_view::npos &&
         line.find("outbound connection to ") != std::string_view::npos &&
         line.find("ERROR") == std::string_view::npos;
}

// Stops at the first entry still inside the window, so the queue must be oldest first.
void prune(std::deque<Instant>& queue, Instant now) {
  while (!queue.empty() && !within_window(queue.front(), now)) queue.pop_front();
}

bool no_recent_failures(const std::deque<Instant>& failures, Instant now) {
  for (Instant entry : failures) {
    if (within_window(entry, now)) return false;
  }
  return true;
}

// announce has already recorded the change's number, so after a failed send the page hears nothing
// until the next change.
void emit_status(const base::AppHandle& app, bool down) {
  const std::string_view word = down ? "down" : "ok";
  Result<void> sent = app.emit(UPSTREAM_STATUS_EVENT, std::string(word));
  if (sent) {
    base::log::info(LOG_TARGET, "[upstream-monitor] status -> {}", word);
  } else {
    base::log::warn(LOG_TARGET,
                    "[upstream-monitor] failed to emit upstream-status-changed ({}): {}", word,
                    sent.error().message);
  }
}

}  // namespace core::upstream_monitor
