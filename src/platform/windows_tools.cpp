#include "platform/windows_tools.h"

namespace platform::windows_tools {

ToolCommand list_tcp_listeners() {
  return {.program = "netstat", .arguments = {"-ano", "-p", "TCP"}};
}

ToolCommand kill_process_tree(std::uint32_t pid) {
  return {.program = "taskkill", .arguments = {"/PID", std::to_string(pid), "/F", "/T"}};
}

ToolCommand find_process(std::uint32_t pid) {
  return {.program = "tasklist", .arguments = {"/FI", "PID eq " + std::to_string(pid), "/NH"}};
}

ToolCommand kill_image(const std::string& image) {
  return {.program = "taskkill", .arguments = {"/IM", image, "/F"}};
}

ToolCommand wintun_probe() {
  return ToolCommand::cmd_line("pnputil /enum-devices /class Net 2>nul | findstr /i \"WINTUN\"");
}

ToolCommand wintun_remove_devices() {
  return ToolCommand::powershell(
      "pnputil /enum-devices /class Net 2>$null | Select-String -Pattern 'Instance "
      "ID:\\s*(.+WINTUN.+)' -AllMatches | ForEach-Object { $_.Matches } | ForEach-Object { $id = "
      "$_.Groups[1].Value.Trim(); Write-Host \"[remove] $id\"; pnputil /remove-device /force "
      "\"$id\" 2>&1 }");
}

ToolCommand wintun_list_adapters() {
  return ToolCommand::powershell(
      "Get-NetAdapter | Where-Object { $_.Name -eq 'sing-box' -or $_.InterfaceDescription -like "
      "'*wintun*' -or $_.InterfaceDescription -like '*WireGuard*' } | Format-Table -AutoSize Name, "
      "InterfaceDescription, Status, ifIndex | Out-String");
}

ToolCommand wintun_check_adapters() {
  return ToolCommand::powershell(
      "Get-NetAdapter | Where-Object { $_.Name -eq 'sing-box' -or $_.InterfaceDescription -like "
      "'*wintun*' } | Select-Object -ExpandProperty Name");
}

ToolCommand wintun_remove_adapters() {
  return ToolCommand::powershell(
      "Remove-NetAdapter -Name 'sing-box' -Confirm:$false -ErrorAction SilentlyContinue; "
      "Get-NetAdapter | Where-Object { $_.InterfaceDescription -like '*wintun*' } | "
      "Remove-NetAdapter -Confirm:$false -ErrorAction SilentlyContinue");
}

ToolCommand wintun_cycle_interface() {
  return ToolCommand::cmd_line(
      "netsh interface set interface name=\"sing-box\" admin=disabled & netsh interface set "
      "interface name=\"sing-box\" admin=enabled");
}

ToolCommand wintun_remove_devices_by_id() {
  return ToolCommand::powershell(
      "$ids = pnputil /enum-devices /class Net 2>&1 | Select-String -Pattern 'Instance "
      "ID:.*WINTUN' -Context 0,0; $ids | ForEach-Object { if ($_ -match 'Instance ID:\\s*(.+)') { "
      "pnputil /remove-device $matches[1] /force 2>&1 } }");
}

ToolCommand flush_dns_cache() { return {.program = "ipconfig", .arguments = {"/flushdns"}}; }

ToolCommand flush_arp_cache() {
  return {.program = "netsh", .arguments = {"interface", "ip", "delete", "arpcache"}};
}

ToolCommand route_print() { return ToolCommand::cmd_line("route print 0.0.0.0"); }

ToolCommand dns_servers() {
  return ToolCommand::powershell(
      "Get-DnsClientServerAddress -AddressFamily IPv4 | Where-Object { $_.ServerAddresses } | "
      "ForEach-Object { \"$($_.InterfaceAlias) [idx=$($_.InterfaceIndex)]: $($_.ServerAddresses "
      "-join ', ')\" }");
}

ToolCommand adapters() {
  return ToolCommand::powershell(
      "Get-NetAdapter | Where-Object { $_.Status -eq 'Up' -or $_.InterfaceDescription -like "
      "'*wintun*' } | ForEach-Object { $ip = (Get-NetIPAddress -InterfaceIndex $_.ifIndex "
      "-AddressFamily IPv4 -ErrorAction SilentlyContinue | Select-Object -First 1 "
      "-ExpandProperty IPAddress); \"$($_.Name) | $($_.InterfaceDescription) | $($_.Status) | "
      "mtu=$($_.MtuSize) | ip=$ip\" }");
}

}  // namespace platform::windows_tools
