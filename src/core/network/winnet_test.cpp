#include "core/network/winnet.h"

#include <array>
#include <bit>

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/fake_net.h"
#include "testing/test_app.h"

namespace {

using base::log::Level;
using platform::TcpRow;
using platform::TcpState;
using platform::TcpTable;

// An address and a port as the table holds them: octets in network order.
std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::bit_cast<std::uint32_t>(std::array<std::uint8_t, 4>{a, b, c, d});
}
std::uint32_t port(std::uint16_t number) {
  // High byte first: port 5 becomes the bytes 00 05, which a little-endian machine reads as
  // 0x0500, or 1280.
  return std::bit_cast<std::uint16_t>(std::array<std::uint8_t, 2>{
      static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)});
}
// Only the state and the remote end vary, so tests tell rows apart by remote address and port.
TcpRow row(TcpState state, std::uint32_t remote, std::uint16_t remote_port) {
  return TcpRow{static_cast<std::uint32_t>(state),
                ipv4(192, 168, 1, 5),
                port(50000),
                remote,
                port(remote_port),
                4242};
}

TEST(WinnetTest, DropsEstablishedConnectionsExceptLoopbackAndTheTunSubnet) {
  struct Row {
    const char* name;
    TcpRow row;
    bool dropped;
  };
  const Row rows[] = {
      {"loopback", row(TcpState::Established, ipv4(127, 0, 0, 1), 1), false},
      {"top of loopback", row(TcpState::Established, ipv4(127, 255, 255, 254), 2), false},
      {"TUN gateway", row(TcpState::Established, ipv4(172, 19, 0, 2), 3), false},
      {"TUN subnet end", row(TcpState::Established, ipv4(172, 19, 0, 3), 4), false},
      {"past the TUN subnet", row(TcpState::Established, ipv4(172, 19, 0, 4), 5), true},
      {"neighbouring /16", row(TcpState::Established, ipv4(172, 18, 0, 1), 6), true},
      {"a remote server", row(TcpState::Established, ipv4(10, 9, 8, 7), 7), true},
      {"first octet 128", row(TcpState::Established, ipv4(128, 0, 0, 1), 8), true},
      {"listening", row(TcpState::Listen, ipv4(0, 0, 0, 0), 9), false},
      {"time wait", row(TcpState::TimeWait, ipv4(10, 9, 8, 7), 10), false},
      {"close wait", row(TcpState::CloseWait, ipv4(10, 9, 8, 7), 11), false},
  };
  testing_support::FakeNetTables tables;
  // Filled in table order, so the comparison below checks the order of the drops too.
  std::vector<TcpRow> expected;
  for (const Row& r : rows) {
    tables.table.rows.push_back(r.row);
    if (r.dropped) expected.push_back(r.row);
  }
  // A failing drop is ignored and the walk goes on.
  tables.failing_drops[port(5)] = "Access is denied. (os error 5)";
  base::log::CaptureSink log;
  // Port 5 belongs to the first row to be dropped, so the failure comes before three drops that
  // must still follow.
  core::winnet::kill_stale_tcp_connections(tables);
  // The rows are handed over as they are; the backend sets the delete state.
  EXPECT_EQ(tables.dropped, expected);
  // Covers every level: the failed drop leaves not even a debug line.
  EXPECT_TRUE(log.records().empty());
}

