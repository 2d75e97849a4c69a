#pragma once

// The setup step and the handlers that live for the rest of the process: the
// start-up clean-up, closing the window, the exit handling and the core's two
// own event listeners. The setup step runs once on the UI thread when the loop
// is ready.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "base/result.h"
#include "host/app.h"
#include "runtime/runtime.h"
#include "tray/tray.h"

namespace lib::setup {

// The calls the shell makes into the engine, tunnel and system-proxy parts.
struct CoreHooks {
  // Runs `task` in the background (the asynchronous runtime); `name` is the
  // task's log prefix. The default starts a thread of its own, which is
  // joined: once finished, when the next task is spawned, else by
  // join_spawned.
  std::function<void(std::string name, std::function<void()> task)> spawn;
  // Waits for the tasks spawn started to end; the exit handling calls it
  // first, so none of them outlives the application.
  std::function<void()> join_spawned;
  // Ends engine processes that an earlier run left on the application's ports:
  // core::sidecar::kill_stale with this install's engine executable, the port
  // statics with the settings' proxy port as the SOCKS/HTTP pair, and the
  // engine of the managed state spared. Blocks the calling thread, which must
  // not be one of the runtime's.
  std::function<void(const base::AppHandle&)> kill_stale_engines;
  // Removes the bypass routes that a tunnel helper of an earlier run added and
  // nobody removed (that run and its helper were both killed), as that run
  // recorded them: core::tun2proxy_runner::undo_recorded_routes. Blocks.
  std::function<void(const base::AppHandle&)> undo_recorded_tunnel_routes;
  // Puts back the system proxy settings that an earlier run saved and could
  // not restore (it crashed while connected). The default restores the copy
  // in the data directory (proxy::windows::restore_saved_proxy).
  std::function<void(const base::AppHandle&)> restore_proxy_after_crash;
  // Reads the engine's digest into the engine record's ENGINE_DIGESTS, so
  // that a connect a moment after launch finds it remembered instead of
  // waiting for the whole file to be read. setup_app runs it on the
  // runtime's blocking pool, never on the UI thread and without waiting for
  // it; a connect that comes while it reads waits for that reading. The
  // default is read_engine_digest_at_startup with the platform's
  // hold_blocks_changes.
  std::function<void(const base::AppHandle&)> read_engine_digest;
  // Stops the engine processes this run started (never others of the same
  // name): core::sidecar::SidecarManager::stop on the managed state.
  std::function<void(const base::AppHandle&)> stop_own_engines;
  // The tray's quit, before the exit: the disconnect flow when connected, the
  // tunnel stop core::tun2proxy_runner::stop on the managed runner, the engine
  // stop core::sidecar::SidecarManager::stop and the proxy manager's restore.
  tray::QuitSteps quit;
  // Whether the connection state is Connected (the managed connection state).
  std::function<Result<bool>(const base::AppHandle&)> is_connected;
  // Restarts the tunnel helper after it died, while `is_connected` says so.
  // The default starts core::tun2proxy_runner::tun2proxy_reactor with the
  // managed runner on the application's runtime.
  std::function<void(const base::AppHandle&, std::string payload,
                     const std::function<Result<bool>(const base::AppHandle&)>& is_connected)>
      tun2proxy_reactor;
};

CoreHooks default_hooks();

// Reads the digest of the engine a start would find into the managed engine
// record (core::sidecar::read_engine_digest_ahead), but only where
// remembering it keeps nobody from changing the file: `hold_blocks_changes`
// false (Linux, where the read lease only notices a change). Where the hold
// keeps others from writing, renaming or deleting the file (Windows), nothing
// is read: the user may replace, delete or quarantine the engine while Tessal
// runs disconnected, and the file is held only from a connect until the
// engine stops. Nothing without services or an engine record. Blocks the
// caller.
void read_engine_digest_at_startup(const base::AppHandle& handle, bool hold_blocks_changes);

// Managed state: opens once the start-up clean-up has finished. Commands that
// set the system proxy or connect wait for it, so the clean-up can never act
// under a connection that began meanwhile. The clean-up itself needs the
// runtime's workers, so a task waits with opened(), which holds no thread;
// wait() blocks and is for a thread that is not one of the runtime's.
class StartupCleanup {
 public:
  void finish();
  bool is_finished() const;
  void wait() const;
  // Done once the gate is open; the awaiting task holds no thread meanwhile.
  base::runtime::Task<void> opened();

 private:
  using Opened = base::runtime::OneShot<std::error_code>;

  mutable std::mutex mutex_;
  mutable std::condition_variable finished_changed_;
  bool finished_ = false;
  std::vector<std::shared_ptr<Opened>> waiters_;
};

// The setup step: publishes the handle, creates the tray, registers the log
// and statistics states, starts the clean-up and the engine's digest reading,
// checks the main window and subscribes the two listeners. An error is fatal for start-up.
Result<void> setup_app(host::App& app, const CoreHooks& hooks);

// The start-up clean-up, run in the background by setup_app: stale engines,
// the routes a crashed run's tunnel helper left, then a proxy left behind by
// a crash; then the StartupCleanup gate opens, also when a step failed (each
// failure is logged and the next step runs).
void startup_cleanup(const base::AppHandle& handle, const CoreHooks& hooks);

// The exit handling, when the loop has ended: waits for the spawned tasks
// (the start-up clean-up, a quit under way), stops this run's engines and
// writes "[tessal] Cleaned up sing-box on exit" to standard error.
void cleanup_on_exit(const base::AppHandle& handle, const CoreHooks& hooks);

// Listener of tun2proxy-died: starts one reactor task per event.
void on_tun2proxy_died(const base::AppHandle& handle, const CoreHooks& hooks,
                       std::string_view payload_json);

// Listener of upstream-status-changed: the tray image goes green or grey for
// "ok" (by the connection state) and red for "down"; anything else is ignored.
void upstream_reactor(host::App& app, const CoreHooks& hooks, std::string_view payload_json);

// Listener of connection-state-changed: on "Connected" (a connect's or a
// switch's end) the tray image goes green, or red while the upstream status
// last announced is "down"; a switch resets the upstream status while it is
// Connecting, which an "ok" then paints grey.
void connection_state_reactor(host::App& app, std::string_view payload_json);

}  // namespace lib::setup
