/*
 * Pins what the config generator produces by comparing whole JSON fragments, warnings and error
 * messages with exact text. The tests climb from single pieces (an outbound, the route, the DNS
 * and inbound parts) to complete documents, then to redaction, and last to golden files read from
 * the test data directory. Hand-written servers and rules go through the generator, while a log
 * sink created beforehand collects the warnings it gives. Tables of refused values, edge servers
 * and address ranges come from the matrix shared with the real-engine tests, so one row there
 * serves both suites. Complete documents also pass through the structural check, which needs no
 * engine.
 */
#include "core/engine/config_gen.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
#include "core/engine/config_gen_matrix.h"
#include "core/engine/engine_rules.h"
#include "core/engine/sidecar.h"
#include "server/manager.h"
#include "testing/singbox_schema.h"

namespace core::config_gen {
namespace {

using routing::ConditionType;
using routing::RoutingMode;
using routing::RoutingRule;
using routing::RuleAction;
using server::Server;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Credentials, TLS and transport stay unset, so build_outbound fails on the result for the
// protocols that need a credential until the test fills it in; hysteria2 builds as it is. The name
// derives from the id ("z" gives "Server z"), and the warnings quote it.
Server make_server(std::string id, std::string protocol, std::string address = "192.0.2.1",
                   std::uint16_t port = 443) {
  Server server;
  server.id = std::move(id);
  server.name = "Server " + server.id;
  server.address = std::move(address);
  server.port = port;
  server.protocol = std::move(protocol);
  server.status = "available";
  server.added_at = "2026-01-01T00:00:00+00:00";
  return server;
}

// The smallest server that builds without a warning: both credentials Shadowsocks needs and
// nothing else. Tests put it beside a bad server as the one that must survive.
Server ss(std::string id) {
  Server server = make_server(std::move(id), "ss");
  server.method = "aes-128-gcm";
  server.password = "pw";
  return server;
}

// Expected literals are compared as text, so they must list object keys in alphabetical order and
// hold no blanks; the same content with keys in another order would fail.
std::string compact(const Value& value) { return base::json::to_compact(value); }

// Returns the warnings in the order they were logged, which the ElementsAre checks rely on. The
// sink has to exist before the call under test.
std::vector<std::string> warnings(const base::log::CaptureSink& sink) {
  return sink.messages(base::log::Level::Warn);
}

// Keeps the controller values of other tests out of this one's documents.
class ConfigGenTest : public ::testing::Test {
 protected:
  // `bad` (id "x") beside a good server: left out of the selector with the
  // warning naming it and `message`; chosen, generation fails with `message`.
  void expect_left_out(const Server& bad, const std::string& message) {
    // Created before generation so that it holds this document's warnings. The helper compares the
    // complete list, so a second warning from the good server, the DNS values or the rules would
    // fail it too.
    base::log::CaptureSink sink;
    auto document = generate({ss("a"), bad}, "a");
    ASSERT_TRUE(document) << document.error().message;
    // Element 0 is the selector; its own "outbounds" lists the tags of the servers it can switch
    // between.
    EXPECT_EQ(compact((*document)["outbounds"][0]["outbounds"]), R"(["a"])");
    // One selector, one outbound for server "a", and two the generator adds itself. Each further
    // server kept adds one, so two kept servers give 5.
    EXPECT_EQ((*document)["outbounds"].size(), 4u);
    // The id is written into the expected text as "(x)", so callers must give the bad server the
    // id "x". Its name may be anything.
    EXPECT_THAT(warnings(sink), ElementsAre("[config_gen] leaving server '" + bad.name +
                                            "' (x) out of the selector: " + message));
    EXPECT_THAT(testing_support::check_singbox_config(*document), IsEmpty());

    // The same list with the bad server chosen: generation has to fail instead of quietly giving a
    // document that defaults to "a". The error is the bare message, without the prefix the warning
    // puts before it.
    auto chosen = generate({ss("a"), bad}, "x");
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().message, message);
  }

