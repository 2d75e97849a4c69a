// Documents over a wide matrix of inputs, each one checked by the structural
// validator: every protocol with each transport and security, IPv4, IPv6 and
// host-name addresses, odd names and ids, every rule kind (mixed case, empty
// values, bare addresses, IPv6 ranges), the three routing modes, TUN on and
// off, and several DNS settings. A server is left out only for a reason the
// engine has; every other one reaches the selector.

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "core/config_gen.h"
#include "testing/singbox_schema.h"

namespace core::config_gen {
namespace {

using routing::ConditionType;
using routing::RoutingMode;
using routing::RoutingRule;
using routing::RuleAction;
using server::Server;
using ::testing::IsEmpty;

// Four nested loops in build_matrix turn these arrays into 6 x 4 x 3 x 4 = 288 servers, and a
// running index passed to matrix_server picks the remaining fields, so a server's values follow
// from its place alone. The ids that the generator has to refuse are collected along the way. One
// test puts the whole list into a single selector document per mix of mode, TUN and DNS and
// compares the selector's members with those ids; the other builds a document for each server.
// Reordering an array or a loop changes which values meet.
const char* const PROTOCOLS[] = {"ss", "vmess", "vless", "trojan", "tuic", "hysteria2"};
const char* const TRANSPORTS[] = {"none", "ws", "grpc", "h2"};
const char* const SECURITIES[] = {"plain", "tls", "reality"};
const char* const ADDRESSES[] = {"192.0.2.1", "[2001:db8::1]", "2001:db8::2", "Edge.Example.net"};
const char* const NAMES[] = {"", "plain", "quote \" and ' and \\ backslash",
                             "\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80 \xF0\x9F\x9A\x80",
                             "tab\tand\nnew line"};

// A server of the matrix, with values the engine accepts for its protocol.
Server matrix_server(std::size_t index, const std::string& protocol, const std::string& transport,
                     const std::string& security, const std::string& address) {
  Server s;
  // The index is part of both forms, so ids stay unique; a repeated id would make the generator
  // leave the second server out. Adding it to 100000000000 keeps the last UUID group at twelve
  // digits. Index 5 gives the first odd id, 22 the next.
  s.id = index % 17 == 5 ? "odd id \xE2\x9C\x93 " + std::to_string(index)
                         : "00000000-0000-4000-8000-" + std::to_string(100000000000 + index);
  // The name reaches no outbound; the generator writes it only into the warning about a server it
  // leaves out.
  s.name = std::string(NAMES[index % std::size(NAMES)]) + " " + protocol;
  s.address = address;
  // The remainder is taken before 1 is added, so the port lies in 1 to 65535 and never becomes 0,
  // which the generator refuses. Index 287 gives 27839 + 1 = 27840.
  s.port = static_cast<std::uint16_t>(1 + index * 97 % 65535);
  s.protocol = protocol;
  s.status = "available";
  if (protocol == "ss") {
    // Addresses are the innermost loop and there are four, so index % 4 is also the address's
    // position: case 0 always meets the IPv4 address and the default case the host name.
    switch (index % 4) {
      case 0:
        s.method = "aes-128-gcm";
        s.password = "p@ss:w/o#rd";
        break;
      case 1:
        s.method = "2022-blake3-aes-256-gcm";
        s.password = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";
        break;
      case 2:
        s.method = "chacha20-ietf-poly1305";
        s.password = "\xE5\xAF\x86\xE7\xA0\x81";
        break;
      default:
        s.method = "none";
        // Set to an empty string, not left unset: the generator refuses a Shadowsocks record
        // without a password value.
        s.password = "";
        break;
    }
  } else if (protocol == "vmess") {
    s.uuid = "2b9d6c5e-2f0e-4a8b-9f51-0c3e3b7a1d01";
    s.alter_id = static_cast<std::uint32_t>(index % 2);
    const char* securities[] = {"auto", "zero", "chacha20-poly1305", ""};
    // The empty entry makes the generator leave the "security" member out.
    s.vmess_security = securities[index % 4];
  } else if (protocol == "vless") {
    s.uuid = "7f3e9a10-5c2b-4d6e-8a1f-2b3c4d5e6f70";
    if (index % 2 == 0) s.flow = "xtls-rprx-vision";
  } else if (protocol == "trojan") {
    s.password = "p@ss \"word\" \\";
  } else if (protocol == "tuic") {
    // Odd indexes give the same kind of id in upper case and without hyphens, which plain_uuid
    // passes on unchanged.
    s.uuid = index % 2 == 0 ? "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9"
                            : "5E6F7A8B9C0D4E1FA2B3C4D5E6F7A8B9";
    s.password = "tuic-password";
    const char* controls[] = {"bbr", "cubic", "new_reno"};
    s.congestion_control = controls[index % 3];
  } else {
    s.password = index % 2 == 0 ? "user:pass" : "";
    if (index % 3 != 0) {
      s.obfs_type = "salamander";
      s.obfs_password = "obfs-password";
    }
  }

  if (transport != "none") s.transport_type = transport;
  if (transport == "ws") {
    // The generator takes "ed" out of the query: "/ws?ed=2048" becomes path "/ws" with 2048 bytes
    // of early data, and "/a%2Fb?x=1&ed=4096" keeps "/a%2Fb?x=1". The empty path leaves the member
    // out.
    const char* paths[] = {"/ray", "/ws?ed=2048", "/a%2Fb?x=1&ed=4096", ""};
    s.ws_path = paths[index % 4];
    if (index % 3 == 0) s.ws_host = "cdn.example.com";
  } else if (transport == "grpc") {
    s.grpc_service_name = index % 2 == 0 ? "tunnel" : "";
  }

  // An explicit false matters for Trojan, where an unset flag still yields a TLS object. TUIC and
  // Hysteria2 get TLS whatever this says.
  s.tls = security != "plain";
  if (security != "plain") {
    const char* fingerprints[] = {"", "firefox", "chrome_pq", "safari", "randomized"};
    s.fingerprint = fingerprints[index % 5];
    // Odd indexes have no server name, and those are the bracketed IPv6 and host-name addresses.
    // The uTLS protocols then derive the name from the address; the QUIC ones write none.
    if (index % 2 == 0) s.sni = "sni.example.com";
  }
  if (security == "reality") {
    s.reality_public_key = "q1W8rZb3yN0cVt5KxE7hJm2LpA9sDfG4uIoP6eRwT3k";
    const char* short_ids[] = {"6ba85179e30d4fc2", "", "ab"};
    s.reality_short_id = short_ids[index % 3];
  }
  return s;
}

struct Matrix {
  std::vector<Server> servers;
  std::set<std::string> refused_ids;  // servers the engine would refuse
};

// Builds the servers and, independently of the generator, the expected refusals, so the tests
// compare two separate judgements.
Matrix build_matrix() {
  Matrix matrix;
  std::size_t index = 0;
  for (const char* protocol : PROTOCOLS) {
    for (const char* transport : TRANSPORTS) {
      for (const char* security : SECURITIES) {
        for (const char* address : ADDRESSES) {
          Server s = matrix_server(index++, protocol, transport, security, address);
          // The engine's Shadowsocks outbound has neither TLS nor a transport.
          const bool has_transport =
              std::string(transport) == "ws" || std::string(transport) == "grpc";
          if (s.protocol == "ss" && (s.tls == true || has_transport)) {
            // Has to come before the move below, which may leave the id empty.
            matrix.refused_ids.insert(s.id);
          }
          matrix.servers.push_back(std::move(s));
        }
      }
    }
  }
  return matrix;
}

// For each action: one rule holding all eleven values, eleven rules with one value each, and one
// whose only value is empty. Since n counts just the single-value rules, the ids run "all-0",
// "all-11", "all-22" and "one-0" to "one-32".
std::vector<RoutingRule> matrix_rules() {
  std::vector<RoutingRule> rules;
  const std::vector<std::pair<ConditionType, std::string>> values = {
      {ConditionType::DomainSuffix, ".Example.COM"},
      {ConditionType::DomainSuffix, ""},
      {ConditionType::DomainSuffix, ".\xD1\x80\xD1\x84"},
      {ConditionType::DomainKeyword, "YouTube"},
      {ConditionType::DomainKeyword, ""},
      {ConditionType::DomainExact, "WWW.example.org"},
      {ConditionType::DomainExact, ""},
      {ConditionType::IpCidr, "10.0.0.0/8"},
      {ConditionType::IpCidr, "192.168.1.1"},
      {ConditionType::IpCidr, "2001:db8::/32"},
      {ConditionType::IpCidr, "::1"},
  };
  int n = 0;
  for (RuleAction action : {RuleAction::Proxy, RuleAction::Direct, RuleAction::Block}) {
    RoutingRule all{.id = "all-" + std::to_string(n),
                    .name = "every kind",
                    .enabled = true,
                    .action = action,
                    .conditions = {}};
    for (const auto& [type, value] : values) all.conditions.push_back({type, value});
    rules.push_back(all);
    for (const auto& [type, value] : values) {
      rules.push_back({.id = "one-" + std::to_string(n++),
                       .name = "one \"kind\"",
                       .enabled = n % 5 != 0,
                       .action = action,
                       .conditions = {{type, value}}});
    }
    // The generator must drop this rule, since without its empty condition it would match
    // everything.
    rules.push_back({.id = "empty-" + std::to_string(n),
                     .name = "all empty",
                     .enabled = true,
                     .action = action,
                     .conditions = {{ConditionType::DomainSuffix, ""}}});
  }
  // With no conditions at all, unlike the "empty-" rules, this one is kept and matches everything,
  // so it stands last.
  rules.push_back(
      {.id = "catch-all", .name = "catch-all", .enabled = true, .action = RuleAction::Direct});
  return rules;
}

TEST(ConfigGenMatrixTest, EveryDocumentPassesTheValidator) {
  const Matrix matrix = build_matrix();
  const std::vector<RoutingRule> rules = matrix_rules();
  struct Dns {
    const char* remote;
    const char* direct;
  };
  // The second direct value is no IP literal and falls back to the built-in server with a warning;
  // the empty remote value falls back silently.
  const Dns dns_settings[] = {{"1.1.1.1", "77.88.8.8"},
                              {"2606:4700:4700::1111", "https://dns.example/q/secret"},
                              {"", "\xC2\xA0 9.9.9.9"}};
  // The chosen server must be one the generator can build, or no document comes back. The last is
  // a Hysteria2 one, whose outbound takes no transport.
  const std::string selected = matrix.servers.back().id;
  for (RoutingMode mode : {RoutingMode::Global, RoutingMode::Rules, RoutingMode::Direct}) {
    for (bool tun : {false, true}) {
      for (const Dns& dns : dns_settings) {
        SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << ", tun " << tun
                                          << ", dns " << dns.remote << " / " << dns.direct);
        base::log::CaptureSink sink;
        auto document = generate_selector_config(matrix.servers, selected,
                                                 {.socks_port = 20808,
                                                  .mode = mode,
                                                  .rules = rules,
                                                  .tun_mode = tun,
                                                  .dns_remote = dns.remote,
                                                  .dns_direct = dns.direct});
        ASSERT_TRUE(document) << document.error().message;
        EXPECT_THAT(testing_support::check_singbox_config(*document), IsEmpty());

        std::set<std::string> listed;
        // The selector is the first outbound, and its members are tags equal to the server ids.
        for (const Value& tag : (*document)["outbounds"][0]["outbounds"]) {
          listed.insert(tag.get<std::string>());
        }
        for (const Server& server : matrix.servers) {
          // On two booleans, "not equal" means exactly one holds: a server is either listed or
          // expected to be refused, so both a wrongly dropped and a wrongly kept one fail.
          EXPECT_NE(listed.contains(server.id), matrix.refused_ids.contains(server.id))
              << server.id << " " << server.protocol;
        }
      }
    }
  }
}

// Each server alone as the chosen one: a document, or the engine's reason.
TEST(ConfigGenMatrixTest, EachServerChosenAlone) {
  const Matrix matrix = build_matrix();
  for (const Server& server : matrix.servers) {
    SCOPED_TRACE(server.id + " " + server.protocol + " " + server.address);
    base::log::CaptureSink sink;
    // Despite its name, this function takes any protocol and goes through the same outbound checks
    // as the selector document, but returns the refusal as an error instead of leaving the server
    // out.
    auto document = generate_vless_config(server, {.mode = RoutingMode::Rules, .tun_mode = true});
    if (matrix.refused_ids.contains(server.id)) {
      ASSERT_FALSE(document);
      EXPECT_THAT(document.error().message, ::testing::StartsWith("Shadowsocks server cannot use"));
      continue;
    }
    ASSERT_TRUE(document) << document.error().message;
    EXPECT_THAT(testing_support::check_singbox_config(*document), IsEmpty());
  }
}

}  // namespace
}  // namespace core::config_gen
