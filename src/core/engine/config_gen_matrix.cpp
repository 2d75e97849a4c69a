/*
 * Builds fixed tables of servers, rules and document options, most of them paired with the result
 * expected from the generator or the engine. The large server list comes from nested loops that
 * pass a running index to one builder, which picks field values by the remainder of that index, so
 * the output is the same on each run. Smaller tables start from a plain valid server and change
 * one or two fields, so that a single rule decides the outcome. Expected messages are written out
 * in full and have to match the generator's text exactly. The order of the lists matters, since
 * callers pick some entries by position.
 */
#include "core/engine/config_gen_matrix.h"

#include <optional>
#include <utility>

#include "routing/presets.h"

namespace core::config_gen::matrix {
namespace {

using routing::ConditionType;
using routing::RoutingMode;
using routing::RoutingRule;
using routing::RuleAction;
using server::Server;

// The first entry of each of these lists makes server 0, a plain Shadowsocks one that is not
// refused. The engine benchmark takes the first server as its chosen one, so a refused combination
// must not come first.
const char* const PROTOCOLS[] = {"ss", "vmess", "vless", "trojan", "tuic", "hysteria2"};
const char* const TRANSPORTS[] = {"none", "ws", "grpc", "h2"};
const char* const SECURITIES[] = {"plain", "tls", "reality"};
// The address is the innermost loop and has four values, so in the main product index % 4 is also
// the position in this list. Fields chosen by index % 4 therefore go with one address form each.
const char* const ADDRESSES[] = {"192.0.2.1", "[2001:db8::1]", "2001:db8::2", "Edge.Example.net"};
// "пример.рф" as a URL-form link stores it, and as it is.
const char* const IDN_PERCENT = "%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84";
// Holds the same bytes that IDN_PERCENT spells with percent signs; change the two together.
const char* const IDN_UNICODE = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84";
// Text that JSON has to escape (quotes, a backslash, a tab, a line break), multi-byte UTF-8 and an
// empty name.
const char* const NAMES[] = {"", "plain", "quote \" and ' and \\ backslash",
                             "\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80 \xF0\x9F\x9A\x80",
                             "tab\tand\nnew line"};

// A server of the matrix, with values the engine accepts for its protocol.
Server matrix_server(std::size_t index, const std::string& protocol, const std::string& transport,
                     const std::string& security, const std::string& address) {
  Server s;
  // Ids 5, 22, 39 and so on hold spaces and non-ASCII text, to show that an id need not look like
  // a UUID. Both forms end with the index, which keeps ids unique; the refused map is keyed by id
  // and depends on that.
  s.id = index % 17 == 5 ? "odd id \xE2\x9C\x93 " + std::to_string(index)
                         : "00000000-0000-4000-8000-" + std::to_string(100000000000 + index);
  s.name = std::string(NAMES[index % std::size(NAMES)]) + " " + protocol;
  s.address = address;
  // The product is reduced first and 1 is added last, so the result lies in 1 to 65535 and is
  // never 0: index 0 gives 1, index 1 gives 98. Port 0 has to be set by hand where it is wanted.
  s.port = static_cast<std::uint16_t>(1 + index * 97 % 65535);
  s.protocol = protocol;
  s.status = "available";
  if (protocol == "ss") {
    // Of the Shadowsocks servers in the main product, only indexes 0 to 3 are not refused, and
    // these four take one branch each. Adding a fifth method here would leave one of them without
    // an accepted server there.
    switch (index % 4) {
      case 0:
        s.method = "aes-128-gcm";
        s.password = "p@ss:w/o#rd";
        break;
      case 1:
        s.method = "2022-blake3-aes-256-gcm";
        // The Base64 of a 32-byte key, which this method requires; the other methods here take a
        // password of any form.
        s.password = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";
        break;
      case 2:
        s.method = "chacha20-ietf-poly1305";
        s.password = "\xE5\xAF\x86\xE7\xA0\x81";
        break;
      default:
        s.method = "none";
        s.password = "";
        break;
    }
  } else if (protocol == "vmess") {
    s.uuid = "2b9d6c5e-2f0e-4a8b-9f51-0c3e3b7a1d01";
    // Both fields follow the index, so alter id 0 goes with "auto" and "chacha20-poly1305", and 1
    // with "zero" and the empty string.
    s.alter_id = static_cast<std::uint32_t>(index % 2);
    const char* securities[] = {"auto", "zero", "chacha20-poly1305", ""};
    s.vmess_security = securities[index % 4];
  } else if (protocol == "vless") {
    s.uuid = "7f3e9a10-5c2b-4d6e-8a1f-2b3c4d5e6f70";
    if (index % 2 == 0) s.flow = "xtls-rprx-vision";
  } else if (protocol == "trojan") {
    s.password = "p@ss \"word\" \\";
  } else if (protocol == "tuic") {
    // One UUID in two spellings, with dashes in lower case and without dashes in upper case; both
    // must be accepted.
    s.uuid = index % 2 == 0 ? "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9"
                            : "5E6F7A8B9C0D4E1FA2B3C4D5E6F7A8B9";
    s.password = "tuic-password";
    const char* controls[] = {"bbr", "cubic", "new_reno"};
    s.congestion_control = controls[index % 3];
    const char* alpns[] = {"h3", "", "h3, spdy/3.1"};
    // Three states are covered: a value, an empty string and a field left untouched. Index 3
    // leaves it untouched, and index 4 stores the empty string.
    if (index % 4 != 3) s.alpn = alpns[index % 3];
  } else {
    s.password = index % 2 == 0 ? "user:pass" : "";
    // Type and password are set together, because an obfs type without a password is refused.
    if (index % 3 != 0) {
      s.obfs_type = "salamander";
      s.obfs_password = "obfs-password";
    }
  }

  // "none" is a word of this matrix only. It leaves the field unset and is not passed on as a
  // transport name.
  if (transport != "none") s.transport_type = transport;
  if (transport == "ws") {
    // Paths with and without a query, one with a percent escape, and an empty one. The escape is
    // well formed, as a '%' without two hex digits would be refused.
    const char* paths[] = {"/ray", "/ws?ed=2048", "/a%2Fb?x=1&ed=4096", ""};
    s.ws_path = paths[index % 4];
    if (index % 3 == 0) s.ws_host = "cdn.example.com";
  } else if (transport == "grpc") {
    s.grpc_service_name = index % 2 == 0 ? "tunnel" : "";
  }

  // REALITY also turns TLS on, so the Shadowsocks check in build_matrix that looks at tls covers
  // both securities.
  s.tls = security != "plain";
  if (security != "plain") {
    const char* fingerprints[] = {"", "firefox", "chrome_pq", "safari", "randomized"};
    s.fingerprint = fingerprints[index % 5];
    if (index % 2 == 0) s.sni = "sni.example.com";
  }
  if (security == "reality") {
    s.reality_public_key = "q1W8rZb3yN0cVt5KxE7hJm2LpA9sDfG4uIoP6eRwT3k";
    // Each value has an even number of hex digits, at most 16, as the generator demands: 16, 0 and
    // 2.
    const char* short_ids[] = {"6ba85179e30d4fc2", "", "ab"};
    s.reality_short_id = short_ids[index % 3];
  }
  return s;
}

// The common start of the small tables: a server with an address and a port that pass, but no
// credentials. Callers add what their protocol needs.
Server make_server(std::string id, std::string protocol) {
  Server server;
  server.id = std::move(id);
  // Reads the id back from the member, as the parameter has already been moved from.
  server.name = "Server " + server.id;
  server.address = "192.0.2.1";
  server.port = 443;
  server.protocol = std::move(protocol);
  server.status = "available";
  server.added_at = "2026-01-01T00:00:00+00:00";
  return server;
}

// The number in each name is the key length in bytes after Base64 decoding. The refused cases use
// KEY_32 where 16 bytes are wanted, and the edge servers use each key where it fits.
const char* const KEY_16 = "a2tra2tra2tra2tra2traw==";
const char* const KEY_32 = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";
const char* const REALITY_KEY = "q1W8rZb3yN0cVt5KxE7hJm2LpA9sDfG4uIoP6eRwT3k";

Server vless_tls(std::string id) {
  Server s = make_server(std::move(id), "vless");
  s.uuid = "7f3e9a10-5c2b-4d6e-8a1f-2b3c4d5e6f70";
  s.tls = true;
  return s;
}
// The short id is optional so that a case can tell an absent one (nullopt) from a given one. The
// key is not checked here, since some cases need a bad one.
Server reality(std::string id, std::string key, std::optional<std::string> short_id) {
  Server s = vless_tls(std::move(id));
  s.reality_public_key = std::move(key);
  s.reality_short_id = std::move(short_id);
  return s;
}
Server ss_with(std::string id, std::string method, std::string password) {
  Server s = make_server(std::move(id), "ss");
  s.method = std::move(method);
  s.password = std::move(password);
  return s;
}
Server tuic(std::string id, std::string uuid) {
  Server s = make_server(std::move(id), "tuic");
  s.uuid = std::move(uuid);
  return s;
}
Server hysteria2(std::string id, std::optional<std::string> obfs, std::optional<std::string> pw) {
  Server s = make_server(std::move(id), "hysteria2");
  s.obfs_type = std::move(obfs);
  s.obfs_password = std::move(pw);
  return s;
}
// Applies `change` to its own copy and returns it, so a table entry can adjust a server within one
// expression and leave the base untouched.
template <class Change>
Server changed(Server s, Change change) {
  change(s);
  return s;
}

}  // namespace

// The main product gives 6 * 4 * 3 * 4 = 288 servers, followed by 12 with international names and
// 12 with a lost address or port, 312 in all. Of these, 92 are refused: 80 from the product and
// the last 12. Each server that is expected to be left out must be entered in `refused`, because
// the tests take absence from that map to mean it reaches the selector.
Matrix build_matrix() {
  Matrix matrix;
  std::size_t index = 0;
  for (const char* protocol : PROTOCOLS) {
    for (const char* transport : TRANSPORTS) {
      for (const char* security : SECURITIES) {
        for (const char* address : ADDRESSES) {
          // One index runs on through all the loops of this function. Starting it again in a later
          // loop would repeat ids and mix up the entries in `refused`.
          Server s = matrix_server(index++, protocol, transport, security, address);
          // The engine's Shadowsocks outbound has neither TLS nor a transport.
          const bool has_transport =
              std::string(transport) == "ws" || std::string(transport) == "grpc";
          // TUIC and Hysteria2 are not refused for any transport in the list, h2 included, so a
          // transport stored on them does not keep them out.
          const bool quic = s.protocol == "tuic" || s.protocol == "hysteria2";
          // The order of these branches decides which reason is expected when several apply, and
          // the tests compare the exact text. Shadowsocks with h2 and TLS reports the transport,
          // while Shadowsocks with ws and TLS reports the TLS.
          if (std::string(transport) == "h2" && !quic) {
            matrix.refused[s.id] = "Unsupported transport: h2";
          } else if (s.protocol == "ss" && s.tls == true) {
            matrix.refused[s.id] = "Shadowsocks server cannot use TLS";
          } else if (s.protocol == "ss" && has_transport) {
            matrix.refused[s.id] = "Shadowsocks server cannot use a transport";
          }
          // Moved only after the branches above have read the id, protocol and TLS flag.
          matrix.servers.push_back(std::move(s));
        }
      }
    }
  }
  // International names, percent-encoded (URL-form links) and in Unicode.
  for (const char* protocol : PROTOCOLS) {
    for (const char* address : {IDN_PERCENT, IDN_UNICODE}) {
      // Shadowsocks goes without TLS here, as it would otherwise be refused for that and not test
      // the name.
      const char* security = std::string(protocol) == "ss" ? "plain" : "tls";
      matrix.servers.push_back(matrix_server(index++, protocol, "none", security, address));
    }
  }
  // A stored server may have lost its address or port (an edit, a feed).
  for (const char* protocol : PROTOCOLS) {
    // TLS is on for Shadowsocks too, yet the expected reason is the empty address: that check has
    // to come before the protocol's own.
    Server no_address = matrix_server(index++, protocol, "none", "tls", "");
    matrix.refused[no_address.id] = "Server address is empty";
    matrix.servers.push_back(std::move(no_address));
    Server no_port = matrix_server(index++, protocol, "none", "plain", "Edge.Example.net");
    // Overwrites the computed port, which cannot be 0.
    no_port.port = 0;
    matrix.refused[no_port.id] = "Server port is 0";
    matrix.servers.push_back(std::move(no_port));
  }
  return matrix;
}

// For each of the three actions there is one rule with all 14 values, 14 rules with one value each
// and one with only an empty value, 48 rules in all. The catch-all and the preset rules come after
// them.
std::vector<RoutingRule> matrix_rules() {
  std::vector<RoutingRule> rules;
  // Mixed case, leading dots, empty text, bare addresses and a zone are all put in as a user might
  // type them, so the generator has to normalise or drop them.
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
      {ConditionType::IpCidr, "fe80::1%eth0"},
      // Left out with a warning: the engine refuses the document for them.
      {ConditionType::IpCidr, "10.0.0.0/33"},
      {ConditionType::IpCidr, "not-an-ip"},
  };
  // Counts the single-value rules across all actions and is not reset, so ids stay unique: all-0,
  // all-14 and all-28, then one-0 to one-41.
  int n = 0;
  for (RuleAction action : {RuleAction::Proxy, RuleAction::Direct, RuleAction::Block}) {
    RoutingRule all{.id = "all-" + std::to_string(n),
                    .name = "every kind",
                    .enabled = true,
                    .action = action,
                    .conditions = {}};
    // Good, empty and unusable values share one rule here, so dropping some of them must still
    // leave a valid rule.
    for (const auto& [type, value] : values) all.conditions.push_back({type, value});
    rules.push_back(all);
    for (const auto& [type, value] : values) {
      // Braced initializers run in order, so `enabled` sees the counter after the increment: one-4
      // is disabled because n is 5 by then. With 14 values per action the disabled ones fall on
      // different values, and each value stays enabled under at least two actions.
      rules.push_back({.id = "one-" + std::to_string(n++),
                       .name = "one \"kind\"",
                       .enabled = n % 5 != 0,
                       .action = action,
                       .conditions = {{type, value}}});
    }
    // Its one condition is empty, which is a different input from the catch-all below, whose
    // condition list has no entries.
    rules.push_back({.id = "empty-" + std::to_string(n),
                     .name = "all empty",
                     .enabled = true,
                     .action = action,
                     .conditions = {{ConditionType::DomainSuffix, ""}}});
  }
  rules.push_back(
      {.id = "catch-all", .name = "catch-all", .enabled = true, .action = RuleAction::Direct});
  for (const routing::PresetRuleset& preset : routing::get_preset_rulesets()) {
    for (const RoutingRule& rule : preset.rules) rules.push_back(rule);
  }
  return rules;
}

