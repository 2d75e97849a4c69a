#pragma once

// What TUN mode needs from this system, in the words the user reads: the
// tunnel helper's file beside the program and administrator rights. One
// definition per OS under platform/<os>/tun_mode.cpp. Pure; any thread.

#include <string>
#include <string_view>

namespace platform::tun_mode {

// The tunnel helper's file name as this system's packages ship it:
// "tun2proxy-bin.exe" on Windows, "tun2proxy-bin" on Linux.
std::string_view helper_file_name();

// Whether the tunnel helper loads wintun.dll from its own folder: on Windows
// it does; on Linux it uses the kernel's TUN device and needs no DLL.
bool needs_wintun_dll();

// The connect's error when no tunnel helper is found. Windows: "tun2proxy-bin.exe
// not found — bundle missing or dev build path wrong". Linux: names the file
// and where it is looked for, and that TUN mode can be turned off in Settings.
std::string helper_missing_message();

// The connect's error when the process lacks administrator rights and did not
// obtain them; `cause` is the elevation's own error (empty when nothing was
// asked). Windows: "UAC elevation was cancelled. TUN mode requires
// administrator privileges.". Linux: the cause (there is no prompt to
// decline), and that TUN mode can be turned off in Settings.
std::string rights_missing_message(std::string_view cause);

// The start-up warning when TUN mode is on and the rights were not obtained.
// Windows: "[startup] UAC elevation declined — TUN mode will fail at connect
// time". Linux: that Tessal does not run as root, with the same advice.
std::string startup_rights_missing_line();

}  // namespace platform::tun_mode