  // The default DNS values are valid IP literals and the default mode ignores rules, so a plain
  // call adds no warnings of its own. That is what lets callers compare the complete warning list.
  Result<Value> generate(const std::vector<Server>& servers, const std::string& selected,
                         RoutingMode mode = RoutingMode::Global,
                         const std::vector<RoutingRule>& rules = {}, std::uint16_t port = 1080,
                         const std::string& dns_remote = "1.1.1.1",
                         const std::string& dns_direct = "77.88.8.8") {
    // Options not named here keep their own defaults. Designated initializers must follow the
    // order in which the options type declares its members, so a new one has to be put at its
    // declared place.
    return generate_selector_config(servers, selected,
                                    {.socks_port = port,
                                     .mode = mode,
                                     .rules = rules,
                                     .dns_remote = dns_remote,
                                     .dns_direct = dns_direct});
  }
};

// ---------------------------------------------------------------------------
// Outbounds

TEST(BuildOutboundTest, BuildsEachProtocolsFields) {
  // The expected text is the complete outbound, so a field that should have been left out fails a
  // row just as a missing one does.
  struct Row {
    const char* name;
    Server server;
    const char* expected;
  };
  std::vector<Row> rows;
  // Takes the server by value, so each block below can go on changing the same `s` for its next
  // row without touching the rows already added.
  auto add = [&](const char* name, Server server, const char* expected) {
    rows.push_back({name, std::move(server), expected});
  };
  {
    Server s = make_server("a", "ss");
    // Set but empty is different from unset: an empty method and password are written as "", while
    // an unset method makes build_outbound fail, as the missing-credential test shows.
    s.method = "";
    s.password = "";
    add("ss with empty credentials keeps them", s,
        R"({"method":"","password":"","server":"192.0.2.1","server_port":443,"tag":"proxy-out","type":"shadowsocks"})");
  }
  {
    Server s = make_server("a", "vmess");
    s.uuid = "u";
    // The field is optional, so 0 is a value and gets written. It takes the reset() below to make
    // "alter_id" disappear from the outbound. An empty security, in contrast, is treated as none.
    s.alter_id = 0;
    s.vmess_security = "";
    add("vmess alter_id 0 is written, empty security is not", s,
        R"({"alter_id":0,"server":"192.0.2.1","server_port":443,"tag":"proxy-out","type":"vmess","uuid":"u"})");
    s.alter_id.reset();
    s.vmess_security = "auto";
    add("vmess without alter_id", s,
        R"({"security":"auto","server":"192.0.2.1","server_port":443,"tag":"proxy-out","type":"vmess","uuid":"u"})");
  }
  {
    Server s = make_server("a", "vless", "example.net");
    s.uuid = "u";
    s.tls = true;
    // For VLESS an empty SNI is kept as an empty server_name, while an empty fingerprint falls
    // back to "chrome". The next row resets the SNI, and then the address takes its place.
    s.sni = "";
    s.fingerprint = "";
    s.flow = "xtls-rprx-vision";
    s.transport_type = "ws";
    s.ws_path = "/p";
    add("empty sni stays empty, empty fingerprint is chrome", s,
        R"({"flow":"xtls-rprx-vision","server":"example.net","server_port":443,"tag":"proxy-out",)"
        R"("tls":{"enabled":true,"server_name":"","utls":{"enabled":true,"fingerprint":"chrome"}},)"
        R"("transport":{"path":"/p","type":"ws"},"type":"vless","uuid":"u"})");
    s.sni.reset();
    s.fingerprint = "firefox";
    // The presence of the key switches REALITY on, not its content: with an empty key the object
    // is still written with enabled and short_id, just without public_key.
    s.reality_public_key = "";
    s.reality_short_id = "ab";
    // The WebSocket path from the previous row is still set here, which shows that the transport
    // type alone decides whether a transport object is written.
    s.transport_type = "";
    add("absent sni is the address; empty REALITY key; an empty transport is none", s,
        R"({"flow":"xtls-rprx-vision","server":"example.net","server_port":443,"tag":"proxy-out",)"
        R"("tls":{"enabled":true,"reality":{"enabled":true,"short_id":"ab"},"server_name":"example.net",)"
        R"("utls":{"enabled":true,"fingerprint":"firefox"}},"type":"vless","uuid":"u"})");
    // The short id "ab" remains from the row before. Without a key it must not bring up a REALITY
    // object by itself.
    s.reality_public_key.reset();
    s.transport_type = "grpc";
    s.grpc_service_name = "svc";
    add("short id without a key gives no REALITY", s,
        R"({"flow":"xtls-rprx-vision","server":"example.net","server_port":443,"tag":"proxy-out",)"
        R"("tls":{"enabled":true,"server_name":"example.net","utls":{"enabled":true,"fingerprint":"firefox"}},)"
        R"("transport":{"service_name":"svc","type":"grpc"},"type":"vless","uuid":"u"})");
    // An explicit false outranks the REALITY key set on the next line. "tcp" likewise means no
    // transport object, even though a gRPC service name and a WebSocket path are still set.
    s.tls = false;
    s.reality_public_key = "key";
    s.transport_type = "tcp";
    add("tls false gives no tls even with REALITY", s,
        R"({"flow":"xtls-rprx-vision","server":"example.net","server_port":443,"tag":"proxy-out","type":"vless","uuid":"u"})");
  }
  {
    Server s = make_server("a", "vmess");
    s.uuid = "u";
    s.transport_type = "ws";
    // The "ed" query pair is a client convention, not part of the path to request: 2048 moves to
    // max_early_data, the header name is added, and the path shrinks to "/ws".
    s.ws_path = "/ws?ed=2048";
    add("ws early data leaves the path for the header", s,
        R"({"server":"192.0.2.1","server_port":443,"tag":"proxy-out","transport":)"
        R"({"early_data_header_name":"Sec-WebSocket-Protocol","max_early_data":2048,"path":"/ws",)"
        R"("type":"ws"},"type":"vmess","uuid":"u"})");
    // The query is split at "&", the ed pair and the empty pair are dropped, and the others are
    // joined again in order: a=1, ed=2048, empty, b becomes "?a=1&b".
    s.ws_path = "/ws?a=1&ed=2048&&b";
    add("ws early data among other query pairs", s,
        R"({"server":"192.0.2.1","server_port":443,"tag":"proxy-out","transport":)"
        R"({"early_data_header_name":"Sec-WebSocket-Protocol","max_early_data":2048,)"
        R"("path":"/ws?a=1&b","type":"ws"},"type":"vmess","uuid":"u"})");
    // The pair leaves the path even though 0 asks for no early data; neither max_early_data nor
    // the header name is written.
    s.ws_path = "/ws?ed=0";
    add("ws early data of 0 is none", s,
        R"({"server":"192.0.2.1","server_port":443,"tag":"proxy-out","transport":)"
        R"({"path":"/ws","type":"ws"},"type":"vmess","uuid":"u"})");
    // Nothing is left once the pair is taken out, so the path key itself is omitted instead of
    // being written as "".
    s.ws_path = "?ed=2048";
    add("ws path that was only early data", s,
        R"({"server":"192.0.2.1","server_port":443,"tag":"proxy-out","transport":)"
        R"({"early_data_header_name":"Sec-WebSocket-Protocol","max_early_data":2048,"type":"ws"},)"
        R"("type":"vmess","uuid":"u"})");
    // Three near misses that must survive as given: "abc" is not a number, "red" merely ends in
    // "ed", so names are compared whole, and 99999999999 is above 4294967295, the largest 32-bit
    // value.
    s.ws_path = "/ws?ed=abc&red=1&ed=99999999999";
    add("ws ed that is not a 32-bit number stays in the path", s,
        R"({"server":"192.0.2.1","server_port":443,"tag":"proxy-out","transport":)"
        R"({"path":"/ws?ed=abc&red=1&ed=99999999999","type":"ws"},"type":"vmess","uuid":"u"})");
  }
  {
    // Brackets belong to the URL form of an address. They are removed both from "server" and from
    // the server_name that falls back to the address.
    Server s = make_server("a", "vless", "[2001:db8::1]");
    s.uuid = "u";
    s.tls = true;
    add("bracketed IPv6 address is written bare", s,
        R"({"server":"2001:db8::1","server_port":443,"tag":"proxy-out",)"
        R"("tls":{"enabled":true,"server_name":"2001:db8::1","utls":{"enabled":true,"fingerprint":"chrome"}},)"
        R"("type":"vless","uuid":"u"})");
  }
  {
    Server s = make_server("a", "trojan");
    // The tls flag is left unset on purpose. Trojan reads unset as on, and only the explicit false
    // further down turns TLS off. A ws_host without a path gives a transport with headers and no
    // path key.
    s.password = "pw";
    s.sni = "t.example";
    s.transport_type = "ws";
    s.ws_host = "h.example";
    add("trojan without a tls flag still gets TLS", s,
        R"({"password":"pw","server":"192.0.2.1","server_port":443,"tag":"proxy-out",)"
        R"("tls":{"enabled":true,"server_name":"t.example","utls":{"enabled":true,"fingerprint":"chrome"}},)"
        R"("transport":{"headers":{"Host":"h.example"},"type":"ws"},"type":"trojan"})");
    s.tls = false;
    s.transport_type.reset();
    add("trojan with tls false has none", s,
        R"({"password":"pw","server":"192.0.2.1","server_port":443,"tag":"proxy-out","type":"trojan"})");
  }
  {
    // TUIC runs over QUIC, so tls=false, the fingerprint and the transport have no effect on the
    // result. An empty SNI is left out here, unlike for VLESS, and so is the empty password.
    Server s = make_server("a", "tuic");
    s.uuid = "u";
    s.password = "";
    s.congestion_control = "bbr";
    s.tls = false;
    s.sni = "";
    s.fingerprint = "firefox";
    s.transport_type = "grpc";
    add("tuic always has plain TLS, ignores transport", s,
        R"({"congestion_control":"bbr","server":"192.0.2.1","server_port":443,"tag":"proxy-out",)"
        R"("tls":{"enabled":true},"type":"tuic","uuid":"u"})");
  }
  {
    Server s = make_server("a", "hysteria2");
    s.obfs_password = "op";
    s.sni = "h.example";
    add("hysteria2 without obfs type has no obfs", s,
        R"({"server":"192.0.2.1","server_port":443,"tag":"proxy-out",)"
        R"("tls":{"enabled":true,"server_name":"h.example"},"type":"hysteria2"})");
    s.obfs_type = "salamander";
    s.password = "pw";
    add("hysteria2 with obfs", s,
        R"({"obfs":{"password":"op","type":"salamander"},"password":"pw","server":"192.0.2.1",)"
        R"("server_port":443,"tag":"proxy-out","tls":{"enabled":true,"server_name":"h.example"},"type":"hysteria2"})");
  }
  // The trace names the row in a failure. ASSERT_TRUE leaves the test at the first server that
  // does not build, so rows after it are not tried.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto outbound = build_outbound(row.server);
    ASSERT_TRUE(outbound) << outbound.error().message;
    EXPECT_EQ(compact(*outbound), row.expected);
  }
}

