/*
 * Builds the command descriptions for ending processes, clearing out the tunnel adapter and
 * reading or resetting network state. Each function only returns a ToolCommand; nothing runs here
 * and no state is shared, so order and error handling rest with the caller. Plain programs get an
 * argument list, while pipes and chained commands go through cmd or PowerShell.
 */
#include "platform/windows_tools.h"

namespace platform::windows_tools {

ToolCommand list_tcp_listeners() {
  return {.program = "netstat", .arguments = {"-ano", "-p", "TCP"}};
}

// Without /T the children would outlive the parent. A pid of 4312 becomes `taskkill /PID 4312 /F
// /T`.
ToolCommand kill_process_tree(std::uint32_t pid) {
  return {.program = "taskkill", .arguments = {"/PID", std::to_string(pid), "/F", "/T"}};
}

ToolCommand kill_image(const std::string& image) {
  return {.program = "taskkill", .arguments = {"/IM", image, "/F"}};
}

// Every script names the one adapter the tunnel helper creates, never other
// adapters on the driver: other VPNs use wintun too. Its devices are reached
// through the adapter (its PnP device id), not by a pattern over all of them.

ToolCommand wintun_probe() {
  // The pipe needs cmd, and the exit code is findstr's: 0 when a line matches, 1 when none does.
  return ToolCommand::cmd_line("netsh interface show interface | findstr /i /c:\"tessal-tun\"");
}

ToolCommand wintun_remove_devices() {
  // The id is copied to $id because "$_.PnPDeviceID" inside a quoted string would expand only $_.
  return ToolCommand::powershell(
      "Get-NetAdapter -Name 'tessal-tun' -IncludeHidden -ErrorAction SilentlyContinue | "
      "Where-Object { $_.PnPDeviceID -like '*WINTUN*' } | ForEach-Object { $id = $_.PnPDeviceID; "
      "Write-Host \"[remove] $id\"; pnputil /remove-device \"$id\" /force 2>&1 }");
}

ToolCommand wintun_list_adapters() {
  return ToolCommand::powershell(
      "Get-NetAdapter -Name 'tessal-tun' -IncludeHidden -ErrorAction SilentlyContinue | "
      "Format-Table -AutoSize Name, InterfaceDescription, Status, ifIndex | Out-String");
}

ToolCommand wintun_check_adapters() {
  // Prints the bare name, so empty output means no adapter was found.
  return ToolCommand::powershell(
      "Get-NetAdapter -Name 'tessal-tun' -IncludeHidden -ErrorAction SilentlyContinue | "
      "Select-Object -ExpandProperty Name");
}

ToolCommand wintun_remove_adapters() {
  return ToolCommand::powershell(
      "Remove-NetAdapter -Name 'tessal-tun' -IncludeHidden -Confirm:$false -ErrorAction "
      "SilentlyContinue");
}

ToolCommand wintun_cycle_interface() {
  // A single & runs the enable even when the disable fails; && would skip it.
  return ToolCommand::cmd_line(
      "netsh interface set interface name=\"tessal-tun\" admin=disabled & netsh interface set "
      "interface name=\"tessal-tun\" admin=enabled");
}

ToolCommand wintun_remove_devices_by_id() {
  // Starts from PnP devices instead of Get-NetAdapter, and collects the ids before the first
  // removal.
  return ToolCommand::powershell(
      "$ids = Get-PnpDevice -Class Net -ErrorAction SilentlyContinue | Where-Object { "
      "$_.FriendlyName -eq 'tessal-tun' -and $_.InstanceId -like '*WINTUN*' } | ForEach-Object { "
      "$_.InstanceId }; $ids | ForEach-Object { pnputil /remove-device $_ /force 2>&1 }");
}

ToolCommand flush_dns_cache() { return {.program = "ipconfig", .arguments = {"/flushdns"}}; }

ToolCommand flush_arp_cache() {
  return {.program = "netsh", .arguments = {"interface", "ip", "delete", "arpcache"}};
}

ToolCommand route_print() { return ToolCommand::cmd_line("route print 0.0.0.0"); }

ToolCommand dns_servers() {
  // Interfaces without IPv4 DNS servers are dropped.
  return ToolCommand::powershell(
      "Get-DnsClientServerAddress -AddressFamily IPv4 | Where-Object { $_.ServerAddresses } | "
      "ForEach-Object { \"$($_.InterfaceAlias) [idx=$($_.InterfaceIndex)]: $($_.ServerAddresses "
      "-join ', ')\" }");
}

ToolCommand adapters() {
  // Wintun adapters are listed even when down. Only the first IPv4 address is shown; without one
  // the line ends in `ip=`.
  return ToolCommand::powershell(
      "Get-NetAdapter | Where-Object { $_.Status -eq 'Up' -or $_.InterfaceDescription -like "
      "'*wintun*' } | ForEach-Object { $ip = (Get-NetIPAddress -InterfaceIndex $_.ifIndex "
      "-AddressFamily IPv4 -ErrorAction SilentlyContinue | Select-Object -First 1 "
      "-ExpandProperty IPAddress); \"$($_.Name) | $($_.InterfaceDescription) | $($_.Status) | "
      "mtu=$($_.MtuSize) | ip=$ip\" }");
}

}  // namespace platform::windows_tools
