#pragma once

// The one tunnel helper (tun2proxy) child of the application: finding it and the
// wintun.dll it loads, checking both against their compiled-in digests,
// starting it in a hidden console against the engine's local SOCKS port with
// the server addresses as bypass entries, waiting for its ready line, one
// retry after an adapter conflict, a watchdog thread that announces an
// unexpected death with "tun2proxy-died", and the gentle stop (Ctrl-Break,
// SIGINT on Linux) before a forced one. The connect flow starts it and reads
// READY and ALIVE; the disconnect flow and the tray's quit stop it;
// tun2proxy_reactor starts it again after a death while connected. The child
// slot and its flags belong to one Runner, the application's (runner_of).
// Thread-safe: the child slot is one lock, the flags are atomics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/app_handle.h"
#include "base/event.h"
#include "base/json_record.h"
#include "base/result.h"
#include "core/tunnel/hidden_console_child.h"
#include "platform/tun_mode.h"
#include "runtime/runtime.h"

namespace base {
class Services;
}

namespace core {
class ChildThreads;
}

namespace core::tun2proxy_runner {

// An unexpected end of the current helper: whether its recent error output
// shows an adapter conflict, and its exit code in decimal (or
// "try_wait_err_threshold" when it could not be read).
struct Tun2proxyDied {
  bool adapter_conflict = false;
  std::string exit_status;

  static constexpr std::string_view JSON_NAME = "Tun2proxyDied";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("adapter_conflict", &Tun2proxyDied::adapter_conflict),
                           field("exit_status", &Tun2proxyDied::exit_status));
  }
};
inline constexpr base::Event<Tun2proxyDied> DIED_EVENT{"tun2proxy-died"};
// The helper's restart after such an end: its pid, or the start's error.
inline constexpr base::Event<std::uint32_t> RESTARTED_EVENT{"tun2proxy-restarted"};
inline constexpr base::Event<std::string> RESTART_FAILED_EVENT{"tun2proxy-restart-failed"};

// The line part tun2proxy writes when the first connection enters the tunnel
// (an idle machine may never see it: its device up with its routes is the
// ready signal too).
inline constexpr std::string_view READY_MARKER = "Beginning #";
inline constexpr std::size_t STDERR_RING_LINES = 50;
inline constexpr std::size_t STDERR_TAIL_LINES = 8;
// A wintun.dll smaller than this is a stub, never the driver library.
inline constexpr std::uintmax_t MIN_WINTUN_BYTES = 50'000;
inline constexpr int TRY_WAIT_FAILURE_LIMIT = 5;

// The parameters of one start, kept from the last successful one for restarts.
struct StartParams {
  std::vector<std::string> bypass;
  std::uint16_t proxy_port = 0;
  bool operator==(const StartParams&) const = default;
};

class ReaderDone;

// What reads and what undoes a helper's route changes.
using RoutePlanner =
    std::function<Result<platform::tun_mode::HelperRoutes>(const std::vector<std::string>& bypass)>;
using RouteUndoer = std::function<Result<int>(const platform::tun_mode::HelperRoutes&)>;

// What one spawn's set-up changes in the system's routes, where those changes
// are recorded (ROUTES_RECORD_FILE in the data folder; empty: nowhere), and
// what undoes them.
struct SpawnRoutes {
  platform::tun_mode::HelperRoutes routes;
  std::filesystem::path record;
  RouteUndoer undo;
};

// The record of the routes a helper adds and deletes, written to the data
// folder before it starts and removed once its changes are undone, so that a
// start after a crash of both (the helper killed, then Tessal before it could
// undo them) finds what was left: undo_recorded_routes.
inline constexpr std::string_view ROUTES_RECORD_FILE = "tunnel-routes.json";
struct RoutesRecord {
  // HelperRoutes::added and HelperRoutes::removed, each in base64 (the Linux
  // form is binary). Records of earlier versions hold "added" alone.
  std::vector<std::string> added;
  std::vector<std::string> removed;

  static constexpr std::string_view JSON_NAME = "RoutesRecord";
  static constexpr std::string_view STORE_TYPE_NAME =
      "tessal_lib::core::tun2proxy_runner::RoutesRecord";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("added", &RoutesRecord::added),
                           field("removed", &RoutesRecord::removed, base::json::Missing::Default));
  }
};

// The running child together with the generation of its spawn, so that a
// watchdog never acts on a child it was not installed for.
struct Running {
  // Keeps the launcher the child's gentle stop needs alive.
  std::shared_ptr<const base::Services> services;
  core::hidden_console_child::HiddenConsoleChild child;
  std::uint64_t generation = 0;
  std::chrono::milliseconds stop_wait{4000};
  std::shared_ptr<ReaderDone> reader_done;
  // The child's stderr reader and its watchdog. Letting go of the record
  // joins them (and kills a child that still runs), so a record is never
  // dropped under HANDLE_MUTEX, which the watchdog takes.
  std::shared_ptr<core::ChildThreads> tasks;
};