// Each server carries no credential at all, so where a protocol needs two the message shows which
// is looked for first. Protocol names match exactly and by case: "SS", "hy2" and even the engine's
// own type name "shadowsocks" are unsupported.
TEST(BuildOutboundTest, ReportsTheFirstMissingCredential) {
  struct Row {
    const char* protocol;
    const char* message;
  };
  const Row rows[] = {
      {"ss", "Shadowsocks server has no method configured"},
      {"vmess", "VMess server has no UUID configured"},
      {"vless", "VLESS server has no UUID configured"},
      {"trojan", "Trojan server has no password configured"},
      {"tuic", "TUIC server has no UUID configured"},
      {"", "Unsupported protocol: "},
      {"SS", "Unsupported protocol: SS"},
      {"shadowsocks", "Unsupported protocol: shadowsocks"},
      {"hy2", "Unsupported protocol: hy2"},
      {"Hysteria2", "Unsupported protocol: Hysteria2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.protocol);
    auto outbound = build_outbound(make_server("a", row.protocol));
    ASSERT_FALSE(outbound);
    EXPECT_EQ(outbound.error().message, row.message);
  }
  // With the method present the check moves on to the password, which shows the order: method
  // first, then password.
  Server method_only = make_server("a", "ss");
  method_only.method = "aes-128-gcm";
  EXPECT_EQ(build_outbound(method_only).error().message,
            "Shadowsocks server has no password configured");
  // Hysteria2 has no credential it insists on, so the bare server builds.
  EXPECT_TRUE(build_outbound(make_server("a", "hysteria2")));
}

// ---------------------------------------------------------------------------
// Route and DNS

TEST(BuildRouteTest, UsesRulesOnlyInRulesMode) {
  // Rule 1 mixes types and repeats ".a": values are grouped by type, in order, with the repeat
  // kept. Rule 2 is disabled and must vanish. Rule 3 has no conditions and is written as a
  // match-all. Rule 4 shows that rules after a match-all are still written, in the user's order.
  const std::vector<RoutingRule> rules = {
      {.id = "1",
       .name = "mixed",
       .enabled = true,
       .action = RuleAction::Direct,
       .conditions = {{ConditionType::DomainSuffix, ".a"},
                      {ConditionType::IpCidr, "10.0.0.0/8"},
                      {ConditionType::DomainSuffix, ".a"}}},
      {.id = "2",
       .name = "off",
       .enabled = false,
       .action = RuleAction::Proxy,
       .conditions = {{ConditionType::DomainKeyword, "k"}}},
      {.id = "3", .name = "all", .enabled = true, .action = RuleAction::Block, .conditions = {}},
      {.id = "4",
       .name = "exact",
       .enabled = true,
       .action = RuleAction::Proxy,
       .conditions = {{ConditionType::DomainExact, "x.example"},
                      {ConditionType::DomainKeyword, "k"}}},
  };
  // Outside rules mode the same list yields an empty array and no auto_detect_interface; the two
  // modes differ in "final" alone.
  EXPECT_EQ(compact(build_route(RoutingMode::Global, rules)),
            R"({"final":"proxy-out","rules":[]})");
  EXPECT_EQ(compact(build_route(RoutingMode::Direct, rules)), R"({"final":"direct","rules":[]})");
  EXPECT_EQ(compact(build_route(RoutingMode::Rules, rules)),
            R"({"auto_detect_interface":true,"final":"proxy-out","rules":[)"
            R"({"domain_suffix":[".a",".a"],"ip_cidr":["10.0.0.0/8"],"outbound":"direct"},)"
            R"({"outbound":"block"},)"
            R"({"domain":["x.example"],"domain_keyword":["k"],"outbound":"proxy-out"}]})");
  // When the sole rule is disabled, the rules array stays present but empty, and the interface
  // detection of rules mode stays on.
  EXPECT_EQ(compact(build_route(RoutingMode::Rules, {rules[1]})),
            R"({"auto_detect_interface":true,"final":"proxy-out","rules":[]})");
}

// The engine lower-cases the host and compares plainly, and refuses an empty
// domain or suffix; a rule that loses every value would match everything.
TEST(BuildRouteTest, WritesDomainsInLowerCaseAndDropsEmptyValues) {
  // Rules 3 and 4 both end without conditions but fare differently: rule 3 lost its values and is
  // dropped, since it would turn into a match-all nobody wrote, while rule 4 never had any and is
  // kept as a catch-all. Rule 2 survives on its keyword alone.
  const std::vector<RoutingRule> rules = {
      {.id = "1",
       .name = "mixed case",
       .enabled = true,
       .action = RuleAction::Direct,
       .conditions = {{ConditionType::DomainSuffix, ".Example.COM"},
                      {ConditionType::DomainExact, "WWW.Google.com"},
                      {ConditionType::DomainKeyword, "YouTube"},
                      {ConditionType::DomainSuffix, ".\u0420\u0424"},
                      {ConditionType::IpCidr, "2001:DB8::/32"}}},
      {.id = "2",
       .name = "some empty",
       .enabled = true,
       .action = RuleAction::Proxy,
       .conditions = {{ConditionType::DomainSuffix, ""},
                      {ConditionType::DomainExact, ""},
                      {ConditionType::DomainKeyword, "k"},
                      {ConditionType::IpCidr, ""}}},
      {.id = "3",
       .name = "all empty",
       .enabled = true,
       .action = RuleAction::Block,
       .conditions = {{ConditionType::DomainSuffix, ""}, {ConditionType::DomainExact, ""}}},
      {.id = "4", .name = "catch-all", .enabled = true, .action = RuleAction::Block},
  };
  base::log::CaptureSink sink;
  EXPECT_EQ(compact(build_route(RoutingMode::Rules, rules)),
            R"({"auto_detect_interface":true,"final":"proxy-out","rules":[)"
            R"({"domain":["www.google.com"],"domain_keyword":["youtube"],)"
            R"("domain_suffix":[".example.com",".)"
            "\u0420\u0424"
            R"("],"ip_cidr":["2001:DB8::/32"],)"
            R"("outbound":"direct"},)"
            R"({"domain_keyword":["k"],"outbound":"proxy-out"},)"
            R"({"outbound":"block"}]})");
  // A single warning for the four rules: values that are merely empty are dropped silently, and a
  // message comes when a whole rule goes.
  EXPECT_THAT(warnings(sink),
              ElementsAre("[config_gen] skipping rule 'all empty' (3): all its conditions are "
                          "empty, and a rule without conditions would match everything"));
}

// A host name never holds a space or a control character: such a domain
// value never matches, and a rule of only such values would match everything.
TEST(BuildRouteTest, LeavesOutDomainValuesThatCanNeverMatch) {
  // Blanks are not trimmed into something usable: " k " and the name ending in CR LF are dropped
  // whole. The first rule keeps its suffix and survives; the second loses its one value and goes
  // with it.
  const std::vector<RoutingRule> rules = {
      {.id = "1",
       .name = "spaced",
       .enabled = true,
       .action = RuleAction::Direct,
       .conditions = {{ConditionType::DomainSuffix, ".example.com"},
                      {ConditionType::DomainKeyword, " k "},
                      {ConditionType::DomainExact, "a.example\r\n"}}},
      {.id = "2",
       .name = "only bad",
       .enabled = true,
       .action = RuleAction::Block,
       .conditions = {{ConditionType::DomainSuffix, "a\tb"}}},
  };
  base::log::CaptureSink sink;
  EXPECT_EQ(compact(build_route(RoutingMode::Rules, rules)),
            R"({"auto_detect_interface":true,"final":"proxy-out","rules":[)"
            R"({"domain_suffix":[".example.com"],"outbound":"direct"}]})");
  // Two warnings for the values of rule 1, then one for the value of rule 2 and one for the rule
  // itself. The last says "empty or unusable", where a rule with nothing but empty values says
  // "empty". The value warnings do not quote the value.
  EXPECT_THAT(
      warnings(sink),
      ElementsAre("[config_gen] skipping a value of rule 'spaced' (1): a domain value with a "
                  "space or a control character never matches",
                  "[config_gen] skipping a value of rule 'spaced' (1): a domain value with a "
                  "space or a control character never matches",
                  "[config_gen] skipping a value of rule 'only bad' (2): a domain value with a "
                  "space or a control character never matches",
                  "[config_gen] skipping rule 'only bad' (2): all its conditions are empty or "
                  "unusable, and a rule without conditions would match everything"));
}

// The real-engine test runs the same table through the engine itself, so the accepted column has
// to hold for both. A new row added to the table extends both tests.
TEST(BuildRouteTest, ReadsIpRangesAsTheEngineDoes) {
  for (const matrix::IpCidrCase& row : matrix::ip_cidr_cases()) {
    EXPECT_EQ(engine_rules::is_ip_cidr(row.value), row.accepted) << "'" << row.value << "'";
  }
}

