// The Windows tool runs as the command lines Windows receives: arguments
// quoted for the C runtime (PowerShell reads its command that way), cmd.exe
// lines untouched.

#include "platform/windows_tools.h"

#include <gtest/gtest.h>

#include "platform/command_line.h"

namespace {

namespace tools = platform::windows_tools;

std::string line_of(const platform::ToolCommand& command) {
  return platform::windows_command_line(command.program, command.arguments, command.raw_tail);
}

TEST(WindowsToolsTest, CommandLinesAreExact) {
  struct Row {
    const char* name;
    platform::ToolCommand command;
    const char* line;
  };
  const Row rows[] = {
      {"listeners", tools::list_tcp_listeners(), "netstat -ano -p TCP"},
      {"tree kill", tools::kill_process_tree(4242), "taskkill /PID 4242 /F /T"},
      {"image kill", tools::kill_image("sing-box.exe"), "taskkill /IM sing-box.exe /F"},
      {"dns flush", tools::flush_dns_cache(), "ipconfig /flushdns"},
      {"arp flush", tools::flush_arp_cache(), "netsh interface ip delete arpcache"},
      {"routes", tools::route_print(), "cmd /c route print 0.0.0.0"},
      {"probe keeps its quotes for findstr", tools::wintun_probe(),
       "cmd /c pnputil /enum-devices /class Net 2>nul | findstr /i \"WINTUN\""},
      {"interface cycle keeps its quotes for netsh", tools::wintun_cycle_interface(),
       "cmd /c netsh interface set interface name=\"sing-box\" admin=disabled & netsh interface "
       "set interface name=\"sing-box\" admin=enabled"},
      {"script with inner quotes", tools::dns_servers(),
       "powershell -NoProfile -NonInteractive -Command \"Get-DnsClientServerAddress "
       "-AddressFamily IPv4 | Where-Object { $_.ServerAddresses } | ForEach-Object { "
       "\\\"$($_.InterfaceAlias) [idx=$($_.InterfaceIndex)]: $($_.ServerAddresses -join ', ')\\\" "
       "}\""},
      {"script with backslashes before no quote", tools::wintun_remove_devices_by_id(),
       "powershell -NoProfile -NonInteractive -Command \"$ids = pnputil /enum-devices /class Net "
       "2>&1 | Select-String -Pattern 'Instance ID:.*WINTUN' -Context 0,0; $ids | ForEach-Object "
       "{ if ($_ -match 'Instance ID:\\s*(.+)') { pnputil /remove-device $matches[1] /force 2>&1 "
       "} }\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(line_of(row.command), row.line);
  }
}

}  // namespace