// How the latest spawn's device is found, and the index a device of that name
// had before it (not the spawn's own). Emptied by stop under its lock, so
// ready_now never sets READY after a stop cleared it.
struct DeviceWatch {
  std::function<std::optional<platform::tun_mode::TunnelDevice>(std::string_view)> find;
  std::optional<std::uint32_t> earlier_index;
  std::uint64_t generation = 0;
};

// The one tunnel helper child of an application: its slot, its flags, its
// recent stderr and the parameters of its last start. The threads that serve
// the child (its stderr reader and its watchdog) and a start under way hold
// the runner, so none of them outlives it.
struct Runner {
  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Every spawn adds 1 and takes the new value as its generation (the first is 1).
  std::atomic<std::uint64_t> GENERATION{0};
  // The child is believed to run.
  std::atomic<bool> ALIVE{false};
  // The child has written its ready line, or its device came up with its
  // routes, since the last start or stop.
  std::atomic<bool> READY{false};
  // stop() was called and no start since: an exit is expected.
  std::atomic<bool> STOP_REQUESTED{false};

  // TUN2PROXY_HANDLE: the lock around the one running child.
  std::mutex HANDLE_MUTEX;
  std::optional<Running> TUN2PROXY_HANDLE;
  // Under HANDLE_MUTEX: the threads of a child whose watchdog saw it end, left
  // here because the watchdog (one of them) cannot wait for itself; the next
  // start or stop joins them.
  std::shared_ptr<core::ChildThreads> ENDED_TASKS;

  std::mutex WATCH_MUTEX;
  std::optional<DeviceWatch> DEVICE_WATCH;

  // The ring of tun2proxy's recent stderr lines, under ring_mutex.
  mutable std::mutex ring_mutex;
  std::deque<std::string> stderr_buffer;

  // The parameters of the last successful start, under params_mutex.
  mutable std::mutex params_mutex;
  std::optional<StartParams> last_params_slot;

  // Watchdog threads still running.
  std::atomic<std::size_t> WATCHDOGS{0};

  // What the latest spawn's set-up changes in the system's routes, read just
  // before it; undone once that child has ended (by stop, or by the next
  // spawn), as a killed child leaves them. Under ROUTES_MUTEX.
  std::mutex ROUTES_MUTEX;
  std::optional<SpawnRoutes> HELPER_ROUTES;
};

// The application's runner (a managed state), or "state
// core::tun2proxy_runner::Runner not managed".
Result<std::shared_ptr<Runner>> runner_of(const base::AppHandle& app);

// Expected SHA-256 digests, 64 lower-case hexadecimal digits; empty skips the
// check with a warning (a release program is not built without them).
struct Digests {
  // The tun2proxy build of this program's architecture, whatever the file's name.
  std::string tun2proxy;
  std::string wintun;
};

// The digests compiled into this build (TESSAL_TUN2PROXY_SHA256_X86_64 or
// _I686 by the target processor, and TESSAL_WINTUN_SHA256).
Digests baked_digests();

// Where the bundled programs are looked for.
struct Locations {
  std::optional<std::filesystem::path> exe_dir;
  std::optional<std::filesystem::path> resource_dir;
};

// The running executable's directory; the resources lie beside it too.
Locations default_locations();

// Managed state a test registers on its application handle to point the
// runner at its own files, digests, child environment and pace; without it
// the runner uses the defaults. The product registers none.
struct RunnerSettings {
  Locations locations = default_locations();
  Digests digests = baked_digests();
  // Added to the child's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  // Finds the tunnel device by name (the system's, by default).
  std::function<std::optional<platform::tun_mode::TunnelDevice>(std::string_view)> find_device =
      platform::tun_mode::find_tunnel_device;
  std::chrono::milliseconds ready_poll{150};
  int ready_polls = 8;
  std::chrono::milliseconds watchdog_interval{500};
  // How long a gentle stop may take before the forced end.
  std::chrono::milliseconds stop_wait{4000};
  // What a helper's set-up will change in the system's routes, and the
  // undoing of it (the system's, by default).
  RoutePlanner plan_routes = platform::tun_mode::routes_before_helper;
  RouteUndoer undo_routes = platform::tun_mode::undo_helper_routes;
};

// The helper's arguments: --proxy socks5://127.0.0.1:<port> --setup --tun
// tessal-tun --verbosity info, then --bypass <entry> for each entry in order.
std::vector<std::string> tun2proxy_arguments(std::uint16_t proxy_port,
                                             const std::vector<std::string>& bypass);

// The first existing "tun2proxy.exe", "tun2proxy-x86_64-pc-windows-gnu.exe",
// "tun2proxy-i686-pc-windows-gnu.exe" or "tun2proxy-bin.exe": each name in the
// executable's directory, then each name in the resource directory and its
// "binaries" folder.
std::optional<std::filesystem::path> locate_tun2proxy(const Locations& locations);

