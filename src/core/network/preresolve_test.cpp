// Pre-resolution of server host names through the services' resolver: the
// loopback test network's table, on a manual clock or on real time.

#include "core/network/preresolve.h"

#include <future>
#include <regex>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/dns_server.h"
#include "testing/manual_clock.h"
#include "testing/test_app.h"
#include "testing/wine.h"

namespace core::preresolve {
namespace {

using namespace std::chrono_literals;
using server::Server;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing_support::ManualClock;
using testing_support::TestApp;

Server with_address(std::string id, std::string address, std::optional<std::string> sni = {},
                    std::uint16_t port = 443) {
  Server server;
  server.id = std::move(id);
  server.name = server.id;
  server.address = std::move(address);
  server.port = port;
  server.protocol = "vless";
  server.sni = std::move(sni);
  return server;
}

std::vector<std::string> warnings(const base::log::CaptureSink& sink) {
  return sink.messages(base::log::Level::Warn);
}

// std::regex rather than gtest's matcher, whose Windows build knows no
// bracket expressions.
bool matches(const std::string& text, const char* pattern) {
  return std::regex_match(text, std::regex(pattern));
}

void preresolve(TestApp& app, std::vector<Server>& servers) {
  app.run(preresolve_server_addresses(app.services(), servers));
}

// Throws from resolve() for one host, as a resolver out of memory would, and
// hands every other lookup to `inner`.
class ThrowingResolver final : public platform::Resolver {
 public:
  ThrowingResolver(std::shared_ptr<platform::Resolver> inner, std::string host)
      : inner_(std::move(inner)), host_(std::move(host)) {}
  void resolve(std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
               platform::LookupCallback done) override {
    if (host == host_) throw std::runtime_error("boom");
    inner_->resolve(std::move(host), port, deadline, std::move(done));
  }

