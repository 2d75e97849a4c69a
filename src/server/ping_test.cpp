/*
 * Checks the probe from its byte-level helpers up to whole runs of tcp_ping. The first tests feed
 * tables of inputs to the DNS parser, the query builder, the timing functions and the adapter
 * choice, without sockets. The later ones run probes in a TestApp against loopback listeners and
 * scripted DNS servers. They tell which path ran by its traces: queries counted by the resolver,
 * interface bindings recorded by the fake adapters, and lookups recorded by the test network.
 */
#include "server/ping.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/loopback_listener.h"
#include "testing/scripted_resolver.h"
#include "testing/test_app.h"

namespace {

using server::ping::ProbeContext;
using testing_support::a_record;
using testing_support::dns_reply;
using testing_support::DnsRecord;
using testing_support::ScriptedDatagram;
using testing_support::ScriptedQuery;
using testing_support::ScriptedResolver;
using testing_support::TestApp;

// The defaults describe an adapter that default_interface accepts, so a row spells out only the
// property that should rule it out.
platform::NetworkAdapter adapter(std::uint32_t index, std::string name, std::string description,
                                 std::uint32_t type = 6, bool up = true, bool unicast = true) {
  platform::NetworkAdapter result;
  result.if_index = index;
  result.if_type = type;
  result.up = up;
  result.has_unicast = unicast;
  result.friendly_name = std::move(name);
  result.description = std::move(description);
  return result;
}

// Takes ints so that character literals and expressions such as 0x80 | rcode can stand in a list
// without narrowing errors.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// A reply header with the given rcode and answer count, then the question of
// "a.b" (type A, class IN).
std::vector<std::uint8_t> header(int rcode, int answers) {
  // The question starts right after the 12-byte header, so the bytes 0xC0 0x0C in the records
  // below point back to "a.b". With 5 bytes of name and 4 of type and class, the first record
  // begins at offset 21.
  return bytes({0x12, 0x34, 0x81, 0x80 | rcode, 0, 1, 0, answers, 0, 0, 0, 0,
                1,    'a',  1,    'b',          0, 0, 1, 0,       1});
}

// Takes `a` by value, so the shared record constants can be used in several rows without being
// changed.
std::vector<std::uint8_t> plus(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PingParseTest, RepliesGiveTheFirstARecordOrTheReason) {
  // Owner pointer, type 5 (CNAME), class 1, a TTL of 60 and two bytes of data. The next constant
  // has type 1 and four bytes, 10.1.2.3.
  const auto cname = bytes({0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x0C});
  const auto a = bytes({0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3});
  struct Row {
    const char* name;
    std::vector<std::uint8_t> reply;
    const char* expected;  // address or error text
  };
  // The cut-off rows each stop the parser at a different size check. In the question row, a label
  // of 40 at offset 12 moves the position to 53 in a reply of 15 bytes. In the data row, the
  // record claims four bytes and two are left.
  const Row rows[] = {
      {"too short", bytes({0x12, 0x34, 0x81}), "DNS response too short"},
      {"nxdomain", header(3, 0), "DNS rcode=3"},
      {"no answers", header(0, 0), "No DNS answers"},
      {"only a cname", plus(header(0, 1), cname), "No A record found"},
      {"cname then a", plus(plus(header(0, 2), cname), a), "10.1.2.3"},
      {"a record", plus(header(0, 1), a), "10.1.2.3"},
      {"answer count beyond the records", plus(header(0, 5), a), "10.1.2.3"},
      {"record data past the end",
       plus(header(0, 1), bytes({0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1})),
       "No A record found"},
      {"fixed part cut short", plus(header(0, 1), bytes({0xC0, 0x0C, 0, 1, 0})),
       "No A record found"},
      {"question name runs off the end",
       bytes({0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 40, 'a', 'b'}), "No A record found"},
      {"pointer cut in half", plus(header(0, 1), bytes({0xC0})), "No A record found"},
      {"owner label runs off the end", plus(header(0, 1), bytes({50, 'x', 'y'})),
       "No A record found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::string> parsed = server::ping::parse_dns_a_response(row.reply);
    // One comparison serves both outcomes, so a row expecting an error also fails if an address
    // comes back.
    EXPECT_EQ(parsed ? *parsed : parsed.error().message, row.expected);
  }
}

TEST(PingQueryTest, BuildsAStandardQueryAndRefusesNamesDnsCannotCarry) {
  // The final dot must leave no trace in the bytes, and the id 0xBEEF must appear with its high
  // byte first.
  Result<std::vector<std::uint8_t>> query = server::ping::build_dns_a_query("example.com.", 0xBEEF);
  ASSERT_TRUE(query) << query.error().message;
  const auto expected = plus(bytes({0xBE, 0xEF, 1,   0,   0,   1,   0,   0, 0,   0,   0,   0, 7,
                                    'e',  'x',  'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0}),
                             bytes({0, 1, 0, 1}));
  EXPECT_EQ(*query, expected);

  // 63 is the longest label allowed; the table below starts with 64, the first one refused.
  const std::string label63(63, 'a');
  EXPECT_TRUE(server::ping::build_dns_a_query(label63 + ".com", 1));
  struct Row {
    const char* name;
    std::string host;
    const char* message_part;
  };
  // In the last row each label is within its limit, but the encoded name takes 4 x 64 + 4 + 1 =
  // 261 octets.
  const Row rows[] = {
      {"label of 64 bytes", std::string(64, 'a') + ".com", "label longer than 63 bytes"},
      {"empty label", "a..com", "empty label"},
      {"empty name", "", "empty"},
      {"name over 255 bytes", label63 + "." + label63 + "." + label63 + "." + label63 + ".com",
       "longer than 255 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::vector<std::uint8_t>> refused = server::ping::build_dns_a_query(row.host, 1);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(row.message_part), std::string::npos)
        << refused.error().message;
    // The prefix would mark a failure that lets tcp_ping fall back; a name that cannot be encoded
    // has to be final.
    EXPECT_FALSE(refused.error().message.starts_with("setup:"));
  }
}

TEST(PingTimingTest, RoundsLatencyHalfUpAndBoundsTheWaitPerQuery) {
  using std::chrono::microseconds;
  // Zero and 300 us would round to 0 and are lifted to 1. 1499 and 1500 us lie on either side of
  // the rounding step, and 41,600 us gives 42,100 / 1000 = 42.
  EXPECT_EQ(server::ping::latency_ms(microseconds(0)), 1u);
  EXPECT_EQ(server::ping::latency_ms(microseconds(300)), 1u);
  EXPECT_EQ(server::ping::latency_ms(microseconds(1499)), 1u);
  EXPECT_EQ(server::ping::latency_ms(microseconds(1500)), 2u);
  EXPECT_EQ(server::ping::latency_ms(microseconds(41'600)), 42u);
  // 600 lies below the lower bound and counts as 800; 5000 and 10000 lie above the upper one and
  // both count as 3000.
  EXPECT_EQ(server::ping::wait_per_query(600).count(), 200);
  EXPECT_EQ(server::ping::wait_per_query(2000).count(), 500);
  EXPECT_EQ(server::ping::wait_per_query(5000).count(), 750);
  EXPECT_EQ(server::ping::wait_per_query(10000).count(), 750);
}

TEST(PingInterfaceTest, ChoosesTheFirstPhysicalAdapter) {
  struct Row {
    const char* name;
    std::vector<platform::NetworkAdapter> adapters;
    const char* expected;
  };
  // In the first row adapters 2 and 6 fail by type, and 3, 4 and 5 by a word in a name or
  // description. Adapter 8 would qualify too, so "7" also shows that the order of the list
  // decides. In the second row each adapter before 9 lacks exactly one requirement.
  const Row rows[] = {
      {"skips tunnels, loopback and virtual words in any case",
       {adapter(2, "Loopback", "", 24), adapter(3, "tessal-tun", "x"),
        adapter(4, "vEthernet", "Hyper-V Virtual Ethernet Adapter"),
        adapter(5, "wg0", "WireGuard Tunnel"), adapter(6, "x", "y", 131),
        adapter(7, "Ethernet", "Intel(R) Ethernet"), adapter(8, "Wi-Fi", "Wireless", 71)},
       "7"},
      {"skips adapters down, without address or index",
       {adapter(3, "eth0", "", 6, false), adapter(4, "eth1", "", 6, true, false),
        adapter(0, "eth2", ""), adapter(9, "eth3", "")},
       "9"},
      {"none qualifies",
       {adapter(2, "lo", "", 24), adapter(3, "tessal-tun", "")},
       "No physical interface found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::FakeNetworkAdapters adapters;
    adapters.adapters = row.adapters;
    Result<std::string> chosen = server::ping::default_interface(adapters);
    EXPECT_EQ(chosen ? *chosen : chosen.error().message, row.expected);
  }
}

// Gives each test an application whose only adapter is acceptable and has index 7, so the direct
// path is tried first. GoogleTest builds a new fixture for each test, so recorded bindings and
// lookups start empty.
class PingProbeTest : public ::testing::Test {
 protected:
  PingProbeTest() {
    app_.platform().adapters->adapters =
        std::vector<platform::NetworkAdapter>{adapter(7, "Ethernet", "Intel(R) Ethernet")};
  }

  // The context keeps a plain pointer into app_, so it must not be used after the fixture is gone.
  ProbeContext context(std::vector<std::string> resolvers) {
    return {&app_.services(), std::move(resolvers)};
  }

  // The default of 5000 ms makes each DNS query wait up to 750 ms; tests with silent resolvers
  // pass less to stay short.
  Result<std::uint64_t> ping(std::vector<std::string> resolvers, std::string host,
                             std::uint16_t port, std::uint64_t timeout_ms = 5000) {
    return app_.run(
        server::ping::tcp_ping(context(std::move(resolvers)), std::move(host), port, timeout_ms));
  }

  TestApp app_;
};

TEST_F(PingProbeTest, AnIpLiteralConnectsBoundToThePhysicalAdapterWithoutDns) {
  testing_support::LoopbackListener listener;
  // Never answers: if the probe did ask it, the query count below would show it.
  ScriptedResolver dns([](const ScriptedQuery&) { return std::vector<ScriptedDatagram>(); });
  Result<std::uint64_t> latency = ping({dns.address()}, "127.0.0.1", listener.port());
  ASSERT_TRUE(latency) << latency.error().message;
  EXPECT_GE(*latency, 1u);
  EXPECT_EQ(dns.queries(), 0u);
  // One binding, for the TCP socket alone; a DNS socket would have added a second.
  ASSERT_EQ(app_.platform().adapters->bindings.size(), 1u);
  EXPECT_EQ(app_.platform().adapters->bindings[0].if_index, 7u);
}

TEST_F(PingProbeTest, OnlyTheResolversReplyWithTheQueryIdCounts) {
  testing_support::LoopbackListener listener;
  // Before the real answer: one datagram with another id, one from a
  // stranger's socket, both naming an address that must not be taken.
  ScriptedResolver dns([](const ScriptedQuery& query) {
    std::vector<std::uint8_t> wrong_id = dns_reply(query.bytes, {a_record("127.0.0.9")});
    // Flipping the bits of the low id byte guarantees an id that differs from the query's,
    // whatever random value was drawn.
    wrong_id[1] ^= 0xFF;
    return std::vector<ScriptedDatagram>{
        {wrong_id, query.client, false},
        {dns_reply(query.bytes, {a_record("127.0.0.9")}), query.client, true},
        {dns_reply(query.bytes, {a_record("127.0.0.1")}), query.client, false}};
  });
  Result<std::string> address = app_.run(
      server::ping::resolve_dns_direct(context({dns.address()}), "server.test", "7", 5000));
  ASSERT_TRUE(address) << address.error().message;
  EXPECT_EQ(*address, "127.0.0.1");
  // A single query shows that the two false datagrams were dropped within the same wait and did
  // not cause a resend.
  EXPECT_EQ(dns.queries(), 1u);

  // This run binds two sockets, and the resolve_dns_direct call above has already bound one, hence
  // the three bindings expected below.
  Result<std::uint64_t> latency = ping({dns.address()}, "server.test", listener.port());
  ASSERT_TRUE(latency) << latency.error().message;
  // The DNS socket and the TCP socket, both bound to the adapter.
  EXPECT_EQ(app_.platform().adapters->bindings.size(), 3u);
}

TEST_F(PingProbeTest, AResolverRefusingTheNameIsFinalAfterFourQueries) {
  testing_support::LoopbackListener listener;
  // Answers with rcode 3 and no records, a matching reply that carries no address.
  ScriptedResolver first([](const ScriptedQuery& query) {
    return std::vector<ScriptedDatagram>{{dns_reply(query.bytes, {}, 3), query.client}};
  });
  ScriptedResolver second([](const ScriptedQuery& query) {
    return std::vector<ScriptedDatagram>{{dns_reply(query.bytes, {}, 3), query.client}};
  });
  // The loopback network would resolve the name: the fallback must not run.
  app_.network().map("server.test", {"127.0.0.1"});
  Result<std::uint64_t> latency =
      ping({first.address(), second.address()}, "server.test", listener.port());
  ASSERT_FALSE(latency);
  // The text has no "setup:" prefix because replies were seen, which makes the failure final.
  EXPECT_EQ(latency.error().message, "DNS rcode=3");
  // Two resolvers in two passes: an error reply does not stop the remaining queries.
  EXPECT_EQ(first.queries() + second.queries(), 4u);
  EXPECT_TRUE(app_.network().lookups().empty());
}

TEST_F(PingProbeTest, SilentResolversFallBackToTheSystemPath) {
  testing_support::LoopbackListener listener;
  ScriptedResolver silent([](const ScriptedQuery&) { return std::vector<ScriptedDatagram>(); });
  app_.network().map("server.test", {"127.0.0.1"});
  // 600 ms gives 200 ms for each query, so one silent resolver costs about 400 ms over the two
  // passes.
  Result<std::string> direct = app_.run(
      server::ping::resolve_dns_direct(context({silent.address()}), "server.test", "7", 600));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "setup: DNS query timed out");
  EXPECT_EQ(silent.queries(), 2u);

  // The same silence inside tcp_ping yields a Setup error, and the mapped name then lets the
  // system path succeed.
  Result<std::uint64_t> latency = ping({silent.address()}, "server.test", listener.port(), 600);
  ASSERT_TRUE(latency) << latency.error().message;
  // Exactly one lookup: the direct path asked the system's resolver nothing, and the fallback
  // asked it once.
  EXPECT_EQ(app_.network().lookups(), std::vector<std::string>{"server.test"});
}

TEST_F(PingProbeTest, FailuresOfTheDirectPathAreFinalOrFallBackAsTheyShould) {
  testing_support::LoopbackListener listener;
  const std::uint16_t closed = testing_support::closed_loopback_port();
  struct Row {
    const char* name;
    std::vector<platform::NetworkAdapter> adapters;
    std::string bind_failure;
    std::uint16_t port;
    const char* message_part;  // empty: a latency
    std::size_t bindings;
  };
  // The fake adapters record a refused binding as well, so the third row expects 1: the direct
  // attempt. The unbound connect that follows adds none, which is also why the rows without a
  // physical adapter expect 0.
  const Row rows[] = {
      {"a closed port is final",
       {adapter(7, "Ethernet", "")},
       "",
       closed,
       "Connection failed: ",
       1},
      {"no physical adapter: unbound connect",
       {adapter(3, "tessal-tun", "")},
       "",
       listener.port(),
       "",
       0},
      {"binding refused: unbound connect",
       {adapter(7, "Ethernet", "")},
       "denied",
       listener.port(),
       "",
       1},
      {"no physical adapter, closed port", {}, "", closed, "Connection failed: ", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new application for each row keeps bindings from adding up across rows.
    TestApp app;
    app.platform().adapters->adapters = row.adapters;
    app.platform().adapters->bind_failure = row.bind_failure;
    // An empty resolver list is enough because the host is an IP literal, which is answered before
    // the list is looked at.
    Result<std::uint64_t> latency =
        app.run(server::ping::tcp_ping({&app.services(), {}}, "127.0.0.1", row.port, 5000));
    // An empty expected text stands for success; without this branch, starts_with("") would accept
    // any error.
    if (row.message_part[0] == '\0') {
      EXPECT_TRUE(latency) << latency.error().message;
    } else {
      ASSERT_FALSE(latency);
      EXPECT_TRUE(latency.error().message.starts_with(row.message_part)) << latency.error().message;
    }
    EXPECT_EQ(app.platform().adapters->bindings.size(), row.bindings);
  }
}

}  // namespace
