/*
 * Checks the route filter on literal route print text, then the gathering and logging against a
 * fake tool runner whose answers are set by a callback. The tests read back both the commands that
 * were run and the captured debug messages, so a change to a command line, a fallback text or the
 * record's layout shows up here. The capture sink is created before the logging call, as it is the
 * source of the messages compared afterwards.
 */
#include "core/network/netsnap.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/test_app.h"

namespace {

using base::log::Level;

TEST(NetsnapTest, KeepsTheDefaultRouteLines) {
  struct Row {
    const char* name;
    std::string output;
    std::string text;
  };
  // Forty lines are fed in and thirty expected, so the last ten must be cut; the expected text
  // also has plain newlines where the input has carriage returns too.
  std::string long_output;
  std::string first_thirty;
  for (int i = 1; i <= 40; ++i) {
    long_output += "line " + std::to_string(i) + "\r\n";
    if (i <= 30) first_thirty += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));
  }
  // In the first row the repeated IPv4 route collapses to one line, and the IPv6 line is dropped
  // because it begins with 1, not with ::/0.
  const std::vector<Row> rows = {
      {"a route print",
       "===========\r\nIPv4 Route Table\r\nActive Routes:\r\nNetwork Destination        Netmask"
       "          Gateway       Interface  Metric\r\n          0.0.0.0          0.0.0.0      "
       "192.0.2.1     192.0.2.10     25\r\n          0.0.0.0          0.0.0.0      192.0.2.1     "
       "192.0.2.10     25\r\nPersistent Routes:\r\n  None\r\nIPv6 Route Table\r\n  1    331 "
       "::/0                     On-link\r\n",
       "Network Destination        Netmask          Gateway       Interface  Metric\n"
       "          0.0.0.0          0.0.0.0      192.0.2.1     192.0.2.10     25"},
      {"repeats apart both stay", "0.0.0.0 a\n::/0 b\n0.0.0.0 a\n", "0.0.0.0 a\n::/0 b\n0.0.0.0 a"},
      {"indentation stays", "\t::/0 x\n  0.0.0.0 y", "\t::/0 x\n  0.0.0.0 y"},
      {"nothing kept: the first 30 lines", long_output, first_thirty},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(core::netsnap::route_text(row.output), row.text);
  }
}

TEST(NetsnapTest, RunsTheThreeToolsAndLogsTheirText) {
  testing_support::TestApp app;
  app.platform().tools->answer(
      [](const platform::ToolCommand& command) -> Result<platform::ToolOutput> {
        // The three tools are told apart by program and script text: cmd, the DNS script, then
        // anything else as the adapters.
        if (command.program == "cmd") return platform::ToolOutput{0, "0.0.0.0 gw\r\n", ""};
        if (command.arguments.back().starts_with("Get-DnsClientServerAddress")) {
          // Exit code 1 with text on standard output still counts as an answer; the error text
          // must not appear.
          return platform::ToolOutput{1, "  Ethernet [idx=4]: 192.0.2.53\r\n", "ignored"};
        }
        return Error{"powershell: access denied"};
      });
  base::log::CaptureSink log;
  core::netsnap::snapshot(app.services(), "before-connect");
  const auto runs = app.platform().tools->runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(app.platform().tools->command_lines()[0], "cmd /c route print 0.0.0.0");
  EXPECT_TRUE(
      runs[1].arguments.back().starts_with("Get-DnsClientServerAddress -AddressFamily IPv4"));
  EXPECT_TRUE(runs[2].arguments.back().starts_with("Get-NetAdapter | Where-Object"));

  // This second gathering writes no log record, which the single debug message checked below
  // relies on.
  const auto taken = core::netsnap::gather(app.services());
  EXPECT_EQ(taken.routes, "0.0.0.0 gw");
  EXPECT_EQ(taken.dns_servers, "Ethernet [idx=4]: 192.0.2.53");
  EXPECT_EQ(taken.adapters, "(Get-NetAdapter failed: powershell: access denied)");
  const auto lines = log.messages(Level::Debug);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[netsnap] before-connect ("));
  // One record; the sections follow it as indented lines.
  EXPECT_NE(lines[0].find("\n    dns:\n    Ethernet [idx=4]: 192.0.2.53\n    adapters:\n    "
                          "(Get-NetAdapter failed"),
            std::string::npos);

  // Replaces the earlier answers, so now route print fails to start as well.
  app.platform().tools->answer([](const platform::ToolCommand&) -> Result<platform::ToolOutput> {
    return Error{"cmd: not found"};
  });
  EXPECT_EQ(core::netsnap::gather(app.services()).routes, "(route print failed: cmd: not found)");
}

TEST(NetsnapTest, WithoutTheWindowsToolsNothingRuns) {
  testing_support::TestApp app;
  app.platform().tools->set_has_windows_tools(false);
  base::log::CaptureSink log;
  core::netsnap::snapshot(app.services(), "periodic-30s");
  EXPECT_TRUE(app.platform().tools->runs().empty());
  EXPECT_EQ(log.messages(Level::Debug),
            std::vector<std::string>{"[netsnap] periodic-30s: no network snapshot on this system"});
}

}  // namespace
