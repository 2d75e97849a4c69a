#pragma once

// Administrator rights for TUN mode: whether the process has them, and
// starting the program again through the UAC prompt when it has not. Start-up,
// the connect flow and the capability commands call it. Also finds the engine
// executable shipped beside the program. Keeps no state; the blocking parts
// (the prompt) block their caller.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/result.h"
#include "platform/elevation.h"

namespace core::elevate {

// Whether the process has administrator rights (from its token; on Linux from
// the effective user).
bool is_running_as_admin(platform::Elevation& elevation);

// Always succeeds, with is_running_as_admin.
Result<bool> check_tun_capability(platform::Elevation& elevation);

// Starts this program's executable again with administrator rights and the one
// argument --elevated; true when that copy was started. False when the user
// declined or the start failed, when the executable's path is unknown (logged
// "Failed to get exe path for elevation: {}"), and in the copy that was itself
// started this way, which never asks again.
bool request_uac_elevation(platform::Elevation& elevation);

// Succeeds when the process has administrator rights. Otherwise it asks for
// them: when the elevated copy was started it calls `request_exit(0)` (which
// must return at once; the application then ends) and fails with "Restarting
// with elevated privileges..."; else it fails with this system's text
// (platform::tun_mode::rights_missing_message with the elevation's error):
// "UAC elevation was cancelled. TUN mode requires administrator privileges."
// on Windows.
Result<void> ensure_tun_capability(platform::Elevation& elevation,
                                   const std::function<void(int exit_code)>& request_exit);

// The engine executable's file names, in the order they are tried:
// "sing-box-x86_64-pc-windows-gnu.exe", "sing-box", "sing-box.exe".
std::vector<std::string> singbox_candidate_names();

// The first candidate name that exists (any kind of entry) in the executable's
// directory, then in the resource directory (base::ShippedFiles); nothing,
// with the warning "sing-box binary not found in any expected location
// (searched exe dir and resource dir)", when there is none. Any thread.
std::optional<std::filesystem::path> get_singbox_path(const base::AppHandle& app);

}  // namespace core::elevate