// One address the engine cannot read would stop every connect in rules mode.
TEST(BuildRouteTest, LeavesOutIpRangesTheEngineWouldRefuse) {
  // An IPv4 prefix ends at 32, so /33 is unreadable and is dropped from a rule that keeps its
  // other two values. The second rule loses one unreadable range and one empty domain, and is
  // dropped because nothing remains.
  const std::vector<RoutingRule> rules = {
      {.id = "1",
       .name = "mixed",
       .enabled = true,
       .action = RuleAction::Direct,
       .conditions = {{ConditionType::IpCidr, "10.0.0.0/33"},
                      {ConditionType::IpCidr, "10.0.0.0/8"},
                      {ConditionType::DomainSuffix, ".example.com"}}},
      {.id = "2",
       .name = "only bad",
       .enabled = true,
       .action = RuleAction::Block,
       .conditions = {{ConditionType::IpCidr, "not-an-ip"}, {ConditionType::DomainExact, ""}}},
  };
  base::log::CaptureSink sink;
  EXPECT_EQ(compact(build_route(RoutingMode::Rules, rules)),
            R"({"auto_detect_interface":true,"final":"proxy-out","rules":[)"
            R"({"domain_suffix":[".example.com"],"ip_cidr":["10.0.0.0/8"],"outbound":"direct"}]})");
  // Range warnings quote the value, unlike those for domain values. The empty domain of rule 2
  // gets no line of its own, so three warnings are expected, not four.
  EXPECT_THAT(
      warnings(sink),
      ElementsAre("[config_gen] skipping value '10.0.0.0/33' of rule 'mixed' (1): not an IP "
                  "address or CIDR range",
                  "[config_gen] skipping value 'not-an-ip' of rule 'only bad' (2): not an IP "
                  "address or CIDR range",
                  "[config_gen] skipping rule 'only bad' (2): all its conditions are empty or "
                  "unusable, and a rule without conditions would match everything"));
}

TEST(BuildDnsRouteInboundsTest, FixedRulesComeFirstAndPortsFollowTheSocksPort) {
  // A match-all block rule is the hardest case for the order: if it stood before the fixed rules,
  // DNS queries would hit the block before they could be hijacked.
  Value route = build_route(
      RoutingMode::Rules,
      {{.id = "1", .name = "n", .enabled = true, .action = RuleAction::Block, .conditions = {}}});
  DnsRouteInbounds parts = build_dns_route_inbounds(1080, route, "1.1.1.1", "77.88.8.8");
  // Sniffing has to precede hijack-dns, because it is what detects the protocol the second rule
  // matches on. The user's rules follow both.
  EXPECT_EQ(
      compact(parts.route),
      R"({"auto_detect_interface":true,"default_domain_resolver":"dns_resolver","final":"proxy-out",)"
      R"("rules":[{"action":"sniff"},{"action":"hijack-dns","protocol":"dns"},{"outbound":"block"}]})");
  // The HTTP proxy takes the port after the SOCKS one: 1080 gives 1081. This is why the highest
  // port is refused in RefusesWhatItCannotGenerate.
  EXPECT_EQ(compact(parts.inbounds),
            R"([{"listen":"127.0.0.1","listen_port":1080,"tag":"socks-in","type":"socks"},)"
            R"({"listen":"127.0.0.1","listen_port":1081,"tag":"http-in","type":"http"}])");
  // Only dns_remote carries a detour through the proxy. The resolver named by
  // default_domain_resolver must go out directly, since looking up a proxy server's own host name
  // through that proxy could not get started.
  EXPECT_EQ(
      compact(parts.dns),
      R"({"final":"dns_direct","servers":[)"
      R"({"server":"1.1.1.1","server_port":53,"tag":"dns_resolver","type":"udp"},)"
      R"({"server":"77.88.8.8","server_port":53,"tag":"dns_direct","type":"udp"},)"
      R"({"detour":"proxy-out","server":"1.1.1.1","server_port":53,"tag":"dns_remote","type":"udp"}]})");
}

TEST(BuildDnsRouteInboundsTest, UserDnsValuesFallBackWithWarnings) {
  struct Row {
    const char* name;
    const char* value;
    const char* server;  // Expected "server" of both user DNS servers.
    const char* type;
    int port;
    const char* warned;  // How the warning shows the value; null: no warning.
  };
  const Row rows[] = {
      {"IPv4 with blanks", " \t9.9.9.9 \n", "9.9.9.9", "udp", 53, nullptr},
      {"IPv4 after a no-break space", "\u00a09.9.9.9\u3000", "9.9.9.9", "udp", 53, nullptr},
      {"IPv6 loopback", "::1", "::1", "udp", 53, nullptr},
      {"IPv6 full form kept as given", "2001:DB8:0:0:0:0:0:1", "2001:DB8:0:0:0:0:0:1", "udp", 53,
       nullptr},
      {"IPv4 with port", "8.8.8.8:53", nullptr, "https", 443, "8.8.8.8:53"},
      // The engine takes each, and reads a zone as the interface to send by.
      {"bracketed IPv6", "[2001:db8::1]", "2001:db8::1", "udp", 53, nullptr},
      {"IPv6 with zone", "fe80::1%eth0", "fe80::1%eth0", "udp", 53, nullptr},
      {"bracketed IPv6 with zone", "[fe80::1%eth0]", "fe80::1%eth0", "udp", 53, nullptr},
      {"IPv4 in brackets", "[9.9.9.9]", "9.9.9.9", "udp", 53, nullptr},
      {"IPv6 with an empty zone", "fe80::1%", nullptr, "https", 443, "fe80::1%"},
      {"host name", "dns.google", nullptr, "https", 443, "dns.google"},
      {"URL", "https://1.1.1.1/dns-query", nullptr, "https", 443, "https://1.1.1.1"},
      {"DoH URL with a private path", "https://dns.example/dns-query/0123abcd?x=1#f", nullptr,
       "https", 443, "https://dns.example"},
      {"URL with user information and port", "tls://u:pw@[2001:db8::1]:853/p", nullptr, "https",
       443, "tls://[2001:db8::1]"},
      {"host name with a path", " dns.example/private-id ", nullptr, "https", 443, "dns.example"},
      {"empty", "", nullptr, "https", 443, nullptr},
      {"blank", " \u00a0 ", nullptr, "https", 443, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::log::CaptureSink sink;
    DnsRouteInbounds parts =
        build_dns_route_inbounds(1080, build_route(RoutingMode::Global, {}), row.value, row.value);
    // Positions follow the order of the servers array: 0 is dns_resolver, 1 is dns_direct, 2 is
    // dns_remote.
    const Value& direct = parts.dns["servers"][1];
    const Value& remote = parts.dns["servers"][2];
    EXPECT_EQ(direct["type"], row.type);
    EXPECT_EQ(remote["type"], row.type);
    EXPECT_EQ(direct["server_port"], row.port);
    EXPECT_EQ(direct["server"], row.server ? row.server : "1.1.1.1");
    EXPECT_EQ(remote["server"], row.server ? row.server : "8.8.8.8");
    EXPECT_EQ(remote["detour"], "proxy-out");
    EXPECT_FALSE(direct.contains("detour"));
    if (row.warned != nullptr) {
      const std::string shown = row.warned;
      // The direct value is examined before the remote one, and ElementsAre holds the warnings to
      // that order.
      EXPECT_THAT(
          warnings(sink),
          ElementsAre("[dns] ignoring user-configured dns_direct '" + shown +
                          "': not a valid IP literal. Using built-in default 1.1.1.1 instead.",
                      "[dns] ignoring user-configured dns_remote '" + shown +
                          "': not a valid IP literal. Using built-in default 8.8.8.8 instead."));
    } else {
      EXPECT_THAT(warnings(sink), IsEmpty());
    }
  }
}

// ---------------------------------------------------------------------------
// The document

TEST_F(ConfigGenTest, RefusesWhatItCannotGenerate) {
  // It has a method but no password, so it fails late, on its second credential.
  Server broken = make_server("b", "ss");
  broken.method = "aes-128-gcm";
  struct Row {
    const char* name;
    std::vector<Server> servers;
    std::string selected;
    std::uint16_t port;
    const char* message;
  };
  // The selected id is compared by case, so "B" does not find "b". A faulty selected server fails
  // the whole call even with good ones around it. "direct" is a tag the document uses itself, so a
  // server with that id would clash with it.
  const Row rows[] = {
      {"no servers", {}, "a", 1080, "No servers available for selector config"},
      {"selected id not listed",
       {ss("a"), ss("b")},
       "B",
       1080,
       "Selected server 'B' not found in server list"},
      {"selected server lacks a credential",
       {ss("a"), broken, ss("c")},
       "b",
       1080,
       "Shadowsocks server has no password configured"},
      {"selected server repeats a fixed tag",
       {ss("a"), ss("direct")},
       "direct",
       1080,
       "Server id 'direct' is already used by another outbound"},
      {"proxy port leaves no room for HTTP",
       {ss("a")},
       "a",
       65535,
       "Proxy port 65535 leaves no room for the HTTP proxy on the next port; choose a port of "
       "65534 or lower"},
      {"proxy port zero", {ss("a")}, "a", 0, "Proxy port 0 is not a usable port"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto document = generate(row.servers, row.selected, RoutingMode::Global, {}, row.port);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().message, row.message);
  }
  // The highest port that works: the HTTP proxy then gets 65535, while 65535 for SOCKS would need
  // 65536, beyond 16 bits.
  EXPECT_TRUE(generate({ss("a")}, "a", RoutingMode::Global, {}, 65534));

  // The single-server generator has no selector to leave a server out of, so a server that cannot
  // be built is an error there. It applies the same port limit.
  auto single = generate_vless_config(broken, {});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message, "Shadowsocks server has no password configured");
  single = generate_vless_config(ss("a"), {.socks_port = 65535});
  ASSERT_FALSE(single);
  EXPECT_THAT(single.error().message, HasSubstr("65535"));
}