TEST(WinnetTest, ATableThatCannotBeReadDropsNothing) {
  struct Row {
    const char* name;
    TcpTable table;
    const char* warning;  // nullptr: no line
  };
  // Code 122 is the table that grew between the two calls and stays silent; 87 serves as any other
  // failure.
  const Row rows[] = {
      {"size 0", TcpTable{.outcome = TcpTable::Outcome::EmptySize},
       "[winnet] GetExtendedTcpTable returned size=0"},
      {"grew in between", TcpTable{.outcome = TcpTable::Outcome::Failed, .code = 122}, nullptr},
      {"other failure", TcpTable{.outcome = TcpTable::Outcome::Failed, .code = 87},
       "[winnet] GetExtendedTcpTable rc=87"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing_support::FakeNetTables tables;
    tables.table = r.table;
    // This row would qualify for a drop, so an empty result shows that the outcome is heeded
    // before the rows.
    tables.table.rows.push_back(row(TcpState::Established, ipv4(10, 0, 0, 1), 1));
    base::log::CaptureSink log;
    core::winnet::kill_stale_tcp_connections(tables);
    EXPECT_TRUE(tables.dropped.empty());
    EXPECT_EQ(log.messages(Level::Warn),
              r.warning ? std::vector<std::string>{r.warning} : std::vector<std::string>{});
  }
}

// With dropping switched off the table must not even be read, although its one row would qualify.
TEST(WinnetTest, ASystemWithoutDropsIsLeftAloneAndSaysSo) {
  testing_support::FakeNetTables tables;
  tables.drops_connections = false;
  tables.table.rows.push_back(row(TcpState::Established, ipv4(10, 0, 0, 1), 1));
  base::log::CaptureSink log;
  core::winnet::kill_stale_tcp_connections(tables);
  EXPECT_EQ(tables.table_reads, 0);
  EXPECT_TRUE(tables.dropped.empty());
  EXPECT_EQ(log.records().size(), 1u);
  EXPECT_TRUE(log.contains(Level::Debug, "[winnet] TCP connections are not dropped"));
}

// In the second case all three steps fail, yet both tools must still be run, in the same order.
TEST(WinnetTest, AResetDropsThenFlushesBothCachesWhateverFails) {
  struct Row {
    const char* name;
    TcpTable::Outcome table;
    // What ipconfig and netsh answer.
    Result<platform::ToolOutput> dns;
    Result<platform::ToolOutput> arp;
    std::vector<std::string> warnings;
  };
  using platform::ToolOutput;
  const Row rows[] = {
      {"all well", TcpTable::Outcome::Rows, ToolOutput{}, ToolOutput{}, {}},
      {"no table, then tools that fail",
       TcpTable::Outcome::EmptySize,
       Error{"ipconfig: The system cannot find the file specified. (os error 2)"},
       ToolOutput{1, "", "The requested operation requires elevation.\r\n"},
       {"[winnet] GetExtendedTcpTable returned size=0",
        "[winnet] dns-flush: spawn failed: ipconfig: The system cannot find the file specified. "
        "(os error 2)",
        // The tool's line end is written out, never a line break in the log.
        "[winnet] arp-flush: netsh returned exit code: 1: The requested operation requires "
        "elevation.\\r\\n"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing_support::TestApp app;
    auto& tables = *app.platform().net_tables;
    tables.table.outcome = r.table;
    tables.table.rows = {row(TcpState::Established, ipv4(10, 9, 8, 7), 1),
                         row(TcpState::Established, ipv4(127, 0, 0, 1), 2)};
    // Any program but ipconfig gets the ARP answer; the command lines checked below prove that it
    // was netsh.
    app.platform().tools->answer([&](const platform::ToolCommand& command) {
      return command.program == "ipconfig" ? r.dns : r.arp;
    });
    base::log::CaptureSink log;
    core::winnet::force_network_reset(app.services(), "post-disconnect");
    EXPECT_EQ(tables.dropped.size(), r.table == TcpTable::Outcome::Rows ? 1u : 0u);
    EXPECT_EQ(
        app.platform().tools->command_lines(),
        (std::vector<std::string>{"ipconfig /flushdns", "netsh interface ip delete arpcache"}));
    // The warnings must come in step order: table, DNS, ARP.
    EXPECT_EQ(log.messages(Level::Warn), r.warnings);
  }
}

// Tools and drops are switched off separately, as each step decides for itself whether it can act.
TEST(WinnetTest, WithoutTheWindowsToolsAResetChangesNothingAndSaysSo) {
  testing_support::TestApp app;
  app.platform().tools->set_has_windows_tools(false);
  app.platform().net_tables->drops_connections = false;
  base::log::CaptureSink log;
  core::winnet::force_network_reset(app.services(), "post-sidecar-start");
  EXPECT_TRUE(app.platform().tools->runs().empty());
  EXPECT_EQ(app.platform().net_tables->table_reads, 0);
  EXPECT_TRUE(log.messages(Level::Warn).empty());
  // The list is exact: the reason first, then one line for each step left out.
  EXPECT_EQ(log.messages(Level::Debug),
            (std::vector<std::string>{
                "[winnet] network reset (post-sidecar-start)",
                "[winnet] TCP connections are not dropped on this system; nothing to do",
                "[winnet] dns-flush: no ipconfig on this system; the cache is left alone",
                "[winnet] arp-flush: no netsh on this system; the cache is left alone"}));
}

}  // namespace
