#include "core/network/port_allocator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/local_port.h"
#include "testing/reserved_ports.h"
#include "testing/test_app.h"

namespace {

using core::port_allocator::allocate_ports;
using core::port_allocator::AllocatedPorts;
using core::port_allocator::find_free_port;

// Answers from a set of busy ports and records every port it was asked about.
class TableProbe final : public core::port_allocator::PortProbe {
 public:
  explicit TableProbe(std::set<std::uint32_t> busy) : busy_(std::move(busy)) {}
  // The record keeps order and repeats, so comparing it with a list checks the whole walk: its
  // sequence, its end, and that no port is probed twice.
  bool is_free(std::uint16_t port) override {
    tested.push_back(port);
    return !busy_.contains(port);
  }
  std::string owner(std::uint16_t) override {
    ++owner_lookups;
    return "sing-box#77";
  }
  std::vector<std::uint32_t> tested;
  int owner_lookups = 0;

 private:
  std::set<std::uint32_t> busy_;
};

// Both ends are included: range(1081, 1280) is the 200 steps after 1080.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> ports;
  for (std::uint32_t p = first; p <= last; ++p) ports.push_back(p);
  return ports;
}
// Keeps the order of both parts, since an expected walk lists rungs before steps.
std::vector<std::uint32_t> operator+(std::vector<std::uint32_t> a,
                                     const std::vector<std::uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::set<std::uint32_t> busy_set(const std::vector<std::uint32_t>& ports) {
  return {ports.begin(), ports.end()};
}

TEST(FindFreePortTest, WalksTheLadderThenTheSteps) {
  struct Row {
    const char* name;
    std::uint16_t preferred;
    std::vector<std::uint32_t> busy;
    std::vector<std::uint32_t> tested;
    // 0: the search fails.
    std::uint16_t found;
  };
  // A failing search from 1080 tests 1 + 5 + 200 = 206 ports, but one from 65500 tests 36, as no
  // rung fits and the steps end at 65535. From 60000 the first rung would be 70000, so the steps
  // follow at once.
  const std::vector<Row> rows = {
      {"free preferred", 1080, {}, {1080}, 1080},
      {"first rung", 1080, {1080}, {1080, 11080}, 11080},
      {"busy 60000: no rung fits", 60000, {60000, 60001}, {60000, 60001, 60002}, 60002},
      {"busy 20000: four rungs",
       20000,
       {20000, 30000, 40000, 50000, 60000, 20001},
       {20000, 30000, 40000, 50000, 60000, 20001, 20002},
       20002},
      {"busy 65500: 35 steps, then the error", 65500, range(65500, 65535), range(65500, 65535), 0},
      {"everything busy: 206 tests",
       1080,
       {1080, 11080, 21080, 31080, 41080, 51080, 1081, 1082},
       std::vector<std::uint32_t>{1080, 11080, 21080, 31080, 41080, 51080} + range(1081, 1280),
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::set<std::uint32_t> busy = busy_set(row.busy);
    // "everything busy" means every candidate of the walk.
    if (row.found == 0) busy = busy_set(row.tested);
    TableProbe probe(busy);
    Result<std::uint16_t> port = find_free_port(probe, "socks", row.preferred);
    EXPECT_EQ(probe.tested, row.tested);
    // The lookup happens after the preferred port proves busy and before the walk, so it is made
    // once whether or not the walk then succeeds.
    EXPECT_EQ(probe.owner_lookups, row.preferred == row.found ? 0 : 1);
    if (row.found == 0) {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().message, "[ports] socks could not find a free port near " +
                                          std::to_string(row.preferred) +
                                          " (tried preferred, +10000..+50000, and 200 +1 steps)");
    } else {
      ASSERT_TRUE(port) << port.error().message;
      EXPECT_EQ(*port, row.found);
    }
  }
}

TEST(FindFreePortTest, RefusesPortZeroAndLogsTheOwnerOfABusyPort) {
  TableProbe probe({});
  Result<std::uint16_t> zero = find_free_port(probe, "socks", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "[ports] socks preferred=0 is invalid");
  EXPECT_TRUE(probe.tested.empty());

  base::log::CaptureSink sink;
  TableProbe busy({9090});
  EXPECT_EQ(find_free_port(busy, "clash-api", 9090).value(), 19090);
  EXPECT_EQ(sink.messages(base::log::Level::Warn),
            std::vector<std::string>{
                "[ports] clash-api preferred 9090 is busy (sing-box#77) — walking +10000 ladder"});
}

TEST(AllocatePortsTest, FindsAPairAndAControllerPortApartFromIt) {
  struct Row {
    const char* name;
    std::uint16_t proxy_port;
    std::uint16_t clash_api_port;
    std::vector<std::uint32_t> busy;
    AllocatedPorts expected;
  };
  // In the second row 1081 is free but its neighbour 1082 is busy, which also rules out 1082
  // itself and leaves 1083. From 55535 the rung would be 65535, which has no HTTP port above it,
  // so the steps follow. In the last row the controller finds 9090 busy and 19090 taken by the
  // pair, and ends on 29090.
  const std::vector<Row> rows = {
      {"a shifted pair whose HTTP port is busy is skipped whole",
       1080,
       9090,
       {1081, 11081},
       {21080, 21081, 9090}},
      {"the pair walks the rungs, then the steps",
       1080,
       9090,
       {1080, 11080, 21080, 31080, 41080, 51080, 1082},
       {1083, 1084, 9090}},
      {"a busy HTTP port above 55535, where no rung fits: the next step",
       55535,
       9090,
       {55536},
       {55537, 55538, 9090}},
      {"a pair whose rung fits but is busy: the steps", 60000, 9090, {60001}, {60002, 60003, 9090}},
      {"controller preferred on the SOCKS port", 9090, 9090, {}, {9090, 9091, 19090}},
      {"controller preferred on the HTTP port", 9089, 9090, {}, {9089, 9090, 19090}},
      {"controller ladder skips the pair", 19090, 9090, {9090}, {19090, 19091, 29090}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TableProbe probe(busy_set(row.busy));
    Result<AllocatedPorts> ports = allocate_ports(probe, row.proxy_port, row.clash_api_port);
    ASSERT_TRUE(ports) << ports.error().message;
    EXPECT_EQ(*ports, row.expected);
  }
}

// Moves given in place of the ladder (the test services give theirs) are the
// only ports tried after a busy preferred one, in their order; the pair's
// rules and the controller's stay.
TEST(AllocatePortsTest, GivenMovesReplaceTheLadder) {
  const base::PortMoves moves = [](std::uint16_t preferred) -> std::vector<std::uint16_t> {
    // The zero must be dropped, and 30002 stands in both lists so that the controller can meet a
    // port the pair already took.
    if (preferred == 20000) return {30000, 0, 30002, 30004};
    if (preferred == 9090) return {30002, 30006};
    return {};
  };
  struct Row {
    const char* name;
    std::vector<std::uint32_t> busy;
    std::optional<AllocatedPorts> expected;
  };
  // In the third row 30000 is free but 30001 is not, so the pair becomes 30002 and 30003; the
  // controller's first move is then excluded and 30006 is taken.
  const std::vector<Row> rows = {
      {"nothing busy", {}, AllocatedPorts{20000, 20001, 9090}},
      {"a busy SOCKS port: the first move", {20000}, AllocatedPorts{30000, 30001, 9090}},
      {"busy HTTP ports and controller: the next pair, the controller's move past it",
       {20001, 30001, 9090},
       AllocatedPorts{30002, 30003, 30006}},
      {"every move busy: no ladder after them", {20000, 30000, 30002, 30004}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TableProbe probe(busy_set(row.busy));
    Result<AllocatedPorts> ports = allocate_ports(probe, 20000, 9090, moves);
    if (!row.expected) {
      ASSERT_FALSE(ports);
      EXPECT_EQ(ports.error().message, "could not find a free SOCKS/HTTP pair starting near 20000");
      // A fallback to the ladder would reach 40000, past this bound; the highest port the moves
      // could touch is 30005, the HTTP port of 30004.
      for (std::uint32_t port : probe.tested) EXPECT_TRUE(port <= 30005) << port;
      continue;
    }
    ASSERT_TRUE(ports) << ports.error().message;
    EXPECT_EQ(*ports, *row.expected);
  }
}

TEST(AllocatePortsTest, ReportsAMissingPairOrController) {
  struct Row {
    const char* name;
    std::uint16_t proxy_port;
    std::vector<std::uint32_t> busy;
    std::string message;
  };
  // From 20000 the last step is 20200, so the busy range runs to 20201 to cover its HTTP port.
  // From 65500 port 65535 is left free, yet it may not be a SOCKS port, and 65534 is the last
  // candidate. The controller row blocks 9090, its five rungs and its 200 steps, while 1080 and
  // 1081 stay free.
  const std::vector<Row> rows = {
      {"port zero", 0, {}, "[ports] socks preferred=0 is invalid"},
      {"every rung and step has a busy HTTP port", 20000,
       std::vector<std::uint32_t>{30001, 40001, 50001, 60001} + range(20001, 20201),
       "could not find a free SOCKS/HTTP pair starting near 20000"},
      {"65535 starts no pair",
       65535,
       {},
       "could not find a free SOCKS/HTTP pair starting near 65535"},
      {"a search ending on 65535 starts no pair", 65500, range(65500, 65534),
       "could not find a free SOCKS/HTTP pair starting near 65500"},
      {"controller search fails after a pair", 1080,
       std::vector<std::uint32_t>{9090, 19090, 29090, 39090, 49090, 59090} + range(9091, 9290),
       "[ports] clash-api could not find a free port near 9090 (tried preferred, +10000..+50000, "
       "and 200 +1 steps)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TableProbe probe(busy_set(row.busy));
    Result<AllocatedPorts> ports = allocate_ports(probe, row.proxy_port, 9090);
    ASSERT_FALSE(ports);
    EXPECT_EQ(ports.error().message, row.message);
  }
}

// Listeners on 127.0.0.1 that keep ports busy while the object lives, opened
// as the probe opens its own (a closed connection in TIME_WAIT on the port
// does not keep them from binding where the probe counts it free).
class HeldPorts {
 public:
  void hold(std::uint16_t port) {
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io_);
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor->open(endpoint.protocol());
    // The option must be set after opening and before binding, as it takes effect at the bind.
    if (platform::LISTEN_REUSES_ADDRESS) {
      acceptor->set_option(asio::socket_base::reuse_address(true));
    }
    acceptor->bind(endpoint);
    acceptor->listen();
    acceptors_.push_back(std::move(acceptor));
  }

 private:
  // Declared before the acceptors so that it is destroyed after them; they must not outlive their
  // context.
  asio::io_context io_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
};

// The machine's probe and the program's own ladder, on ports whose rungs this
// process has reserved: no other test binds them meanwhile.
TEST(AllocatePortsTest, TheWorkedExamplesHoldWithRealBinds) {
  testing_support::TestApp app;
  // The rows use p, its first two rungs and the port above each of the three; the controller needs
  // c and one rung.
  const std::optional<std::uint16_t> proxy = testing_support::reserved_port_with_rungs(2);
  const std::optional<std::uint16_t> controller = testing_support::reserved_port_with_rungs(1);
  ASSERT_TRUE(proxy && controller) << "no reserved block has its rungs free";
  const std::uint16_t p = *proxy;
  const std::uint16_t c = *controller;
  // p + 1 is an int, and braces reject narrowing an int back to 16 bits, hence the casts here and
  // in the rows.
  const auto http = static_cast<std::uint16_t>(p + 1);
  struct Row {
    const char* name;
    std::vector<std::uint16_t> held;
    AllocatedPorts expected;
  };
  const std::vector<Row> rows = {
      {"all free", {}, {p, http, c}},
      {"HTTP busy: the pair moves up 10000",
       {http},
       {static_cast<std::uint16_t>(p + 10000), static_cast<std::uint16_t>(p + 10001), c}},
      {"SOCKS busy, its rung's HTTP busy: the next rung",
       {p, static_cast<std::uint16_t>(p + 10001)},
       {static_cast<std::uint16_t>(p + 20000), static_cast<std::uint16_t>(p + 20001), c}},
      {"controller busy", {c}, {p, http, static_cast<std::uint16_t>(c + 10000)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app.platform().tools->answer([](const platform::ToolCommand&) {
      return Result<platform::ToolOutput>(platform::ToolOutput{0, "  holder#1234\r\n", ""});
    });
    // The run list grows over the rows, so each row compares with the count before its own search.
    const std::size_t runs_before = app.platform().tools->runs().size();
    // Scoped to one row: its listeners close at the end of the pass, which frees the ports for the
    // next row.
    HeldPorts held;
    for (std::uint16_t port : row.held) held.hold(port);
    base::log::CaptureSink sink;
    // The overload taking a probe is called without moves, so the built-in ladder applies; the one
    // taking services would use theirs. The temporary probe lives until the call returns.
    Result<AllocatedPorts> ports =
        allocate_ports(*core::port_allocator::make_system_probe(app.services()), p, c);
    ASSERT_TRUE(ports) << ports.error().message;
    EXPECT_EQ(*ports, row.expected);
    // One owner lookup per busy preferred port, none for a free one.
    const auto runs = app.platform().tools->runs();
    // A row lists a busy preferred port first, which this test and the check of the port in the
    // script both rely on. A busy HTTP port is logged without an owner lookup.
    const bool preferred_busy = !row.held.empty() && row.held[0] != http;
    ASSERT_EQ(runs.size() - runs_before, preferred_busy ? 1u : 0u);
    if (preferred_busy) {
      const std::uint16_t busy = row.held[0];
      EXPECT_EQ(runs.back().program, "powershell");
      EXPECT_EQ(runs.back().arguments,
                (std::vector<std::string>{
                    "-NoProfile", "-NonInteractive", "-Command",
                    "Get-NetTCPConnection -LocalPort " + std::to_string(busy) +
                        " -State Listen -ErrorAction SilentlyContinue | Select-Object -First 1 | "
                        "ForEach-Object { \"$($(Get-Process -Id $_.OwningProcess -ErrorAction "
                        "SilentlyContinue).Name)#$($_.OwningProcess)\" }"}));
      EXPECT_TRUE(sink.contains(base::log::Level::Warn, "is busy (holder#1234)"));
    }
  }
}

TEST(AllocatePortsTest, WithoutWindowsToolsTheOwnerComesFromTheListenerTable) {
  testing_support::TestApp app;
  app.platform().tools->set_has_windows_tools(false);
  const std::optional<std::uint16_t> proxy = testing_support::reserved_port_with_rungs(1);
  ASSERT_TRUE(proxy) << "no reserved block has its rungs free";
  const std::uint16_t p = *proxy;
  // The table only names the holder; what makes the port busy is the real listener opened below.
  app.platform().net_tables->listeners = {{"127.0.0.1", p, 4321}};
  HeldPorts held;
  held.hold(p);
  base::log::CaptureSink sink;
  Result<AllocatedPorts> ports =
      allocate_ports(*core::port_allocator::make_system_probe(app.services()), p,
                     testing_support::free_loopback_ports(1)[0]);
  ASSERT_TRUE(ports) << ports.error().message;
  EXPECT_EQ(ports->socks, p + 10000);
  EXPECT_TRUE(app.platform().tools->runs().empty());
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, "is busy (#4321)"));
}

}  // namespace
