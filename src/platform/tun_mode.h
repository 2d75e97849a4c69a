#pragma once

// What TUN mode needs from this system, in the words the user reads: the
// tunnel helper's file beside the program and administrator rights; and what
// the system shows of the helper's work: its device, and what a helper that
// was killed left behind. One definition per OS under
// platform/<os>/tun_mode.cpp. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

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

// The tunnel device as the system shows it.
struct TunnelDevice {
  // The system's interface index; a device made again gets another.
  std::uint32_t index = 0;
  // Up and carrying traffic: Linux: IFF_UP, and an IPv4 route of prefix 0 or 1
  // (the catch-all the helper's set-up adds last) through it, read in this
  // process's network namespace (an ioctl and /proc/self/net/route, never
  // /sys). Windows: the adapter of that friendly name is operationally up
  // with an IPv4 address.
  bool ready = false;
  bool operator==(const TunnelDevice&) const = default;
};

// The device called `name`; nothing when there is none (or the system's
// lists cannot be read).
std::optional<TunnelDevice> find_tunnel_device(std::string_view name);

// Undoes what a tunnel helper that ended without its clean-up (killed) left
// and what would make the next one fail; call only while no helper runs.
// Linux: the read-only bind mount of the helper's deleted temporary file over
// /etc/resolv.conf (the next helper's set-up fails on it with EROFS, and the
// machine's DNS stays pointed at the dead tunnel). Only a mount that is
// provably the helper's is undone. Returns how many were; the error names the
// mount that could not be undone. Windows: nothing (0).
Result<int> clear_helper_leftovers();

// What a tunnel helper started now changes in the system's routes, read just
// before its start. The helper undoes these itself when it ends on a signal
// it handles; after a kill they stay, and its bypass routes send the
// servers' traffic to the gateway of that time on any later network.
// Linux (tun2proxy 0.8.7 with --setup): for each bypass address whose most
// specific route is a default route of the main table, a copy of that route
// to the address alone; and the main table's IPv6 default route, which it
// deletes (its tunnel carries no IPv6). Its routes through its own device go
// with the device. Windows: a route to each bypass address through the
// default gateway with metric 1 ("route add"); its default route through the
// adapter goes with the adapter.
struct HelperRoutes {
  // The routes it adds, in this system's own form.
  std::vector<std::string> added;
  // The routes it deletes, in this system's own form.
  std::vector<std::string> removed;
  bool empty() const { return added.empty() && removed.empty(); }
};

// `bypass`: the helper's bypass entries (IP addresses). Nothing when the
// routes cannot be read (the error says why).
Result<HelperRoutes> routes_before_helper(const std::vector<std::string>& bypass);

// Once the helper of `routes` has ended: removes the routes it added that are
// still there and puts back those it deleted that are still missing, so after
// its own clean-up it finds nothing to do. Returns how many routes it
// changed; the error names the first it could not (it goes on with the rest).
Result<int> undo_helper_routes(const HelperRoutes& routes);

}  // namespace platform::tun_mode
