#pragma once

// The upstream status, "down" or "ok", derived from the engine's own log: the
// log classifier (core/engine/sidecar_log.h) notes each outbound failure and success
// it reads, the connection flows reset the monitor, and every change of status
// is announced with the event "upstream-status-changed". "down" comes after 3
// failures within 30 s; "ok" again after 5 successes within 30 s or 30 s
// without a failure (checked by a recovery watcher every 5 s). Time is the
// runtime's clock of the handle passed in. Any thread; the lock is held for
// the bookkeeping only, never while an event is sent or a watcher sleeps.
// Each change of status is numbered under the lock, and an event older than
// one already sent is dropped, so racing changes never leave the page with a
// status other than the last.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "base/event.h"

namespace core::upstream_monitor {

// The upstream status changed: "down" or "ok".
inline constexpr base::Event<std::string> UPSTREAM_STATUS_EVENT{"upstream-status-changed"};

using Instant = std::chrono::steady_clock::time_point;

// Age limit of the entries of both queues.
inline constexpr std::chrono::seconds WINDOW{30};
inline constexpr std::size_t FAILURE_THRESHOLD = 3;
inline constexpr std::size_t SUCCESS_THRESHOLD = 5;
inline constexpr std::chrono::seconds GRACE_PERIOD{5};
inline constexpr std::chrono::seconds WATCHER_INTERVAL{5};

struct State {
  // Recent outbound failures, oldest first.
  std::deque<Instant> failures;
  // Successes seen while the status is "down", oldest first.
  std::deque<Instant> successes;
  // Failures noted before this instant are ignored.
  std::optional<Instant> grace_until;
  // Bumped by every reset and change of status; a recovery watcher whose
  // number is no longer current ends without touching anything.
  std::uint64_t generation = 0;
  bool down = false;
};

// Whether a reset opens a grace period in which failures are ignored.
enum class Grace { Off, On };

// One monitor's state and its operations. The application's is part of its
// connection (see monitor_of); tests make their own. Recovery watchers keep
// the state alive while they sleep.
class Monitor {
 public:
  Monitor();

  // Records one outbound failure; the third within the window makes the
  // status "down" and starts a recovery watcher on the handle's runtime.
  void note_outbound_failure(const base::AppHandle& app);
  // Records one outbound success while the status is "down"; the fifth
  // within the window makes it "ok".
  void note_outbound_success(const base::AppHandle& app);
  // Forgets all history, retires any recovery watcher, opens (Grace::On) or
  // cancels the grace period, and sends "ok" when the status was "down".
  void reset(const base::AppHandle& app, Grace grace);

  // A copy of the state, for diagnostics and tests.
  State snapshot() const;
  // How many recovery watchers have started and not yet ended.
  std::size_t running_watchers() const;
  // For tests: runs on the changing thread after each change of status has
  // left the lock and before its event is sent.
  void set_transition_hook(std::function<void()> hook);

  // The state behind its lock, shared with the recovery watchers.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The monitor of the application's connection, sharing its life; null for a
// handle without one (nothing is monitored then).
std::shared_ptr<Monitor> monitor_of(const base::AppHandle& app);

// The operations of the application's monitor; nothing without one.
void note_outbound_failure(const base::AppHandle& app);
void note_outbound_success(const base::AppHandle& app);
void reset(const base::AppHandle& app, Grace grace);

// A line that reports a failed outbound dial: "connection: open connection"
// with "i/o timeout", "context deadline exceeded" or "connection refused".
// Case-sensitive.
bool line_indicates_outbound_failure(std::string_view line);
// A line of the VLESS outbound that reports a connection made:
// "outbound/vless[" and "outbound connection to ", without "ERROR".
bool line_indicates_outbound_success(std::string_view line);

// Removes entries older than the window from the front of `queue`. An entry
// exactly 30 s old still counts; one after `now` has age zero.
void prune(std::deque<Instant>& queue, Instant now);
// Whether no entry of `failures` lies within the window at `now`.
bool no_recent_failures(const std::deque<Instant>& failures, Instant now);

// Sends "down" (true) or "ok" (false) as the event's JSON string payload and
// logs it; a failed send is logged at warning level and not retried.
void emit_status(const base::AppHandle& app, bool down);

}  // namespace core::upstream_monitor