TEST_F(ConfigGenTest, LeavesUnbuildableServersOutWithAWarning) {
  // Three different reasons in one list: a missing credential, an id already taken, and an unknown
  // protocol. The good servers stand first and last, so a generator that stopped at the first
  // problem would lose "c".
  Server broken = make_server("b", "vmess");
  broken.name = "Broken VMess";
  Server twin = ss("a");
  twin.name = "Twin";
  Server odd = make_server("z", "socks5");
  base::log::CaptureSink sink;
  auto document = generate({ss("a"), broken, twin, odd, ss("c")}, "c");
  ASSERT_TRUE(document) << document.error().message;
  // The members keep the order of the list, and "default" names the chosen server although it is
  // not the first member.
  EXPECT_EQ(compact((*document)["outbounds"][0]),
            R"({"default":"c","outbounds":["a","c"],"tag":"proxy-out","type":"selector"})");
  EXPECT_EQ((*document)["outbounds"].size(), 5u);
  // Warnings come in list order. The twin is reported by its own name, which tells it apart from
  // the first "a" that was kept.
  EXPECT_THAT(
      warnings(sink),
      ElementsAre(
          "[config_gen] leaving server 'Broken VMess' (b) out of the selector: VMess server has "
          "no UUID configured",
          "[config_gen] leaving server 'Twin' (a) out of the selector: Server id 'a' is already "
          "used by another outbound",
          "[config_gen] leaving server 'Server z' (z) out of the selector: Unsupported protocol: "
          "socks5"));
  EXPECT_THAT(testing_support::check_singbox_config(*document), IsEmpty());
}

// Servers whose values sing-box 1.12 refuses when it loads the document: one
// of them would stop every connect. And servers it loads but can never
// connect through: a transport it would drop (the server tried as plain TCP),
// an address no dialer can use. Each is left out with a warning naming the
// server and the field, and fails generation when it is the chosen one.
TEST_F(ConfigGenTest, LeavesOutServersTheEngineWouldRefuse) {
  // Both kinds go through one loop, because the generator treats them alike whatever the engine
  // would say. The real-engine tests use the two tables separately, since the engine refuses the
  // first kind and loads the second.
  std::vector<matrix::RefusedCase> rows = matrix::engine_refused_cases();
  for (matrix::RefusedCase& row : matrix::unconnectable_cases()) rows.push_back(std::move(row));
  for (const matrix::RefusedCase& row : rows) {
    SCOPED_TRACE(row.name);
    Server bad = row.server;
    bad.name = "Bad one";
    // The helper expects the id "x", so a row added to either table must use it.
    expect_left_out(bad, row.message);
    // Without a selector the same fault must stop generation with the same message.
    auto single = generate_vless_config(bad, {});
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message, row.message);
  }
}

// The engine loads both, but no connection through such a server can work:
// it stays out of the selector, so the other servers still connect.
TEST_F(ConfigGenTest, LeavesOutServersWithoutAnAddressOrPort) {
  struct Row {
    const char* name;
    Server server;
    const char* message;
  };
  // A blank address counts as empty once trimmed. These two faults do not depend on the protocol;
  // trojan merely needs few fields.
  const Row rows[] = {
      {"empty address", make_server("x", "trojan", ""), "Server address is empty"},
      {"blank address", make_server("x", "trojan", " \t"), "Server address is empty"},
      {"port 0", make_server("x", "trojan", "192.0.2.1", 0), "Server port is 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Server bad = row.server;
    bad.name = "Lost";
    // Gives the server its credential, so that the address or port is the one thing left to
    // complain about.
    bad.password = "pw";
    expect_left_out(bad, row.message);
  }
}

// A selector member named "" is one the engine cannot find at its start.
TEST_F(ConfigGenTest, LeavesOutAServerWithAnEmptyId) {
  Server nameless = ss("");
  nameless.name = "Nameless";
  base::log::CaptureSink sink;
  auto document = generate({ss("a"), nameless}, "a");
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(compact((*document)["outbounds"][0]["outbounds"]), R"(["a"])");
  EXPECT_EQ((*document)["outbounds"].size(), 4u);
  EXPECT_THAT(warnings(sink),
              ElementsAre("[config_gen] leaving server 'Nameless' () out of the selector: Server "
                          "id is empty"));
  // Selecting "" finds the server, as its id is also "", and then fails on the empty id rather
  // than with the not-found message.
  auto chosen = generate({ss("a"), nameless}, "");
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().message, "Server id is empty");
}

// The engine does no IDNA: whichever form the record holds, the outbound and
// its server name carry the name's ASCII form.
TEST(BuildOutboundTest, WritesInternationalNamesInTheirAsciiForm) {
  // The same name percent-encoded and as UTF-8 bytes; a third spelling in the loop has the first
  // label in capitals. All three must reach one ASCII form, so decoding and case folding happen
  // before the conversion.
  const std::string percent = "%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84";
  const std::string unicode = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84";
  const std::string ascii = "xn--e1afmkfd.xn--p1ai";
  for (const std::string& address :
       {percent, unicode,
        std::string("\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95\xD0\xA0.\xD1\x80\xD1\x84")}) {
    SCOPED_TRACE(address);
    for (const char* protocol : {"vless", "trojan", "tuic", "hysteria2"}) {
      SCOPED_TRACE(protocol);
      Server s = make_server("a", protocol, address);
      // Sets what any of the four protocols may ask for, so the same server builds for each.
      s.uuid = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
      s.password = "pw";
      s.tls = true;
      s.sni = address;
      auto outbound = build_outbound(s);
      ASSERT_TRUE(outbound) << outbound.error().message;
      EXPECT_EQ((*outbound)["server"], ascii);
      EXPECT_EQ((*outbound)["tls"]["server_name"], ascii);
      // Without an SNI the protocols part ways, which the branch below checks: VLESS and Trojan
      // fall back to the address, which must be converted as well, while TUIC and Hysteria2 write
      // no server_name.
      s.sni.reset();
      outbound = build_outbound(s);
      ASSERT_TRUE(outbound) << outbound.error().message;
      EXPECT_EQ((*outbound)["server"], ascii);
      if (std::string(protocol) == "vless" || std::string(protocol) == "trojan") {
        EXPECT_EQ((*outbound)["tls"]["server_name"], ascii);
      } else {
        EXPECT_FALSE((*outbound)["tls"].contains("server_name"));
      }
    }
  }
  // A name that is ASCII already is passed through with its capitals, not folded as the converted
  // ones are.
  Server ascii_server = make_server("a", "vless", "Edge.Example.net");
  ascii_server.uuid = "u";
  auto outbound = build_outbound(ascii_server);
  ASSERT_TRUE(outbound);
  EXPECT_EQ((*outbound)["server"], "Edge.Example.net");
}

// A name with no ASCII form (a label holding U+2FF0, an ideographic
// description character), as the address or as the server name.
TEST_F(ConfigGenTest, LeavesOutANameWithoutAnAsciiForm) {
  // Split in two because a hex escape takes as many hex digits as follow: "\xB0" directly before
  // "b" would be read as one longer escape.
  const std::string mixed =
      "a\xE2\xBF\xB0"
      "b.example";
  Server bad = make_server("x", "trojan", mixed);
  bad.name = "Mixed";
  bad.password = "pw";
  // Built once by itself to obtain the full message. The test pins just its beginning and then
  // requires that the selector warning and the generation error carry exactly the same text.
  auto outbound = build_outbound(bad);
  ASSERT_FALSE(outbound);
  EXPECT_THAT(outbound.error().message,
              ::testing::StartsWith("Server address has no ASCII form: "));
  expect_left_out(bad, outbound.error().message);

  // A plain IP address takes the name's place, so the address check passes and the server name is
  // the part that is refused.
  bad.address = "192.0.2.1";
  bad.sni = mixed;
  outbound = build_outbound(bad);
  ASSERT_FALSE(outbound);
  EXPECT_THAT(outbound.error().message,
              ::testing::StartsWith("TLS server name has no ASCII form: "));
  expect_left_out(bad, outbound.error().message);
}

