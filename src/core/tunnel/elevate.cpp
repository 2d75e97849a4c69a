/*
 * Tells whether the process has administrator rights and, when it lacks them, starts its own
 * executable again to get them. ensure_tun_capability and request_uac_elevation share one relaunch
 * step, which refuses in a copy already started for the rights and otherwise passes the
 * executable's path to the elevation object. The first turns the outcome into a message and an
 * exit request, the second into a plain bool. The engine lookup is separate and only reads the
 * directories held by the application's services.
 */
#include "core/tunnel/elevate.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/paths.h"
#include "platform/tun_mode.h"
#include "runtime/services.h"

namespace core::elevate {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::core::elevate";

}  // namespace

bool is_running_as_admin(platform::Elevation& elevation) { return elevation.is_elevated(); }

Result<bool> check_tun_capability(platform::Elevation& elevation) {
  return is_running_as_admin(elevation);
}

namespace {

// Starts the elevated copy; the error is why it was not started.
Result<void> relaunch(platform::Elevation& elevation) {
  if (elevation.origin() == platform::ElevatedCopy::Yes) {
    // A copy that was started for the rights and still lacks them would only
    // start another copy like itself.
    base::log::warn(LOG_TARGET,
                    "[elevate] this copy was started with --elevated and is still not elevated; "
                    "not asking again");
    return Error{""};
  }
  auto executable = platform::current_exe();
  if (!executable) {
    base::log::error(LOG_TARGET, "Failed to get exe path for elevation: {}",
                     executable.error().message);
    return Error{""};
  }
  return elevation.relaunch_elevated(*executable);
}

}  // namespace

bool request_uac_elevation(platform::Elevation& elevation) {
  return relaunch(elevation).has_value();
}

Result<void> ensure_tun_capability(platform::Elevation& elevation,
                                   const std::function<void(int exit_code)>& request_exit) {
  if (is_running_as_admin(elevation)) return {};
  Result<void> relaunched = relaunch(elevation);
  // A started copy still gives the caller an error: this instance has no rights and is about to
  // end, so it must not go on to open the tunnel. The exit is requested only here, so a declined
  // prompt leaves the application running.
  if (relaunched) {
    request_exit(0);
    return Error{"Restarting with elevated privileges..."};
  }
  return Error{platform::tun_mode::rights_missing_message(relaunched.error().message)};
}

std::vector<std::string> singbox_candidate_names() {
  return {fmt::format("sing-box-{}-pc-windows-gnu.exe", "x86_64"), "sing-box", "sing-box.exe"};
}

std::optional<std::filesystem::path> get_singbox_path(const base::AppHandle& app) {
  const base::ShippedFiles& shipped = app.services().shipped_files();
  const std::vector<std::string> names = singbox_candidate_names();
  // The directory is the outer loop: "sing-box.exe" beside the executable wins over the first name
  // in the resource directory.
  for (const std::filesystem::path& dir : {shipped.executable_dir, shipped.resource_dir}) {
    // Joined to an empty directory, the name would be looked up in the current working directory.
    if (dir.empty()) continue;
    for (const std::string& name : names) {
      std::error_code error;
      std::filesystem::path candidate = dir / base::utf8::to_path(name);
      // With the error code overload, a failed check counts as not found instead of throwing.
      if (std::filesystem::exists(candidate, error)) return candidate;
    }
  }
  base::log::warn("tessal_lib::core::sidecar",
                  "sing-box binary not found in any expected location (searched exe dir and "
                  "resource dir)");
  return std::nullopt;
}

}  // namespace core::elevate