// Each entry holds a label, a server and the exact message. Values sit close to the limit where
// they can: a short id of 3 digits breaks the even count, one of 18 digits is even but over 16,
// and one REALITY key differs from a good one only by an added '='. All servers share the id "x",
// so each has to be used on its own.
std::vector<RefusedCase> engine_refused_cases() {
  return {
      {"tuic uuid", tuic("x", "not-a-uuid"), "TUIC server's UUID is not a UUID"},
      {"tuic uuid one digit short", tuic("x", "7f3e9a10-5c2b-4d6e-8a1f-2b3c4d5e6f7"),
       "TUIC server's UUID is not a UUID"},
      {"ws path with a bare %",
       changed(vless_tls("x"),
               [](Server& s) {
                 s.transport_type = "ws";
                 s.ws_path = "/a%zz";
               }),
       "VLESS server's WebSocket path has a '%' that is not followed by two hex digits"},
      {"ws path ending in %2",
       changed(make_server("x", "trojan"),
               [](Server& s) {
                 // The password is filled in so that the path is the one thing wrong with this
                 // server.
                 s.password = "pw";
                 s.transport_type = "ws";
                 // Ends after a single digit, so the check has to notice the end of the text as
                 // well as characters that are not hex.
                 s.ws_path = "/a%2";
               }),
       "Trojan server's WebSocket path has a '%' that is not followed by two hex digits"},
      {"hysteria2 obfs without password", hysteria2("x", "salamander", std::nullopt),
       "Hysteria2 server's obfs has no password"},
      {"hysteria2 obfs with empty password", hysteria2("x", "salamander", ""),
       "Hysteria2 server's obfs has no password"},
      {"hysteria2 obfs type", hysteria2("x", "gfw", "op"), "Unsupported Hysteria2 obfs type: gfw"},
      {"REALITY key too short", reality("x", "abc", std::nullopt),
       "VLESS server's REALITY public key is not 32 bytes of URL-safe Base64"},
      {"REALITY key in the standard alphabet",
       reality("x", "q1W8rZb3yN0cVt5KxE7hJm2LpA9sDfG4uIoP6eRwT3+", std::nullopt),
       "VLESS server's REALITY public key is not 32 bytes of URL-safe Base64"},
      {"REALITY key padded", reality("x", std::string(REALITY_KEY) + "=", std::nullopt),
       "VLESS server's REALITY public key is not 32 bytes of URL-safe Base64"},
      {"REALITY key empty", reality("x", "", std::nullopt),
       "VLESS server's REALITY public key is not 32 bytes of URL-safe Base64"},
      {"REALITY short id odd", reality("x", REALITY_KEY, "abc"),
       "VLESS server's REALITY short id is not an even number of hex digits (at most 16)"},
      {"REALITY short id too long", reality("x", REALITY_KEY, "0123456789abcdef01"),
       "VLESS server's REALITY short id is not an even number of hex digits (at most 16)"},
      {"REALITY short id not hex", reality("x", REALITY_KEY, "zz"),
       "VLESS server's REALITY short id is not an even number of hex digits (at most 16)"},
      {"ss empty password", ss_with("x", "aes-128-gcm", ""),
       "Shadowsocks server has an empty password"},
      {"ss 2022 key of the wrong length", ss_with("x", "2022-blake3-aes-128-gcm", KEY_32),
       "Shadowsocks password for 2022-blake3-aes-128-gcm is not the Base64 of a 16-byte key"},
      {"ss 2022 plain password", ss_with("x", "2022-blake3-aes-256-gcm", "password"),
       "Shadowsocks password for 2022-blake3-aes-256-gcm is not the Base64 of a 32-byte key"},
      {"ss 2022 key list for chacha",
       ss_with("x", "2022-blake3-chacha20-poly1305", std::string(KEY_32) + ":" + KEY_32),
       "Shadowsocks password for 2022-blake3-chacha20-poly1305 is not the Base64 of a 32-byte "
       "key"},
      {"ss method", ss_with("x", "aes-256-cfb8", "pw"),
       "Unsupported Shadowsocks method: aes-256-cfb8"},
      {"ss empty method", ss_with("x", "", "pw"), "Unsupported Shadowsocks method: "},
      {"ss with TLS", changed(ss_with("x", "aes-128-gcm", "pw"), [](Server& s) { s.tls = true; }),
       "Shadowsocks server cannot use TLS"},
      {"ss with a transport",
       changed(ss_with("x", "aes-128-gcm", "pw"), [](Server& s) { s.transport_type = "grpc"; }),
       "Shadowsocks server cannot use a transport"},
      {"vless flow", changed(vless_tls("x"), [](Server& s) { s.flow = "xtls-rprx-direct"; }),
       "Unsupported VLESS flow: xtls-rprx-direct"},
      {"uTLS fingerprint", changed(vless_tls("x"), [](Server& s) { s.fingerprint = "Chrome"; }),
       "Unsupported uTLS fingerprint: Chrome"},
      {"vmess security as documented but refused",
       changed(make_server("x", "vmess"),
               [](Server& s) {
                 // This uuid is not the reason for the refusal: the edge servers include a VMess
                 // one with the same value that loads.
                 s.uuid = "u";
                 s.vmess_security = "aes-128-ctr";
               }),
       "Unsupported VMess security: aes-128-ctr"},
      {"tuic congestion control",
       changed(tuic("x", "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9"),
               [](Server& s) { s.congestion_control = "reno"; }),
       "Unsupported TUIC congestion control: reno"},
  };
}