// Share links as pasted, through to the document: kept with the address,
// transport and Host header the engine is given, or left out of the
// selector with the reason (beside a server that is kept).
TEST_F(ConfigGenTest, EachLinkFormReachesTheDocumentAsTheEngineCarriesIt) {
  // The given fields come after the defaults, so a row can replace one by repeating its key: the
  // "vmess zoned" row adds a second "add", and the later value is the one that counts.
  auto vmess = [](const std::string& fields) {
    return "vmess://" + base::base64::encode(R"({"add":"v.example","port":443,"id":"u","ps":"V",)" +
                                             fields + "}");
  };
  // Only the method and password are encoded; the host part stays readable, so rows can write
  // brackets, zones and odd characters as they would be pasted.
  auto ss_at = [](const std::string& host_port) {
    return "ss://" + base::base64::encode("aes-128-gcm:pw") + "@" + host_port + "#S";
  };
  const std::string vless = "vless://7f3e9a10-5c2b-4d6e-8a1f-2b3c4d5e6f70@";
  const std::string idn = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84";
  // Messages shared by several rows. Together they separate names with a forbidden character from
  // those made of digits and dots that are not a standard IPv4 address, such as "0", "1.2.3" or
  // "127.0.0.1.".
  const char* const CHARACTER =
      "Server address has a character other than letters, digits, '-', '_' and '.'";
  const char* const DIGITS =
      "Server address is digits and dots but not an IP address in its standard form";
  struct Row {
    const char* name;
    std::string link;
    const char* server;     // null: left out with `left_out`
    const char* transport;  // null: none
    const char* host;       // the WebSocket Host header; null: none
    const char* left_out;
  };
  // "tcp", "raw" and an empty type all mean no transport object. A Host header is converted to
  // ASCII with its port left in place. A zone written "%25eth0", as URLs escape it, ends up as
  // "%eth0".
  const Row rows[] = {
      {"vmess tcp", vmess(R"("net":"tcp")"), "v.example", nullptr, nullptr, nullptr},
      {"vmess raw", vmess(R"("net":"raw")"), "v.example", nullptr, nullptr, nullptr},
      {"vmess empty net", vmess(R"("net":"")"), "v.example", nullptr, nullptr, nullptr},
      {"vmess ws, Host in Unicode", vmess(R"("net":"ws","host":")" + idn + R"(","path":"/w")"),
       "v.example", "ws", "xn--e1afmkfd.xn--p1ai", nullptr},
      {"vmess ws, Host with a port", vmess(R"("net":"ws","host":")" + idn + R"(:8080")"),
       "v.example", "ws", "xn--e1afmkfd.xn--p1ai:8080", nullptr},
      {"vmess h2", vmess(R"("net":"h2","path":"/p","host":"h")"), nullptr, nullptr, nullptr,
       "Unsupported transport: h2"},
      {"vmess http", vmess(R"("net":"http")"), nullptr, nullptr, nullptr,
       "Unsupported transport: http"},
      {"vmess httpupgrade", vmess(R"("net":"httpupgrade")"), nullptr, nullptr, nullptr,
       "Unsupported transport: httpupgrade"},
      {"vmess kcp", vmess(R"("net":"kcp")"), nullptr, nullptr, nullptr,
       "Unsupported transport: kcp"},
      {"vmess quic", vmess(R"("net":"quic")"), nullptr, nullptr, nullptr,
       "Unsupported transport: quic"},
      {"vmess xhttp", vmess(R"("net":"xhttp")"), nullptr, nullptr, nullptr,
       "Unsupported transport: xhttp"},
      {"vmess zoned", vmess(R"("add":"fe80::1%eth0")"), "fe80::1%eth0", nullptr, nullptr, nullptr},
      {"vmess 0", vmess(R"("add":"0")"), nullptr, nullptr, nullptr, DIGITS},
      {"vmess wildcard", vmess(R"("add":"*.example.com")"), nullptr, nullptr, nullptr, CHARACTER},
      {"vless raw", vless + "l.example:443?type=raw&security=tls", "l.example", nullptr, nullptr,
       nullptr},
      {"vless tcp", vless + "l.example:443?type=tcp", "l.example", nullptr, nullptr, nullptr},
      {"vless ws, Host escaped",
       vless + "l.example:443?type=ws&host=%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84",
       "l.example", "ws", "xn--e1afmkfd.xn--p1ai", nullptr},
      {"vless xhttp", vless + "l.example:443?type=xhttp", nullptr, nullptr, nullptr,
       "Unsupported transport: xhttp"},
      {"vless wildcard", vless + "*.example.com:443", nullptr, nullptr, nullptr, CHARACTER},
      {"vless rooted IPv4", vless + "127.0.0.1.:443", nullptr, nullptr, nullptr, DIGITS},
      {"trojan raw", "trojan://pw@t.example:443?type=raw", "t.example", nullptr, nullptr, nullptr},
      {"trojan leading hyphen", "trojan://pw@-lead.example:443", nullptr, nullptr, nullptr,
       "Server address has a label that begins or ends with '-'"},
      {"trojan !", "trojan://pw@a!b.example:443", nullptr, nullptr, nullptr, CHARACTER},
      {"ss zoned", ss_at("[fe80::1%eth0]:8388"), "fe80::1%eth0", nullptr, nullptr, nullptr},
      {"ss zoned as a URL writes it", ss_at("[fe80::1%25eth0]:8388"), "fe80::1%eth0", nullptr,
       nullptr, nullptr},
      {"ss 1.2.3", ss_at("1.2.3:8388"), nullptr, nullptr, nullptr, DIGITS},
      {"ss comma", ss_at("a,b.example:8388"), nullptr, nullptr, nullptr, CHARACTER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Parsing must succeed even for links that are later left out: the refusal belongs to
    // generation, where it can be reported with the server's name.
    auto parsed = server::manager::parse_link(row.link);
    ASSERT_TRUE(parsed) << parsed.error().message;
    Server linked = std::move(*parsed);
    // Replaces whatever id the parsed record has with the one expect_left_out looks for and the
    // selection below uses.
    linked.id = "x";
    if (row.left_out != nullptr) {
      expect_left_out(linked, row.left_out);
      continue;
    }
    base::log::CaptureSink sink;
    auto document = generate({ss("a"), linked}, "x");
    // Records the failure and moves on, so one link that is unexpectedly left out does not hide
    // the results of the rows after it.
    if (!document) {
      ADD_FAILURE() << "left out: " << document.error().message;
      continue;
    }
    EXPECT_THAT(warnings(sink), IsEmpty());
    // Position 0 is the selector and 1 is server "a", so the linked server stands at 2.
    const Value& outbound = (*document)["outbounds"][2];
    EXPECT_EQ(outbound["tag"], "x");
    EXPECT_EQ(outbound["server"], row.server);
    EXPECT_EQ(outbound.contains("transport"), row.transport != nullptr);
    if (row.transport != nullptr) {
      EXPECT_EQ(outbound["transport"]["type"], row.transport);
    }
    if (row.host != nullptr) {
      EXPECT_EQ(outbound["transport"]["headers"]["Host"], row.host);
    }
    EXPECT_THAT(testing_support::check_singbox_config(*document), IsEmpty());
  }
}

TEST(BuildOutboundTest, WritesTuicAlpnAndPlainUuids) {
  struct Row {
    const char* name;
    const char* uuid;
    std::optional<std::string> alpn;
    const char* tls;
  };
  // The ALPN text is split at commas, trimmed, and its empty parts dropped: " h3 , spdy/3.1,"
  // gives two entries, and "" gives no alpn key. UUIDs in braces or with the URN prefix are
  // reduced to the plain form.
  const Row rows[] = {
      {"h3", "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9", "h3", R"({"alpn":["h3"],"enabled":true})"},
      {"two protocols with blanks", "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9", " h3 , spdy/3.1,",
       R"({"alpn":["h3","spdy/3.1"],"enabled":true})"},
      {"empty alpn is none", "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9", "", R"({"enabled":true})"},
      {"braced uuid", "{5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9}", std::nullopt,
       R"({"enabled":true})"},
      {"URN uuid", "urn:uuid:5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9", std::nullopt,
       R"({"enabled":true})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Server s = make_server("a", "tuic");
    s.uuid = row.uuid;
    s.alpn = row.alpn;
    auto outbound = build_outbound(s);
    ASSERT_TRUE(outbound) << outbound.error().message;
    EXPECT_EQ((*outbound)["uuid"], "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9");
    EXPECT_EQ(compact((*outbound)["tls"]), row.tls);
    EXPECT_TRUE(engine_rules::check_outbound(*outbound));
  }
  // The other protocols' TLS objects carry no alpn.
  Server vless = make_server("a", "vless");
  vless.uuid = "u";
  vless.tls = true;
  // Set deliberately: the missing key below proves something only when the record has a value to
  // ignore.
  vless.alpn = "h3";
  auto outbound = build_outbound(vless);
  ASSERT_TRUE(outbound);
  EXPECT_FALSE((*outbound)["tls"].contains("alpn"));
}

// The edges of the same rules that the engine accepts.
TEST_F(ConfigGenTest, KeepsServersAtTheEdgesOfTheEngineRules) {
  const std::vector<Server> servers = matrix::engine_edge_servers();
  base::log::CaptureSink sink;
  // One of the edge servers has to carry the id "none"; without it, generation would fail because
  // the selected server is not in the list.
  auto document = generate(servers, "none");
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_THAT(warnings(sink), IsEmpty());
  // Equal sizes mean that no server was dropped, so the edge table must also keep its ids distinct
  // and clear of the document's own tags.
  EXPECT_EQ((*document)["outbounds"][0]["outbounds"].size(), servers.size());
  EXPECT_THAT(testing_support::check_singbox_config(*document), IsEmpty());
}

TEST_F(ConfigGenTest, SelectsTheFirstServerOfARepeatedId) {
  Server second = ss("a");
  second.address = "192.0.2.99";
  auto document = generate({ss("a"), second}, "a");
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["outbounds"][1]["server"], "192.0.2.1");
  EXPECT_EQ((*document)["outbounds"].size(), 4u);
}

// Generating a document never changes the secret the controller requests
// send: only an engine started with the document makes it the one in use.
TEST_F(ConfigGenTest, ControllerGetsThePortAndAFreshSecret) {
  sidecar::SidecarLock engine;
  // A recognizable marker, read again at the end of the test after two documents have been
  // generated.
  engine.CLASH_API_SECRET.set("in-use");
  auto first = generate_selector_config({ss("a")}, "a", {.clash_api_port = 19090});
  ASSERT_TRUE(first);
  const Value& api = (*first)["experimental"]["clash_api"];
  EXPECT_EQ(api["external_controller"], "127.0.0.1:19090");
  const std::string secret = api["secret"].get<std::string>();
  // 32 lower-case hex digits at 4 bits each make a 128-bit secret.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);

  // No port is given this time, so the controller falls back to 9090. The secret must differ from
  // the first document's, which shows it is made anew for each document.
  auto second = generate_vless_config(ss("a"), {});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9090");
  const std::string next = (*second)["experimental"]["clash_api"]["secret"].get<std::string>();
  EXPECT_NE(next, secret);
  EXPECT_EQ(engine.CLASH_API_SECRET.get(), "in-use");
}

// In TUN mode the engine's own direct sockets (direct outbound, DNS, the
// servers themselves) must bind to the physical interface in every mode, or
// they loop back into the tunnel. The hijack flag changes nothing.
TEST_F(ConfigGenTest, TunModeDetectsTheInterfaceInEveryRoutingMode) {
  for (RoutingMode mode : {RoutingMode::Global, RoutingMode::Rules, RoutingMode::Direct}) {
    for (bool tun : {false, true}) {
      SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " tun " << tun);
      auto plain = generate_selector_config({ss("a")}, "a", {.mode = mode, .tun_mode = tun});
      auto hijacked = generate_selector_config({ss("a")}, "a",
                                               {.mode = mode, .tun_mode = tun, .dns_hijack = true});
      ASSERT_TRUE(plain);
      ASSERT_TRUE(hijacked);
      const Value& route = (*plain)["route"];
      // Of the six combinations, two lack the key: global and direct mode without TUN. In rules
      // mode it is present with or without TUN.
      if (tun || mode == RoutingMode::Rules) {
        EXPECT_EQ(route["auto_detect_interface"], true);
      } else {
        EXPECT_FALSE(route.contains("auto_detect_interface"));
      }
      (*plain)["experimental"]["clash_api"]["secret"] = "";
      (*hijacked)["experimental"]["clash_api"]["secret"] = "";
      // The secret is random in each document, so it was blanked in both before the comparison;
      // otherwise two equal documents would differ. Comparing them whole shows that the hijack
      // flag leaves no trace anywhere.
      EXPECT_EQ(*plain, *hijacked);
    }
  }
}

