#pragma once

// The Windows tool runs behind the engine clean-up, the wintun adapter removal
// and the network reset, each exactly as Windows is asked: for a ToolRunner
// with the Windows tools. Where has_windows_tools() is false (Linux) there is
// nothing to run for any of them: the machine's caches, adapters and other
// programs' processes are left alone, and the caller says so at debug level.

#include <cstdint>
#include <string>

#include "platform/process.h"

namespace platform::windows_tools {

// `netstat -ano -p TCP`: the TCP table with owning process ids.
ToolCommand list_tcp_listeners();
// `taskkill /PID <pid> /F /T`: a forced end of a process and its children.
ToolCommand kill_process_tree(std::uint32_t pid);
// `taskkill /IM <image> /F`: a forced end of every process of that image name.
ToolCommand kill_image(const std::string& image);

// The name of the one network adapter Tessal makes (through the tunnel
// helper); the wintun clean-up below touches no other.
inline constexpr const char* TUN_ADAPTER_NAME = "tessal-tun";

// The wintun leftovers of that adapter: probe for it (a cmd line), remove its
// devices, list it, check whether it is left, remove it, cycle the interface
// (a cmd line) and remove its devices by instance id (PowerShell).
ToolCommand wintun_probe();
ToolCommand wintun_remove_devices();
ToolCommand wintun_list_adapters();
ToolCommand wintun_check_adapters();
ToolCommand wintun_remove_adapters();
ToolCommand wintun_cycle_interface();
ToolCommand wintun_remove_devices_by_id();

// The network reset's caches, and the snapshot's routes, DNS servers and adapters.
ToolCommand flush_dns_cache();
ToolCommand flush_arp_cache();
ToolCommand route_print();
ToolCommand dns_servers();
ToolCommand adapters();

}  // namespace platform::windows_tools
