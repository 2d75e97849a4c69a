// The Windows tool runs as the command lines Windows receives: arguments
// quoted for the C runtime (PowerShell reads its command that way), cmd.exe
// lines untouched.

#include "platform/windows_tools.h"

#include <gtest/gtest.h>

#include "platform/command_line.h"

namespace {

namespace tools = platform::windows_tools;

// Passes all three parts on, so a row checks the finished line whether a tool keeps its text in
// arguments or in raw_tail.
std::string line_of(const platform::ToolCommand& command) {
  return platform::windows_command_line(command.program, command.arguments, command.raw_tail);
}

// Rows hold the whole line, not fragments: a lost space, a reordered flag or a changed escape is a
// failure, since the started program would see it too.
TEST(WindowsToolsTest, CommandLinesAreExact) {
  struct Row {
    const char* name;
    platform::ToolCommand command;
    const char* line;
  };
  // In the PowerShell rows the literal \\\" is a backslash and a quote in the real line, the form
  // in which the C runtime keeps a quote inside a quoted argument. The cmd rows carry bare quotes,
  // so /c:\"tessal-tun\" reaches findstr as /c:"tessal-tun".
  const Row rows[] = {
      {"listeners", tools::list_tcp_listeners(), "netstat -ano -p TCP"},
      {"tree kill", tools::kill_process_tree(4242), "taskkill /PID 4242 /F /T"},
      {"image kill", tools::kill_image("sing-box.exe"), "taskkill /IM sing-box.exe /F"},
      {"dns flush", tools::flush_dns_cache(), "ipconfig /flushdns"},
      {"arp flush", tools::flush_arp_cache(), "netsh interface ip delete arpcache"},
      {"routes", tools::route_print(), "cmd /c route print 0.0.0.0"},
      {"probe keeps its quotes for findstr", tools::wintun_probe(),
       "cmd /c netsh interface show interface | findstr /i /c:\"tessal-tun\""},
      {"interface cycle keeps its quotes for netsh", tools::wintun_cycle_interface(),
       "cmd /c netsh interface set interface name=\"tessal-tun\" admin=disabled & netsh "
       "interface set interface name=\"tessal-tun\" admin=enabled"},
      {"script with inner quotes", tools::dns_servers(),
       "powershell -NoProfile -NonInteractive -Command \"Get-DnsClientServerAddress "
       "-AddressFamily IPv4 | Where-Object { $_.ServerAddresses } | ForEach-Object { "
       "\\\"$($_.InterfaceAlias) [idx=$($_.InterfaceIndex)]: $($_.ServerAddresses -join ', ')\\\" "
       "}\""},
      {"device removal quotes its inner quotes for the C runtime", tools::wintun_remove_devices(),
       "powershell -NoProfile -NonInteractive -Command \"Get-NetAdapter -Name 'tessal-tun' "
       "-IncludeHidden -ErrorAction SilentlyContinue | Where-Object { $_.PnPDeviceID -like "
       "'*WINTUN*' } | ForEach-Object { $id = $_.PnPDeviceID; Write-Host \\\"[remove] $id\\\"; "
       "pnputil /remove-device \\\"$id\\\" /force 2>&1 }\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // line_of returns a std::string, so this compares text and not pointers. EXPECT lets the
    // remaining rows run after a mismatch.
    EXPECT_EQ(line_of(row.command), row.line);
  }
}

}  // namespace