TEST(RedactTest, ReplacesEverySecretAtAnyDepthInACopy) {
  // Keys decide, not value types: a number, an array, a null and an object under a secret key each
  // become "***". The object under "private_key" is replaced as a whole, while "obfs" and
  // "reality" are entered and keep their structure.
  const Value original = base::json::parse(R"({
    "uuid": "u", "password": 5, "psk": ["x"], "name": "kept",
    "outbounds": [{"tls": {"reality": {"public_key": "pk", "short_id": "sid"}},
                   "obfs": {"password": "op"}, "obfs_password": null, "private_key": {"a": 1}}],
    "experimental": {"clash_api": {"secret": "s", "external_controller": "127.0.0.1:9090"}}
  })")
                             .value();
  // Taken before the call, so the last check can tell whether redaction changed its input.
  const Value copy = original;
  EXPECT_EQ(
      compact(redact_singbox_config(original)),
      R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090","secret":"***"}},)"
      R"("name":"kept","outbounds":[{"obfs":{"password":"***"},"obfs_password":"***",)"
      R"("private_key":"***","tls":{"reality":{"public_key":"***","short_id":"***"}}}],)"
      R"("password":"***","psk":"***","uuid":"***"})");
  EXPECT_EQ(original, copy);
}

TEST_F(ConfigGenTest, DocumentLogLineShowsOnlyTheRedactedForm) {
  Server server = make_server("a", "vless");
  server.uuid = "secret-uuid-value";
  server.tls = true;
  server.reality_public_key = "secret-public-key-xxxxxxxxxxxxxxxxxxxxxxxxx";
  // The document is logged at debug level, so the filter must open that level for the generator's
  // module, or there would be no line to examine.
  base::log::set_filter("info,tessal_lib::core::config_gen=debug");
  base::log::CaptureSink sink;
  auto document = generate({server}, "a");
  // Put back before any assertion can leave the test, so a failure here does not leave debug
  // logging on for later tests.
  base::log::init_filter_from_env();
  ASSERT_TRUE(document);
  const auto lines = sink.messages(base::log::Level::Debug);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[config_gen] generated document: {"));
  EXPECT_THAT(lines[0], HasSubstr(R"("uuid":"***")"));
  // The key is searched for without its padding, so a line that shows just its beginning is caught
  // too. The controller secret is random and has to be taken from the document itself.
  for (const std::string& secret :
       {std::string("secret-uuid-value"), std::string("secret-public-key"),
        (*document)["experimental"]["clash_api"]["secret"].get<std::string>()}) {
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << secret;
  }
}

// ---------------------------------------------------------------------------
// Golden documents

std::vector<Server> golden_servers() {
  // The order is part of the golden files, and GoldenDocuments also picks the REALITY server by
  // its index, 2. Adding or moving an entry means updating both.
  std::vector<Server> servers;
  Server s = make_server("ss-1", "ss", "203.0.113.10", 8388);
  s.name = "Shadowsocks 2022";
  s.method = "2022-blake3-aes-128-gcm";
  // The 2022 methods take a base64 key of exact size instead of a free password: these 24
  // characters hold 16 bytes, as aes-128 needs.
  s.password = "c3VbbNGpi6edpdBjJLPcHO==";
  servers.push_back(s);

  // Assigning a whole new server clears the fields of the one before, so no credential or
  // transport carries over between protocols.
  s = make_server("vmess-ws", "vmess", "198.51.100.20", 443);
  s.uuid = "2b9d6c5e-2f0e-4a8b-9f51-0c3e3b7a1d01";
  s.alter_id = 0;
  s.vmess_security = "auto";
  s.tls = true;
  s.sni = "cdn.example.com";
  s.fingerprint = "firefox";
  s.transport_type = "ws";
  s.ws_path = "/ray";
  s.ws_host = "cdn.example.com";
  servers.push_back(s);

  s = make_server("vless-reality", "vless", "198.51.100.30", 443);
  s.uuid = "7f3e9a10-5c2b-4d6e-8a1f-2b3c4d5e6f70";
  s.flow = "xtls-rprx-vision";
  s.tls = true;
  s.sni = "www.example.com";
  // A REALITY public key is an X25519 key: 43 unpadded base64 characters for 32 bytes. The
  // fingerprint is left unset, so the default shows up in the golden files.
  s.reality_public_key = "q1W8rZb3yN0cVt5KxE7hJm2LpA9sDfG4uIoP6eRwT3k";
  s.reality_short_id = "6ba85179e30d4fc2";
  servers.push_back(s);

  // Entered with brackets, so the golden files also cover writing an IPv6 address bare.
  s = make_server("vless-grpc", "vless", "[2001:db8::40]", 443);
  s.uuid = "0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";
  s.tls = true;
  s.sni = "grpc.example.com";
  s.transport_type = "grpc";
  s.grpc_service_name = "tunnel";
  servers.push_back(s);

  s = make_server("trojan-1", "trojan", "192.0.2.50", 443);
  s.password = "trojan-password";
  s.sni = "trojan.example.com";
  servers.push_back(s);

  s = make_server("tuic-1", "tuic", "192.0.2.60", 8443);
  s.uuid = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
  s.password = "tuic-password";
  s.congestion_control = "bbr";
  s.sni = "tuic.example.com";
  servers.push_back(s);

  s = make_server("hy2-1", "hysteria2", "192.0.2.70", 443);
  s.password = "hy2-password";
  s.obfs_type = "salamander";
  s.obfs_password = "obfs-password";
  s.sni = "hy2.example.com";
  servers.push_back(s);
  return servers;
}

std::vector<RoutingRule> golden_rules() {
  // Covers each action and each condition type, with a disabled rule in the middle, suffixes
  // separated by a keyword so that grouping shows, IPv4 beside IPv6, and a suffix outside ASCII.
  // None of the values is one the generator drops, so no warnings arise from here.
  return {
      {.id = "r-proxy",
       .name = "Streaming through proxy",
       .enabled = true,
       .action = RuleAction::Proxy,
       .conditions = {{ConditionType::DomainSuffix, ".youtube.com"},
                      {ConditionType::DomainKeyword, "netflix"},
                      {ConditionType::DomainSuffix, ".googlevideo.com"}}},
      {.id = "r-off",
       .name = "Disabled",
       .enabled = false,
       .action = RuleAction::Direct,
       .conditions = {{ConditionType::IpCidr, "100.64.0.0/10"}}},
      {.id = "r-direct",
       .name = "Office",
       .enabled = true,
       .action = RuleAction::Direct,
       .conditions = {{ConditionType::DomainExact, "intranet.example.org"},
                      {ConditionType::IpCidr, "10.0.0.0/8"},
                      {ConditionType::IpCidr, "fd00::/8"}}},
      {.id = "china-direct-5f0e3c1a-7b2d-4e8f-9a6b-1c2d3e4f5a6b",
       .name = "Chinese domains \u2192 Direct",
       .enabled = true,
       .action = RuleAction::Direct,
       .conditions = {{ConditionType::DomainSuffix, ".cn"},
                      {ConditionType::DomainSuffix, ".\u4e2d\u56fd"}},
       .preset_id = "china-direct"},
      {.id = "r-block",
       .name = "Ads",
       .enabled = true,
       .action = RuleAction::Block,
       .conditions = {{ConditionType::DomainKeyword, "doubleclick"}}},
  };
}

std::string read_file(const std::string& path) {
  // Binary mode keeps line ends as they are, which a byte comparison needs. A file that cannot be
  // opened gives an empty string, so a missing golden shows up as a mismatch.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares the document byte for byte with its reviewed file (the random
// controller secret shown as "<secret>") and runs the structural check on it.
// TESSAL_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(Value document, const std::string& name) {
  SCOPED_TRACE(name);
  EXPECT_THAT(testing_support::check_singbox_config(document), IsEmpty());
  // The document is a copy, so the caller's keeps its real secret. A fixed text replaces the
  // random one because the files could not match otherwise.
  document["experimental"]["clash_api"]["secret"] = "<secret>";
  const std::string path = std::string(TESSAL_CORE_TESTDATA) + "/" + name;
  const std::string text = base::json::to_pretty(document) + "\n";
  // It is enough that the variable exists; its value is not looked at. The temporary stream is
  // closed at the end of the statement, so the comparison below already reads the new content.
  if (std::getenv("TESSAL_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << text;
  EXPECT_EQ(text, read_file(path));
}

TEST_F(ConfigGenTest, GoldenDocuments) {
  struct Row {
    const char* file;
    RoutingMode mode;
    const char* dns_remote;
    const char* dns_direct;
    std::vector<std::string> warnings;
  };
  // Each mode gets another kind of DNS input: valid values with IPv6 and blanks, values that fall
  // back with warnings, and unset ones that fall back silently.
  const Row rows[] = {
      {"selector_global.json", RoutingMode::Global, "2606:4700:4700::1111", " 9.9.9.9 ", {}},
      {"selector_rules.json",
       RoutingMode::Rules,
       "8.8.8.8:53",
       "dns.example",
       {"[dns] ignoring user-configured dns_direct 'dns.example': not a valid IP literal. Using "
        "built-in default 1.1.1.1 instead.",
        "[dns] ignoring user-configured dns_remote '8.8.8.8:53': not a valid IP literal. Using "
        "built-in default 8.8.8.8 instead."}},
      {"selector_direct.json", RoutingMode::Direct, "", "  ", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    base::log::CaptureSink sink;
    auto document = generate(golden_servers(), "vless-reality", row.mode, golden_rules(), 1080,
                             row.dns_remote, row.dns_direct);
    ASSERT_TRUE(document) << document.error().message;
    // Exact equality, order included. An empty expected list also means that none of the golden
    // servers or rules may cause a warning.
    EXPECT_EQ(warnings(sink), row.warnings);
    expect_golden(*document, row.file);
  }

  // Index 2 is the REALITY server. This document combines what the selector rows leave at its
  // default: another proxy port, TUN mode and the hijack flag.
  auto single = generate_vless_config(golden_servers()[2], {.socks_port = 7890,
                                                            .mode = RoutingMode::Rules,
                                                            .rules = golden_rules(),
                                                            .tun_mode = true,
                                                            .dns_remote = "1.0.0.1",
                                                            .dns_direct = "77.88.8.8",
                                                            .dns_hijack = true});
  ASSERT_TRUE(single) << single.error().message;
  expect_golden(*single, "single_server_rules.json");
}

TEST_F(ConfigGenTest, RedactedGoldenShowsNoCredential) {
  auto document = generate(golden_servers(), "ss-1", RoutingMode::Rules, golden_rules());
  ASSERT_TRUE(document);
  const std::string text = base::json::to_compact(redact_singbox_config(*document));
  // Read from the document before redaction, as the redacted text no longer holds it.
  const std::string secret = (*document)["experimental"]["clash_api"]["secret"].get<std::string>();
  for (const Server& server : golden_servers()) {
    for (const auto& field : {server.uuid, server.password, server.obfs_password,
                              server.reality_public_key, server.reality_short_id}) {
      if (field) {
        // Searches the complete text, so a credential under an unexpected key is found too. Golden
        // credentials must not be empty: searching for "" succeeds at position 0 and would fail
        // the test.
        EXPECT_EQ(text.find(*field), std::string::npos) << *field;
      }
    }
  }
  EXPECT_EQ(text.find(secret), std::string::npos);
}

}  // namespace
}  // namespace core::config_gen