std::vector<RefusedCase> unconnectable_cases() {
  // Transport names are matched with case, so "WS" is refused although "ws" is accepted. The inner
  // lambda can capture by reference because `changed` calls it before this one returns.
  auto with_transport = [](const char* type) {
    return changed(vless_tls("x"), [&](Server& s) { s.transport_type = type; });
  };
  auto at = [](std::string address) {
    return changed(vless_tls("x"), [&](Server& s) { s.address = std::move(address); });
  };
  // A label of 63 characters is the longest allowed. Three of them, three dots and a last label of
  // 62 make 189 + 3 + 62 = 254, one over the limit for a whole name, with no single label too
  // long.
  const std::string label_63(63, 'a');
  return {
      {"transport http", with_transport("http"), "Unsupported transport: http"},
      {"transport h2", with_transport("h2"), "Unsupported transport: h2"},
      {"transport httpupgrade", with_transport("httpupgrade"),
       "Unsupported transport: httpupgrade"},
      {"transport quic", with_transport("quic"), "Unsupported transport: quic"},
      {"transport xhttp", with_transport("xhttp"), "Unsupported transport: xhttp"},
      {"transport kcp", with_transport("kcp"), "Unsupported transport: kcp"},
      {"transport WS", with_transport("WS"), "Unsupported transport: WS"},
      {"address with a space", at("edge example.net"),
       "Server address has a space or a control character"},
      {"address with a line break", at("edge.example.net\r\nx"),
       "Server address has a space or a control character"},
      {"address with an escaped tab", at("edge%09.example.net"),
       "Server address has a space or a control character"},
      {"address with a port", at("edge.example.net:443"),
       "Server address is not a host name (it holds a port, a path or a URL)"},
      {"address as a URL", at("https://edge.example.net/"),
       "Server address is not a host name (it holds a port, a path or a URL)"},
      {"address of 254 characters",
       at(label_63 + "." + label_63 + "." + label_63 + "." + std::string(62, 'a')),
       "Server address is longer than 253 characters"},
      {"address with a label of 64", at(std::string(64, 'a') + ".example.net"),
       "Server address has a label longer than 63 characters"},
      {"address with an empty label", at("edge..example.net"), "Server address has an empty label"},
  };
}