 private:
  std::shared_ptr<platform::Resolver> inner_;
  std::string host_;
};

TEST(PreresolveTest, IpLiteralsNeedNoLookup) {
  TestApp app;
  std::vector<Server> servers = {with_address("a", "192.0.2.1"), with_address("b", "::1"),
                                 with_address("c", "[2001:db8::1]", "c.example")};
  base::log::CaptureSink sink;
  preresolve(app, servers);
  EXPECT_THAT(app.network().lookups(), IsEmpty());
  EXPECT_THAT(sink.records(), IsEmpty());
  EXPECT_EQ(servers[0].address, "192.0.2.1");
  EXPECT_EQ(servers[1].address, "::1");
  EXPECT_FALSE(servers[1].sni.has_value());
  EXPECT_EQ(servers[2].address, "2001:db8::1");
  EXPECT_EQ(servers[2].sni, "c.example");
}

TEST(PreresolveTest, TakesTheFirstIPv4AddressAndMovesTheHostIntoSni) {
  TestApp app;
  app.network().map("mixed.example", {"2001:db8::7", "198.51.100.1", "198.51.100.2"});
  app.network().map("v6.example", {"2001:DB8:0:0::9", "2001:db8::10"});
  app.network().map("same.example", {"203.0.113.5"});
  std::vector<Server> servers = {
      with_address("a", "mixed.example", std::nullopt, 8443),
      with_address("b", "v6.example", ""),
      with_address("c", "same.example", "front.example"),
      with_address("d", "same.example"),
      with_address("e", "192.0.2.9"),
  };
  base::log::CaptureSink sink;
  preresolve(app, servers);
  EXPECT_THAT(warnings(sink), IsEmpty());
  struct Expected {
    const char* address;
    std::optional<std::string> sni;
  };
  const Expected expected[] = {{"198.51.100.1", "mixed.example"},
                               {"2001:db8::9", "v6.example"},
                               {"203.0.113.5", "front.example"},
                               {"203.0.113.5", "same.example"},
                               {"192.0.2.9", std::nullopt}};
  for (std::size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(servers[i].id);
    EXPECT_EQ(servers[i].address, expected[i].address);
    EXPECT_EQ(servers[i].sni, expected[i].sni);
  }
  // One lookup per server with a name, the same name twice included.
  EXPECT_THAT(app.network().lookups(),
              UnorderedElementsAre("mixed.example", "v6.example", "same.example", "same.example"));
}

TEST(PreresolveTest, FailedLookupsKeepTheHostNameWithAWarning) {
  TestApp probe;
  TestApp app({.resolver = std::make_shared<ThrowingResolver>(probe.network().resolver(),
                                                              "raise.example")});
  probe.network().map("empty.example", {});
  probe.network().map("junk.example", {"not-an-address"});
  probe.network().map("", {"192.0.2.200"});
  std::vector<Server> servers = {
      with_address("a", "error.example"), with_address("b", "empty.example"),
      with_address("c", "junk.example"), with_address("d", "raise.example"), with_address("e", "")};
  const std::vector<Server> before = servers;
  base::log::CaptureSink sink;
  preresolve(app, servers);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(servers[i], before[i]);
  // An empty address names no host: the generator leaves it out.
  EXPECT_EQ(servers[4], before[4]);
  const auto lines = warnings(sink);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(matches(lines[0],
                      "\\[preresolve\\] error\\.example FAILED \\([0-9]+ms\\): "
                      "resolver error: no such host in the test network\\. Leaving "
                      "hostname in outbound\\."))
      << lines[0];
  EXPECT_TRUE(matches(lines[1],
                      "\\[preresolve\\] empty\\.example FAILED \\([0-9]+ms\\): "
                      "NXDOMAIN / no A/AAAA records\\. Leaving hostname in "
                      "outbound\\."))
      << lines[1];
  EXPECT_TRUE(matches(lines[2], ".*junk\\.example FAILED .*NXDOMAIN.*")) << lines[2];
  EXPECT_EQ(lines[3], "[preresolve] join error: boom");
}

// The resolver and the TLS handshake see an international name's ASCII
// form, whichever form the record holds; an address no dialer could use is
// never looked up.
TEST(PreresolveTest, LooksUpInternationalNamesInTheirAsciiForm) {
  TestApp app;
  app.network().map("xn--e1afmkfd.xn--p1ai", {"127.0.0.1"});
  std::vector<Server> servers = {
      with_address("percent", "%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84"),
      with_address("unicode", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",
                   "kept.example"),
      with_address("spaced", "edge example.net")};
  const Server spaced = servers[2];
  preresolve(app, servers);
  EXPECT_EQ(servers[0].address, "127.0.0.1");
  EXPECT_EQ(servers[0].sni, "xn--e1afmkfd.xn--p1ai");
  EXPECT_EQ(servers[1].address, "127.0.0.1");
  EXPECT_EQ(servers[1].sni, "kept.example");
  EXPECT_EQ(servers[2], spaced);
  EXPECT_THAT(app.network().lookups(),
              UnorderedElementsAre("xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"));
}

// The three-second bound on a manual clock: lookups that never answer end
// exactly at it, each on its own.
TEST(PreresolveTest, NeverAnsweringLookupsEndAtThreeSeconds) {
  auto clock = std::make_shared<ManualClock>();
  TestApp app({.clock = clock});
  app.network().delay("hang.example", 1h);
  app.network().delay("hang2.example", 1h);
  std::vector<Server> servers = {with_address("a", "hang.example"),
                                 with_address("b", "hang2.example", "keep.example")};
  base::log::CaptureSink sink;
  auto done =
      asio::co_spawn(app.runtime().executor(), preresolve_server_addresses(app.services(), servers),
                     asio::use_future);
  ASSERT_TRUE(clock->await_sleepers(2));
  clock->advance(2999ms);
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  clock->advance(1ms);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();

  EXPECT_EQ(servers[0].address, "hang.example");
  EXPECT_FALSE(servers[0].sni.has_value());
  EXPECT_EQ(servers[1].address, "hang2.example");
  EXPECT_EQ(servers[1].sni, "keep.example");
  EXPECT_THAT(warnings(sink),
              UnorderedElementsAre("[preresolve] hang.example FAILED (3000ms): timeout after 3s. "
                                   "Leaving hostname in outbound.",
                                   "[preresolve] hang2.example FAILED (3000ms): timeout after 3s. "
                                   "Leaving hostname in outbound."));
}

std::vector<Server> numbered_servers(int count, const std::string& suffix) {
  std::vector<Server> servers;
  for (int i = 0; i < count; ++i) {
    servers.push_back(with_address(std::to_string(i), "host" + std::to_string(i) + suffix));
  }
  return servers;
}

constexpr const char* WINE_TOO_SLOW =
    "wine's sockets are too slow for 1,000 real lookups within one bound beside other tests; "
    "the Linux tree runs this";

// A test application whose resolver is c-ares asking `server` only.
std::unique_ptr<TestApp> app_over(const testing_support::DnsServer& server) {
  auto resolver = platform::make_system_resolver(
      {.name_servers = {server.address()}, .read_hosts_file = false});
  EXPECT_TRUE(resolver) << resolver.error().message;
  return std::make_unique<TestApp>(TestApp::Options{.resolver = *resolver});
}

// Real lookups on a loopback name server, real time: 16 names that never
// answer hold back none of 984 instant ones. Each hanging name ends at its
// bound: the runtime's (the usual wording) or, when a busy machine runs that
// timer late, the resolver's own deadline just past it; either way no sooner.
TEST(PreresolveTest, HangingNamesHoldBackNoOther) {
  if (testing_support::running_under_wine()) GTEST_SKIP() << WINE_TOO_SLOW;
  testing_support::DnsServer dns;
  std::vector<Server> servers = numbered_servers(1000, ".test");
  for (int i = 0; i < 1000; ++i) {
    const bool hangs = i % 63 == 0 && i / 63 < 16;
    dns.set("host" + std::to_string(i) + ".test",
            {.v4 = {"192.0.2." + std::to_string(i % 250 + 1)}, .never = hangs});
  }
  auto app = app_over(dns);
  base::log::CaptureSink sink;
  preresolve(*app, servers);
  int resolved = 0;
  for (const Server& server : servers) resolved += server.sni.has_value() ? 1 : 0;
  EXPECT_EQ(resolved, 984);
  const auto lines = warnings(sink);
  ASSERT_EQ(lines.size(), 16u);
  const std::regex timed_out(std::string(".* FAILED \\(([0-9]+)ms\\): (timeout after 3s|resolver "
                                         "error: ") +
                             platform::LOOKUP_TIMED_OUT + ")\\. .*");
  for (const std::string& line : lines) {
    std::smatch found;
    ASSERT_TRUE(std::regex_match(line, found, timed_out)) << line;
    EXPECT_GE(std::stoll(found[1].str()), 3000) << line;
  }
}

// Real lookups, real time: 1,000 names answering after 100 ms each all
// resolve, none reaching its bound (one after another they would take 100 s).
TEST(PreresolveTest, AThousandSlowLookupsAllResolve) {
  if (testing_support::running_under_wine()) GTEST_SKIP() << WINE_TOO_SLOW;
  testing_support::DnsServer dns;
  std::vector<Server> servers = numbered_servers(1000, ".test");
  for (int i = 0; i < 1000; ++i) {
    dns.set("host" + std::to_string(i) + ".test",
            {.v4 = {"198.51.100.7"}, .v6 = {"2001:db8::7"}, .delay = 100ms});
  }
  auto app = app_over(dns);
  base::log::CaptureSink sink;
  preresolve(*app, servers);
  EXPECT_THAT(warnings(sink), IsEmpty());
  for (const Server& server : servers) ASSERT_EQ(server.address, "198.51.100.7");
  EXPECT_EQ(servers.back().sni, "host999.test");
}

}  // namespace
}  // namespace core::preresolve
