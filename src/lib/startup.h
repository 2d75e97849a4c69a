#pragma once

// Program start-up, on the main thread before any window exists: the helper
// mode, the diagnostic log, the banner, the single-instance guard, elevation
// for TUN mode and the elevated clean-up, then the application itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "base/result.h"
#include "platform/single_instance.h"
#include "runtime/runtime.h"
#include "runtime/services.h"

namespace lib::startup {

inline constexpr std::string_view HELPER_SWITCH = "--internal-send-ctrl-break";
inline constexpr std::string_view ELEVATED_SWITCH = "--elevated";
// Followed by the id of the instance an elevated copy replaces.
inline constexpr std::string_view REPLACING_SWITCH = "--replacing";
// How long an elevated copy waits for the instance it replaces to end.
inline constexpr std::chrono::milliseconds REPLACED_INSTANCE_BOUND{30'000};
// The pause between two tries of the single-instance guard by an elevated copy
// that could not wait for the instance it replaces.
inline constexpr std::chrono::milliseconds GUARD_RETRY_PAUSE{250};
inline constexpr std::string_view SINGLE_INSTANCE_NAME = "tessal-single-instance";
inline constexpr std::string_view LOG_FILE = "tessal-diag.log";
inline constexpr std::string_view OLD_LOG_FILE = "tessal-diag.log.old";
// A larger log is moved to the old name at start-up.
inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 5'242'880;

// The real services over `runtime`: the system's HTTP client and resolver, the
// product's network policy, the process launcher and tool runner, the system
// proxy values (their stand-in file in `data_dir` on Linux), `elevation`, the
// TCP tables and the network adapters. Fails when the resolver cannot start.
Result<std::shared_ptr<const base::Services>> make_services(
    base::runtime::Runtime& runtime, const std::filesystem::path& data_dir,
    std::shared_ptr<platform::Elevation> elevation);

// The helper mode's process id: decimal, one leading "+" allowed, at most
// 4294967295; anything else is invalid.
std::optional<std::uint32_t> parse_helper_pid(std::string_view text);

// When `args` (program path first) ask for the helper mode, its exit code: the
// sender's (0 delivered, 1 no console to attach to, 2 not generated), or 2 for
// a missing or invalid id. Nothing otherwise.
std::optional<int> run_helper_mode(const std::vector<std::string>& args,
                                   const std::function<int(std::uint32_t pid)>& send_ctrl_break);

// The start-up data directory: the platform's per-user root joined with the
// application identifier; nothing when the root is unknown.
std::optional<std::filesystem::path> resolve_app_data_dir();

enum class LogDestination { File, StandardOutput };

// Installs the process-wide logger: the diagnostic log in `dir` (moved to the
// old name first when larger than LOG_ROTATE_BYTES) with the filter from the
// environment, or standard output at "info" when there is no directory or the
// file cannot be opened.
LogDestination set_up_logging(const std::optional<std::filesystem::path>& dir);

// The build banner line.
std::string banner();

// Whether TUN mode counts as on, read straight from config.json: off only when
// the file parses as an object whose "tun_mode" is false.
bool tun_mode_counts_as_on(const std::optional<std::filesystem::path>& dir);

// The steps start-up calls, in this order; lib builds the real ones, tests fakes.
struct StartupSteps {
  std::function<std::optional<std::filesystem::path>()> resolve_app_data_dir;
  // Waits up to the bound for the process to end: true once it has ended,
  // false when it still runs; the reason when it cannot be waited for.
  std::function<Result<bool>(std::uint32_t pid, std::chrono::milliseconds bound)>
      wait_for_process_end;
  std::function<Result<platform::InstanceCheck>()> ensure_single_instance;
  // Blocks the calling thread for the duration (between tries of the guard).
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<bool()> is_running_as_admin;
  // Relaunches this program elevated with "--elevated"; true when it started.
  std::function<bool()> request_uac_elevation;
  // Clears a system proxy left pointing at the loopback address.
  std::function<Result<bool>()> force_clear_loopback_proxy;
  std::function<void()> remove_wintun_adapter;
  // Asks the instance that holds the guard to bring its window to the front.
  std::function<Result<void>()> show_running_instance;
  // Builds the application and runs its loop; returns the exit code. The
  // guard (null when the check failed) is how later starts reach it.
  std::function<int(platform::InstanceGuard* guard)> run_application;
};

// Start-up after the helper mode. The single-instance guard comes before any
// clean-up and before the elevation prompt, so a second start disturbs nothing
// of a running first instance: it only asks that one to show its window, and
// ends. The guard is let go just before an elevated relaunch so that the
// elevated copy can take it; a copy started while the instance still runs
// (TUN mode turned on in the window) waits for that instance's end first, for
// up to REPLACED_INSTANCE_BOUND. A copy that may not wait for it (started with
// another administrator's credentials, it cannot open another user's process)
// tries the guard every GUARD_RETRY_PAUSE instead while it is held, refused or
// cannot be checked, within the same bound. Such a copy, like one whose
// instance outlived the wait, never runs without the guard: a check that
// still fails ends it as a guard still held does.
int run(const std::vector<std::string>& args, const StartupSteps& steps);

}  // namespace lib::startup