// The accepted counterparts of the refused cases; a limit changed in the generator should be
// changed in both tables. Ids differ here, so the servers can stand together in one document.
std::vector<Server> engine_edge_servers() {
  return {
      ss_with("none", "none", ""),
      ss_with("ss-list", "2022-blake3-aes-128-gcm", std::string(KEY_16) + ":" + KEY_16),
      ss_with("ss-256", "2022-blake3-aes-256-gcm", KEY_32),
      tuic("tuic-bare", "5E6F7A8B9C0D4E1FA2B3C4D5E6F7A8B9"),
      tuic("tuic-braced", "{5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9}"),
      tuic("tuic-urn", "URN:UUID:5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9"),
      changed(tuic("tuic-h3", "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9"),
              [](Server& s) { s.alpn = "h3"; }),
      changed(vless_tls("idn"), [](Server& s) { s.address = IDN_PERCENT; }),
      changed(vless_tls("name-253"),
              [](Server& s) {
                const std::string label(63, 'a');
                // 189 + 3 + 61 = 253 characters, the maximum, plus a final dot. The server is
                // accepted, so that dot does not count toward the length.
                s.address = label + "." + label + "." + label + "." + std::string(61, 'a') + ".";
              }),
      changed(vless_tls("legacy-fp"), [](Server& s) { s.fingerprint = "chrome_pq"; }),
      reality("reality-no-sid", REALITY_KEY, std::nullopt),
      reality("reality-sid", "_-W8rZb3yN0cVt5KxE7hJm2LpA9sDfG4uIoP6eRwT3k", "0123456789ABCDEF"),
      changed(vless_tls("ws"),
              [](Server& s) {
                s.transport_type = "ws";
                // Both escapes are complete, one with a letter among its digits and one without,
                // so the '%' check must let them pass.
                s.ws_path = "/a%2Fb%41";
              }),
      changed(make_server("vmess-zero", "vmess"),
              [](Server& s) {
                s.uuid = "u";
                s.vmess_security = "zero";
              }),
      hysteria2("hy2", "salamander", "op"),
  };
}