// Makes sure the wintun.dll beside `tun2proxy` is the one this build trusts:
// a target that matches `wintun_digest` is used as it is; otherwise (too
// small, or not matching) it is replaced from the first bundle location
// holding at least MIN_WINTUN_BYTES, and the copy must match. With an empty
// digest a target of MIN_WINTUN_BYTES or more is used unchecked (with the
// check's warning). Errors: "tun2proxy.exe has no parent dir", "copy
// wintun.dll {} -> {} failed: {}", "verify failed: {}", "wintun.dll {}" (the
// check's text), "wintun.dll not found in any of {} bundle locations searched".
Result<void> ensure_wintun_dll_next_to(const std::filesystem::path& tun2proxy,
                                       const Locations& locations,
                                       const std::string& wintun_digest);

// The stderr reader's handler of one line of the spawn `generation`: into
// the ring, READY on the ready line (never once stop was called), an
// "ERROR" or "FATAL" line logged. The lines of an older spawn (a stopped
// child's last words) stay out of the ring and the flags.
void on_stderr_line(Runner& runner, std::uint64_t generation, std::string line);

// The ring of tun2proxy's recent stderr lines (at most STDERR_RING_LINES,
// oldest first).
void push_stderr_line(Runner& runner, std::string line);
// The ring's lines joined with "\n".
std::string snapshot_stderr(const Runner& runner);
// The last STDERR_TAIL_LINES lines of a snapshot, joined with "\n".
std::string stderr_tail(std::string_view snapshot);
// "0x000000B7", "ERROR_ALREADY_EXISTS", "WintunCreateAdapter failed", or
// "already exists" in any letter case.
bool stderr_indicates_adapter_conflict(std::string_view text);

// True when `generation` is the latest spawn's.
bool should_emit_for_generation(const Runner& runner, std::uint64_t generation);

// Whether the child of the latest spawn is ready: READY, or its device is up
// with its routes, which sets READY. A device of that name that was there
// before the spawn (another index) does not count. Read by start's wait and
// the connect flow; any thread.
bool ready_now(Runner& runner);

// Stops any running child, undoes what a killed one left (see
// platform::tun_mode::clear_helper_leftovers and undo_helper_routes), then starts tun2proxy and
// waits up to eight polls of 150 ms for it to be ready (ready_now); a child still running after
// them counts as started. A child that dies in the wait with an adapter conflict causes one adapter
// removal and one respawn, not awaited for readiness. Returns the running child's pid; no error
// leaves a child behind. Errors: "tun2proxy-bin.exe not found — bundle missing or dev build path
// wrong", ensure_wintun_dll_next_to's, "tun2proxy {}" (the digest check's text), "failed to spawn
// tun2proxy: {}", "tun2proxy exited within 1.2s of spawn without adapter conflict; stderr
// tail:\n{}".
base::runtime::Task<Result<std::uint32_t>> start(std::shared_ptr<Runner> runner,
                                                 base::AppHandle app,
                                                 std::vector<std::string> bypass,
                                                 std::uint16_t proxy_port);

// Ends the child: Ctrl-Break, up to four seconds for its exit, else a forced
// end; then undoes the route changes its set-up made that are still in place
// (all of them when it was killed) and drops their record. Never fails;
// blocks the caller meanwhile. Its watchdog then stays silent.
void stop(Runner& runner);

// The start-up clean-up's step for what a helper of an earlier run left, from
// its ROUTES_RECORD_FILE (RunnerSettings::undo_routes): the routes it added
// that are still there are removed, the routes it deleted that are still
// missing are put back, and the record is dropped (also when nothing was
// left). Only recorded routes are touched. Without administrator rights the
// record stays for a start that has them; a failed undo keeps it too. A
// record that cannot be read (or an entry of it) is kept aside as
// "tunnel-routes.json.corrupt-<UTC stamp>", with a warning that names it:
// routes of that tunnel may remain. Call before any helper of this run
// starts; blocks the caller.
void undo_recorded_routes(const base::AppHandle& app);

// The parameters of the last successful start; nothing before the first.
std::optional<StartParams> last_start_params(const Runner& runner);

bool is_alive(const Runner& runner);

// Watchdog threads still running (each ends when its child is gone).
std::size_t running_watchdogs(const Runner& runner);

// Whether the connection is in the state Connected; an error when it cannot
// be read. The connection state's owner plugs its reader in.
using ConnectedReader = std::function<Result<bool>(const base::AppHandle&)>;

// Whether a disconnect has begun (Disconnecting, Disconnected or Error); an
// error when the state cannot be read.
using EndedReader = std::function<Result<bool>(const base::AppHandle&)>;

// The reaction to one "tun2proxy-died" event: while Connected, starts the
// helper again with the last parameters and emits "tun2proxy-restarted" (the
// new pid) or "tun2proxy-restart-failed" (the error text). `payload` (the
// event's JSON text) is only logged. Not Connected, or unreadable: nothing.
// Once the new helper is in the slot, `has_ended` is asked: a disconnect
// that began meanwhile (or a state that cannot be read) stops it again with
// no event; any other state (a switch's Connecting) keeps it. Without
// `has_ended`, anything but Connected counts as a disconnect.
base::runtime::Task<void> tun2proxy_reactor(std::shared_ptr<Runner> runner, base::AppHandle app,
                                            std::string payload, ConnectedReader is_connected,
                                            EndedReader has_ended = {});

}  // namespace core::tun2proxy_runner