std::vector<IpCidrCase> ip_cidr_cases() {
  return {
      {"10.0.0.0/8", true},
      {"10.0.0.1/8", true},  // host bits set
      {"0.0.0.0/0", true},
      {"192.168.1.1", true},
      {"192.168.1.1/32", true},
      {"2001:DB8::/32", true},
      {"::1", true},
      {"::/0", true},
      {"::ffff:1.2.3.4/120", true},
      {"fe80::1%eth0", true},
      {"2001:db8::/128", true},
      {"10.0.0.0/33", false},
      {"2001:db8::/129", false},
      {"not-an-ip", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/08", false},
      {"10.0.0.0/+8", false},
      {"10.0.0.0/-0", false},
      {"10.0.0.0/8 ", false},
      {" 10.0.0.0/8", false},
      {"010.0.0.1", false},
      {"256.0.0.1", false},
      {"10.0.0", false},
      {"[::1]", false},
      {"[2001:db8::]/32", false},
      {"fe80::1%eth0/64", true},
      {"fe80::1%eth0/129", true},  // the zone is "eth0/129"
      {"::ffff:1.2.3.4", true},
      {"::ffff:1.2.3.4/33", true},
      {"fe80::1%", false},
      {"10.0.0.1%eth0", false},
      {"10.0.0.0/8/8", false},
      {"example.com", false},
  };
}

// Gives 3 * 2 * 4 = 24 cases with the mode outermost and the DNS setting innermost, so the
// position is mode * 8 + tun * 4 + dns. The engine benchmark picks position 6, which is Global
// with TUN on and the third DNS setting; reordering the loops or the settings changes what it
// measures.
std::vector<DocumentCase> document_cases() {
  struct Dns {
    const char* remote;
    const char* direct;
  };
  // Each pair mixes forms: plain IPv4, bare IPv6 with a URL, an empty value with one that has
  // characters before the address, and bracketed IPv6 with a zoned one. The texts are literals, so
  // the pointers stay valid in the returned cases.
  const Dns dns_settings[] = {{"1.1.1.1", "77.88.8.8"},
                              {"2606:4700:4700::1111", "https://dns.example/q/secret"},
                              {"", "\xC2\xA0 9.9.9.9"},
                              {"[2001:db8::1]", "fe80::1%eth0"}};
  std::vector<DocumentCase> cases;
  for (RoutingMode mode : {RoutingMode::Global, RoutingMode::Rules, RoutingMode::Direct}) {
    for (bool tun : {false, true}) {
      for (const Dns& dns : dns_settings) cases.push_back({mode, tun, dns.remote, dns.direct});
    }
  }
  return cases;
}

DocumentOptions options_for(const DocumentCase& document_case,
                            const std::vector<RoutingRule>& rules) {
  // The rules are copied, so the options do not depend on the caller's list. Designated
  // initializers have to follow the order in which the struct declares its members.
  return {.socks_port = 20808,
          .mode = document_case.mode,
          .rules = rules,
          .tun_mode = document_case.tun,
          .dns_remote = document_case.dns_remote,
          .dns_direct = document_case.dns_direct};
}

}  // namespace core::config_gen::matrix
