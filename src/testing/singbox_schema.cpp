/*
 * Walks a sing-box configuration held as JSON and collects every problem found as a string "place:
 * what is wrong", instead of stopping at the first. One Checker goes by reference through the
 * section checks, which add to its list. Outbounds come before DNS and routes because they fill
 * the tags those two look names up in, and the DNS check returns the server tags the route check
 * needs. stage_of() later recognises problems by their text, so a message and its test there must
 * be changed together.
 */
#include "testing/singbox_schema.h"

#include <cctype>
#include <charconv>
#include <map>
#include <regex>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/ip_address.h"

namespace testing_support {
namespace {

using base::json::Value;
using Keys = std::set<std::string>;

// Fields every dialing object (outbounds, DNS servers) may carry.
const Keys DIAL_FIELDS = {"detour",
                          "bind_interface",
                          "inet4_bind_address",
                          "inet6_bind_address",
                          "routing_mark",
                          "reuse_addr",
                          "connect_timeout",
                          "tcp_fast_open",
                          "tcp_multi_path",
                          "udp_fragment",
                          "domain_resolver",
                          "network_strategy",
                          "network_type",
                          "fallback_network_type",
                          "fallback_delay",
                          "domain_strategy"};

// Works on its own copy of `keys`, so a caller passes just the fields peculiar to its type and
// gets the dial fields, "type" and "tag" added.
Keys with_dial(Keys keys) {
  keys.insert(DIAL_FIELDS.begin(), DIAL_FIELDS.end());
  keys.insert("type");
  keys.insert("tag");
  return keys;
}

// What one outbound type may and must hold. outbound_schemas() fills it by position, so the order
// of the members matters; a row that stops early keeps the defaults for the rest. The shadowsocks
// row gives two values and so needs a server and takes neither TLS nor a transport.
struct OutboundSchema {
  Keys allowed;
  std::vector<std::string> required_strings;  // besides server / server_port
  bool needs_server = true;
  // A missing "tls" object, or one that is not enabled, is then a problem in itself.
  bool needs_tls = false;
  // Whether "tls" is looked into. The types without it do not list "tls" in `allowed` either, so
  // there the field is reported as unknown.
  bool takes_tls = false;
  bool takes_transport = false;
};

// Built at the first call and shared from then on. A type that is not a key here is reported as no
// outbound type, so a new type starts with a row in this table; checks of its field values go into
// check_outbound().
const std::map<std::string, OutboundSchema>& outbound_schemas() {
  static const std::map<std::string, OutboundSchema> SCHEMAS = {
      {"direct", {with_dial({"override_address", "override_port"}), {}, false}},
      {"block", {{"type", "tag"}, {}, false}},
      {"selector",
       {{"type", "tag", "outbounds", "default", "interrupt_exist_connections"}, {}, false}},
      {"urltest",
       {{"type", "tag", "outbounds", "url", "interval", "tolerance", "idle_timeout",
         "interrupt_exist_connections"},
        {},
        false}},
      {"shadowsocks",
       {with_dial({"server", "server_port", "method", "password", "plugin", "plugin_opts",
                   "network", "udp_over_tcp", "multiplex"}),
        {"method", "password"}}},
      {"vmess",
       {with_dial({"server", "server_port", "uuid", "security", "alter_id", "global_padding",
                   "authenticated_length", "network", "tls", "packet_encoding", "transport",
                   "multiplex"}),
        {"uuid"},
        true,
        false,
        true,
        true}},
      {"vless",
       {with_dial({"server", "server_port", "uuid", "flow", "network", "tls", "packet_encoding",
                   "multiplex", "transport"}),
        {"uuid"},
        true,
        false,
        true,
        true}},
      {"trojan",
       {with_dial(
            {"server", "server_port", "password", "network", "tls", "multiplex", "transport"}),
        {"password"},
        true,
        false,
        true,
        true}},
      {"tuic",
       {with_dial({"server", "server_port", "uuid", "password", "congestion_control",
                   "udp_relay_mode", "udp_over_stream", "zero_rtt_handshake", "heartbeat",
                   "network", "tls"}),
        {"uuid"},
        true,
        true,
        true,
        false}},
      {"hysteria2",
       {with_dial({"server", "server_port", "server_ports", "hop_interval", "up_mbps", "down_mbps",
                   "obfs", "password", "network", "tls", "brutal_debug"}),
        {},
        true,
        true,
        true,
        false}},
  };
  return SCHEMAS;
}

// The prefix "2022-" has a meaning beyond the name: check_shadowsocks_password() takes it as the
// sign that the password must be a key in Base64.
const Keys SHADOWSOCKS_METHODS = {"2022-blake3-aes-128-gcm",
                                  "2022-blake3-aes-256-gcm",
                                  "2022-blake3-chacha20-poly1305",
                                  "none",
                                  "aes-128-gcm",
                                  "aes-192-gcm",
                                  "aes-256-gcm",
                                  "chacha20-ietf-poly1305",
                                  "xchacha20-ietf-poly1305",
                                  "aes-128-ctr",
                                  "aes-192-ctr",
                                  "aes-256-ctr",
                                  "aes-128-cfb",
                                  "aes-192-cfb",
                                  "aes-256-cfb",
                                  "rc4-md5",
                                  "chacha20-ietf",
                                  "xchacha20"};
// The documentation lists "aes-128-ctr"; the engine's loader refuses it and
// takes "aes-128-cfb".
const Keys VMESS_SECURITY = {"auto",        "none",        "zero",
                             "aes-128-cfb", "aes-128-gcm", "chacha20-poly1305"};
// An empty flow is not in the set, so a server without a flow has to leave the field out rather
// than set it to "".
const Keys VLESS_FLOWS = {"xtls-rprx-vision"};
const Keys TUIC_CONGESTION = {"cubic", "new_reno", "bbr"};
// The documented names, and the Chrome variants that uTLS dropped (sing-box
// 1.10 on), which still load as "chrome".
const Keys UTLS_FINGERPRINTS = {"chrome",
                                "firefox",
                                "edge",
                                "safari",
                                "360",
                                "qq",
                                "ios",
                                "android",
                                "random",
                                "randomized",
                                "chrome_psk",
                                "chrome_psk_shuffle",
                                "chrome_padding_psk_shuffle",
                                "chrome_pq",
                                "chrome_pq_psk"};
const Keys LOG_LEVELS = {"trace", "debug", "info", "warn", "warning", "error", "fatal", "panic"};
const Keys INBOUND_TYPES = {"socks", "http", "mixed", "tun", "direct", "redirect", "tproxy"};
const Keys DNS_TYPES = {"local", "hosts", "tcp",  "udp",    "tls",       "quic",
                        "https", "h3",    "dhcp", "fakeip", "tailscale", "resolved"};
const Keys RULE_ACTIONS = {"route", "route-options", "reject", "hijack-dns",
                           "sniff", "resolve",       "bypass"};
// Used twice in check_route(): as names a rule may carry, and as the list of fields whose values
// are read as strings. A field added here gets both.
const Keys RULE_STRING_LIST_FIELDS = {
    "domain",         "domain_suffix", "domain_keyword", "domain_regex", "ip_cidr",
    "source_ip_cidr", "protocol",      "network",        "inbound",      "process_name",
    "rule_set",       "clash_mode",    "port_range"};

// Gathers the problems and holds the field checks the sections share. Each check reports what it
// finds and returns; a value that cannot be used comes back as null or nullopt, so the caller can
// skip what depends on it and go on with the rest.
class Checker {
 public:
  std::vector<std::string> problems;

  void fail(const std::string& where, const std::string& what) {
    problems.push_back(where + ": " + what);
  }

  // Null means that the key is absent. Otherwise the pointer leads into `object` itself and is
  // good only as long as the document is neither changed nor destroyed.
  const Value* member(const Value& object, const std::string& key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
  }

  // Looks at names alone, not at values. A member "colour" in the log section gives "log.colour:
  // unknown field".
  void only_keys(const Value& object, const Keys& allowed, const std::string& where) {
    for (const auto& [key, value] : object.items()) {
      if (!allowed.contains(key)) fail(where + "." + key, "unknown field");
    }
  }

  // A required or optional string; returns it when present and a string.
  std::optional<std::string> string_field(const Value& object, const std::string& key,
                                          const std::string& where, bool required,
                                          bool non_empty = false) {
    // Nullopt stands for both an absent field and one of the wrong type. An absent optional field
    // adds no problem, a wrong type does whether the field is required or not.
    const Value* value = member(object, key);
    if (value == nullptr) {
      if (required) fail(where + "." + key, "missing");
      return std::nullopt;
    }
    if (!value->is_string()) {
      fail(where + "." + key, "must be a string");
      return std::nullopt;
    }
    // An empty text is reported but still returned below, so a caller that tests the text further
    // may have to leave out the empty one, as check_tls() does with the REALITY key, or it is
    // reported twice.
    if (non_empty && value->get<std::string>().empty())
      fail(where + "." + key, "must not be empty");
    return value->get<std::string>();
  }

  // An absent field passes; the strings "true" and "false" and the numbers 0 and 1 do not.
  void bool_field(const Value& object, const std::string& key, const std::string& where) {
    const Value* value = member(object, key);
    if (value != nullptr && !value->is_boolean()) fail(where + "." + key, "must be a boolean");
  }

  // A port of `lowest`-65535 (an outbound's server port may be 0: the engine
  // loads it, and its dials fail).
  std::optional<long long> port_field(const Value& object, const std::string& key,
                                      const std::string& where, bool required,
                                      long long lowest = 1) {
    const Value* value = member(object, key);
    if (value == nullptr) {
      if (required) fail(where + "." + key, "missing");
      return std::nullopt;
    }
    // A port written as a string, such as "443", or as 443.5 is refused here and not converted.
    if (!value->is_number_integer()) {
      fail(where + "." + key, "must be an integer");
      return std::nullopt;
    }
    const long long port = value->get<long long>();
    // With the default lowest, 0 and 65536 are both refused; with a lowest of 0 the first passes.
    // A refused port is not returned, so check_inbounds() does not compare it with the others.
    if (port < lowest || port > 65535) {
      fail(where + "." + key, fmt::format("port {} out of range {}-65535", port, lowest));
      return std::nullopt;
    }
    return port;
  }

  void one_of(const std::optional<std::string>& value, const Keys& words,
              const std::string& where) {
    // No value is no problem here: string_field() has already reported a required field that is
    // missing or a field of the wrong type, and its result can be passed straight in.
    if (value && !words.contains(*value)) fail(where, fmt::format("'{}' is not accepted", *value));
  }

  // A string or an array of strings ("you can ignore the JSON array for one item").
  std::vector<std::string> string_list(const Value& value, const std::string& where) {
    // The usable strings are returned even when other elements are not strings, so the caller
    // still checks those. ["a", 1, "b"] gives "a" and "b" and one problem; an empty array gives
    // nothing and no problem.
    std::vector<std::string> out;
    if (value.is_string()) {
      out.push_back(value.get<std::string>());
    } else if (value.is_array()) {
      for (const Value& element : value) {
        if (element.is_string()) {
          out.push_back(element.get<std::string>());
        } else {
          fail(where, "must hold strings only");
        }
      }
    } else {
      fail(where, "must be a string or an array of strings");
    }
    return out;
  }
};

// "10.0.0.0/8" (a length without leading zeros), else a bare address, which
// the engine reads as a one-address range (its own route-rule example lists
// "192.168.0.1"); a bare IPv6 address may end in a zone, "%" and any text.
bool is_cidr(const std::string& text) {
  // The last slash splits off the length; when the two parts make no valid range the text is not
  // refused yet but tried as a bare address below.
  if (const auto slash = text.rfind('/'); slash != std::string::npos) {
    auto address = base::ip::parse(std::string_view(text).substr(0, slash));
    const std::string_view prefix = std::string_view(text).substr(slash + 1);
    int bits = -1;
    auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
    // from_chars takes a minus sign, and -1 would pass the upper limit, so the length must consist
    // of digits. Comparing `end` with the text's end refuses "8x", and the leading-zero test
    // refuses "08" but lets "0" through. The limit depends on the family: 33 is too long for IPv4
    // and fine for IPv6.
    if (address && error == std::errc() && end == prefix.data() + prefix.size() &&
        prefix.find_first_not_of("0123456789") == std::string_view::npos &&
        !(prefix.size() > 1 && prefix[0] == '0') && bits <= (address->is_v4() ? 32 : 128)) {
      return true;
    }
  }
  // Also reached by a text whose slash belongs to a zone: "fe80::1%a/b" has no numeric length
  // after the slash, but is an address with the zone "a/b".
  const auto percent = text.find('%');
  if (percent == std::string::npos) return base::ip::parse(text).has_value();
  // The zone needs at least one character, so "fe80::1%" fails, and only an IPv6 address may stand
  // before it.
  return percent + 1 < text.size() &&
         base::ip::parse_v6(std::string_view(text).substr(0, percent)).has_value();
}

// The hyphenated and the bare forms, the hyphenated one also in braces or as
// a URN (the engine reads all four).
const std::regex UUID(
    "(\\{|[Uu][Rr][Nn]:[Uu][Uu][Ii][Dd]:)?"
    "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}?|"
    "[0-9A-Fa-f]{32}");
// 43 characters of six bits hold 258 bits, the fewest that can carry the 256 of a 32-byte key.
// This pattern and those around it are used with regex_match, so they have to cover the whole
// text.
const std::regex REALITY_PUBLIC_KEY("[A-Za-z0-9_-]{43}");
// Pairs of digits, so "0a1b" passes and "abc" does not; zero pairs are allowed too, which makes an
// empty short id valid.
const std::regex REALITY_SHORT_ID("([0-9A-Fa-f]{2}){0,8}");
// Standard Base64 with padding of a 16-byte and of a 32-byte key.
const std::regex KEY_16("[A-Za-z0-9+/]{22}==");
// 32 bytes fill 43 characters and one padding sign, 16 bytes fill 22 and two signs; both totals,
// 44 and 24, are multiples of four.
const std::regex KEY_32("[A-Za-z0-9+/]{43}=");

// Every "%" followed by two hex digits. (A loop, not a regex: libstdc++'s
// regex recurses once per character.)
bool escapes_well_formed(const std::string& text) {
  // The cast is needed because isxdigit() is undefined for the negative values a plain char may
  // have.
  auto hex = [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; };
  // The search goes on three characters later, behind the whole escape. In "%2541" the escape is
  // "%25" and "41" is plain text.
  for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 3)) {
    // The length is tested first so that neither index runs past the end: in "a%4" the sign is at
    // 1 and 1 + 2 equals the size, so the escape is cut short.
    if (at + 2 >= text.size() || !hex(text[at + 1]) || !hex(text[at + 2])) return false;
  }
  return true;
}

// Every method but "none" needs a password; a 2022 method's password is the
// Base64 of its key (16 bytes for aes-128, else 32), and the AES ones take a
// ":"-joined list of such keys (identity keys, then the user's key).
void check_shadowsocks_password(Checker& c, const std::string& method, const std::string& password,
                                const std::string& where) {
  // With this method an empty password passes as well. The field itself must still be there, since
  // the shadowsocks row lists it among the required strings.
  if (method == "none") return;
  if (password.empty()) return c.fail(where + ".password", "must not be empty");
  // The passwords of the other methods are free text, and there is nothing more to check in them.
  if (!method.starts_with("2022-")) return;
  const std::regex& key = method == "2022-blake3-aes-128-gcm" ? KEY_16 : KEY_32;
  std::vector<std::string> keys;
  std::size_t start = 0;
  // Cuts the password at each colon; the rest after the last colon is added behind the loop. A
  // password without a colon thus gives one key, and "a:" gives "a" and an empty key, which fails
  // the pattern below.
  for (std::size_t colon; (colon = password.find(':', start)) != std::string::npos;
       start = colon + 1) {
    keys.push_back(password.substr(start, colon - start));
  }
  keys.push_back(password.substr(start));
  if (keys.size() > 1 && method == "2022-blake3-chacha20-poly1305") {
    return c.fail(where + ".password", "takes one key only with this method");
  }
  for (const std::string& one : keys) {
    // The first bad key ends the check, so a password gives at most one problem however many of
    // its keys are wrong.
    if (!std::regex_match(one, key)) {
      return c.fail(where + ".password", fmt::format("is not the Base64 of a key of {}", method));
    }
  }
}

// Checks the contents of a "tls" object whether or not it is enabled. Whether the outbound needs
// TLS at all is left to check_outbound(), which knows the type.
void check_tls(Checker& c, const Value& tls, const std::string& where) {
  if (!tls.is_object()) return c.fail(where, "must be an object");
  c.only_keys(tls,
              {"enabled", "disable_sni", "server_name", "insecure", "alpn", "min_version",
               "max_version", "cipher_suites", "certificate", "certificate_path", "ech", "utls",
               "reality", "fragment", "record_fragment"},
              where);
  c.bool_field(tls, "enabled", where);
  c.string_field(tls, "server_name", where, false);
  // Remembered past the uTLS block because REALITY depends on it; it stays false when "utls" is
  // absent or not an object.
  bool utls_enabled = false;
  if (const Value* utls = c.member(tls, "utls")) {
    if (!utls->is_object()) {
      c.fail(where + ".utls", "must be an object");
    } else {
      c.only_keys(*utls, {"enabled", "fingerprint"}, where + ".utls");
      c.bool_field(*utls, "enabled", where + ".utls");
      utls_enabled = utls->value("enabled", false) == true;
      // The fingerprint is optional, but one that is given has to be a known name even while uTLS
      // is disabled.
      c.one_of(c.string_field(*utls, "fingerprint", where + ".utls", false), UTLS_FINGERPRINTS,
               where + ".utls.fingerprint");
    }
  }
  if (const Value* reality = c.member(tls, "reality")) {
    if (!reality->is_object()) return c.fail(where + ".reality", "must be an object");
    c.only_keys(*reality, {"enabled", "public_key", "short_id"}, where + ".reality");
    c.bool_field(*reality, "enabled", where + ".reality");
    // The public key and the needs for uTLS and TLS count only while REALITY is enabled. A
    // disabled block may leave the key out, though its short id is checked either way.
    if (reality->value("enabled", false) == true) {
      // The key is read as URL-safe Base64 without padding and must give 32
      // bytes; the short id as hex into 8 bytes.
      auto key = c.string_field(*reality, "public_key", where + ".reality", true, true);
      // string_field() has already reported an empty key, which would fail the pattern as well.
      if (key && !key->empty() && !std::regex_match(*key, REALITY_PUBLIC_KEY)) {
        c.fail(where + ".reality.public_key", "is not 32 bytes of URL-safe Base64");
      }
      if (!utls_enabled) c.fail(where + ".reality", "needs uTLS enabled");
      if (tls.value("enabled", false) != true) c.fail(where + ".reality", "needs TLS enabled");
    }
    if (auto short_id = c.string_field(*reality, "short_id", where + ".reality", false);
        short_id && !std::regex_match(*short_id, REALITY_SHORT_ID)) {
      c.fail(where + ".reality.short_id", "is not up to 16 hex digits, an even number of them");
    }
  }
}

// Goes by the transport's type. For ws and grpc the fields are checked too; http, quic and
// httpupgrade are accepted by name and their fields are not looked at.
void check_transport(Checker& c, const Value& transport, const std::string& where) {
  if (!transport.is_object()) return c.fail(where, "must be an object");
  auto type = c.string_field(transport, "type", where, true);
  if (!type) return;
  if (*type == "ws") {
    c.only_keys(transport, {"type", "path", "headers", "max_early_data", "early_data_header_name"},
                where);
    // The path becomes part of a URL: a "%" must start an escape.
    if (auto path = c.string_field(transport, "path", where, false);
        path && !escapes_well_formed(*path)) {
      c.fail(where + ".path", "has a '%' without two hex digits after it");
    }
    // A negative number, a fraction and a number in quotes all fail this test.
    if (const Value* early = c.member(transport, "max_early_data");
        early && !early->is_number_unsigned()) {
      c.fail(where + ".max_early_data", "must be a non-negative integer");
    }
    c.string_field(transport, "early_data_header_name", where, false);
    if (const Value* headers = c.member(transport, "headers")) {
      if (!headers->is_object()) {
        c.fail(where + ".headers", "must be an object");
      } else {
        // Each header may have one value or a list of them. The strings returned are not needed;
        // the call is made for the problems it reports.
        for (const auto& [name, value] : headers->items())
          c.string_list(value, where + ".headers." + name);
      }
    }
  } else if (*type == "grpc") {
    c.only_keys(transport,
                {"type", "service_name", "idle_timeout", "ping_timeout", "permit_without_stream"},
                where);
    c.string_field(transport, "service_name", where, false);
  } else if (*type != "http" && *type != "quic" && *type != "httpupgrade") {
    c.fail(where + ".type", fmt::format("'{}' is not a transport", *type));
  }
}

// Checks one outbound against the row of its type, then the fields whose values matter for that
// type. The caller has read `type` already and reported it if missing. References to other
// outbounds are not followed here; check_group() does that for groups.
void check_outbound(Checker& c, const Value& outbound, const std::string& where,
                    const std::string& type) {
  auto schema = outbound_schemas().find(type);
  if (schema == outbound_schemas().end()) {
    // Without a row it is not known which fields are allowed, so an unknown type gives this one
    // problem and no more.
    return c.fail(where + ".type", fmt::format("'{}' is not an outbound type", type));
  }
  const OutboundSchema& s = schema->second;
  c.only_keys(outbound, s.allowed, where);
  // Kept outside the block because the TLS check below needs it; it stays empty for types without
  // a server, which skips that check.
  std::optional<std::string> server;
  if (s.needs_server) {
    // The engine loads an empty server (its dials fail) but for TLS below.
    server = c.string_field(outbound, "server", where, true);
    // hysteria2 may name several ports in "server_ports" in place of one. In that case
    // "server_port" is neither required nor checked.
    if (!(type == "hysteria2" && c.member(outbound, "server_ports"))) {
      c.port_field(outbound, "server_port", where, true, 0);
    }
  }
  // TLS verifies the server's name: the server_name, else the server.
  if (const Value* tls = c.member(outbound, "tls");
      server && server->empty() && tls && tls->is_object() &&
      tls->value("enabled", false) == true && tls->value("server_name", std::string()).empty() &&
      tls->value("insecure", false) != true) {
    // Reached with server "", TLS enabled and no server_name. Setting either name, or "insecure",
    // which gives up the verification, avoids it.
    c.fail(where + ".tls.server_name", "missing while the server is empty");
  }
  // Only presence and type are tested here; the blocks by type further down look at the values.
  for (const std::string& key : s.required_strings) c.string_field(outbound, key, where, true);
  if (const Value* tls = c.member(outbound, "tls")) {
    if (s.takes_tls) check_tls(c, *tls, where + ".tls");
  } else if (s.needs_tls) {
    c.fail(where + ".tls", "missing");
  }
  // For a type that cannot do without TLS a "tls" object alone is not enough: one with "enabled"
  // false or left out is a problem too.
  if (s.needs_tls) {
    if (const Value* tls = c.member(outbound, "tls");
        tls && tls->is_object() && tls->value("enabled", false) != true) {
      c.fail(where + ".tls.enabled", "must be true");
    }
  }
  if (const Value* transport = c.member(outbound, "transport"); transport && s.takes_transport) {
    check_transport(c, *transport, where + ".transport");
    // QUIC runs inside TLS: the engine refuses the transport without it.
    const Value* tls = c.member(outbound, "tls");
    // Written so that a missing "tls", one that is no object and one that is not enabled all count
    // as no TLS.
    if (transport->is_object() && transport->value("type", std::string()) == "quic" &&
        !(tls && tls->is_object() && tls->value("enabled", false) == true)) {
      c.fail(where + ".transport", "a QUIC transport needs TLS enabled");
    }
  }
  if (type == "shadowsocks") {
    // Read as optional this time, because the loop over required_strings has reported a missing
    // method; asking again as required would report it twice. The same holds for the password
    // below and for tuic's uuid.
    auto method = c.string_field(outbound, "method", where, false);
    c.one_of(method, SHADOWSOCKS_METHODS, where + ".method");
    auto password = c.string_field(outbound, "password", where, false);
    // Which form the password must have depends on the method, so both have to be there.
    if (method && password) check_shadowsocks_password(c, *method, *password, where);
  } else if (type == "vmess") {
    c.one_of(c.string_field(outbound, "security", where, false), VMESS_SECURITY,
             where + ".security");
    if (const Value* alter_id = c.member(outbound, "alter_id");
        alter_id && !alter_id->is_number_unsigned()) {
      c.fail(where + ".alter_id", "must be a non-negative integer");
    }
  } else if (type == "vless") {
    c.one_of(c.string_field(outbound, "flow", where, false), VLESS_FLOWS, where + ".flow");
  } else if (type == "tuic") {
    // The pattern takes the opening and the closing brace independently of each other, so the
    // comparison is what refuses a text with only one of them. The form is checked for tuic alone;
    // for vmess and vless the id has to be present and a string.
    if (auto uuid = c.string_field(outbound, "uuid", where, false);
        uuid &&
        (!std::regex_match(*uuid, UUID) || uuid->starts_with('{') != uuid->ends_with('}'))) {
      c.fail(where + ".uuid", "is not a UUID");
    }
    c.one_of(c.string_field(outbound, "congestion_control", where, false), TUIC_CONGESTION,
             where + ".congestion_control");
  } else if (type == "hysteria2") {
    if (const Value* obfs = c.member(outbound, "obfs")) {
      if (!obfs->is_object()) {
        c.fail(where + ".obfs", "must be an object");
      } else {
        c.only_keys(*obfs, {"type", "password"}, where + ".obfs");
        c.one_of(c.string_field(*obfs, "type", where + ".obfs", true), {"salamander"},
                 where + ".obfs.type");
        // salamander keys its obfuscation with the password.
        c.string_field(*obfs, "password", where + ".obfs", true, true);
      }
    }
  }
}

// Checks the member list of a selector or urltest. `tags` must already hold the tags of all
// outbounds, since a group may name one that stands later in the array.
void check_group(Checker& c, const Value& outbound, const std::string& where,
                 const std::string& own_tag, const std::set<std::string>& tags) {
  const Value* members = c.member(outbound, "outbounds");
  if (members == nullptr) return c.fail(where + ".outbounds", "missing");
  // An empty group is refused because it would have no outbound to choose.
  if (!members->is_array() || members->empty()) {
    return c.fail(where + ".outbounds", "must be a non-empty array");
  }
  std::set<std::string> listed;
  for (std::size_t i = 0; i < members->size(); ++i) {
    const std::string at = fmt::format("{}.outbounds[{}]", where, i);
    if (!(*members)[i].is_string()) {
      c.fail(at, "must be a string");
      continue;
    }
    const std::string tag = (*members)[i].get<std::string>();
    if (!tags.contains(tag)) c.fail(at, fmt::format("names no outbound '{}'", tag));
    // The group's own tag is among `tags`, so the test above lets it through and it needs one of
    // its own.
    if (tag == own_tag) c.fail(at, "names its own group");
    // A member that names no outbound is listed all the same: a default that repeats the wrong
    // name then adds no second problem.
    listed.insert(tag);
  }
  // Compared with the group's members and not with all tags. With members "a" and "b", a default
  // of "c" is a problem even when an outbound "c" exists.
  if (auto chosen = c.string_field(outbound, "default", where, false);
      chosen && !listed.contains(*chosen)) {
    c.fail(where + ".default", fmt::format("'{}' is not in the group", *chosen));
  }
}

// Goes over the array twice: first to collect every tag, then to check each outbound, so that
// groups can refer forwards. `tags` and `by_tag` are results as well, used by the DNS and route
// checks; the pointers in `by_tag` lead into `document`, which must outlive them.
void check_outbounds(Checker& c, const Value& document, std::set<std::string>& tags,
                     std::map<std::string, const Value*>& by_tag) {
  const Value* outbounds = c.member(document, "outbounds");
  if (outbounds == nullptr) return;
  // The tags stay empty on this path, so names of outbounds in other sections are then reported as
  // unknown too.
  if (!outbounds->is_array()) return c.fail("outbounds", "must be an array");
  for (std::size_t i = 0; i < outbounds->size(); ++i) {
    const Value& outbound = (*outbounds)[i];
    const std::string where = fmt::format("outbounds[{}]", i);
    if (!outbound.is_object()) {
      c.fail(where, "must be an object");
      continue;
    }
    auto tag = c.string_field(outbound, "tag", where, true);
    // The engine names an untagged outbound itself: no member "" is found.
    if (tag && tag->empty()) {
      c.fail(where + ".tag", "is empty");
      // Skips the registration only; the second loop still checks the outbound's type and fields.
      continue;
    }
    if (tag && !tags.insert(*tag).second)
      c.fail(where + ".tag", fmt::format("'{}' used twice", *tag));
    // For a tag used twice the later outbound replaces the earlier one here, while `tags` holds
    // the name once.
    if (tag) by_tag[*tag] = &outbound;
  }
  for (std::size_t i = 0; i < outbounds->size(); ++i) {
    const Value& outbound = (*outbounds)[i];
    const std::string where = fmt::format("outbounds[{}]", i);
    // The first loop has reported this element already.
    if (!outbound.is_object()) continue;
    auto type = c.string_field(outbound, "type", where, true);
    if (!type) continue;
    check_outbound(c, outbound, where, *type);
    if (*type == "selector" || *type == "urltest") {
      check_group(c, outbound, where, outbound.value("tag", std::string()), tags);
    }
  }
}

// Checks each inbound's type, tag, address and port and compares tags and ports between them.
// Fields that belong to one type of inbound are not looked at, and unknown ones are not reported.
void check_inbounds(Checker& c, const Value& document) {
  const Value* inbounds = c.member(document, "inbounds");
  if (inbounds == nullptr) return;
  if (!inbounds->is_array()) return c.fail("inbounds", "must be an array");
  std::set<std::string> tags;
  // From a port to the index of the first inbound that uses it, for naming that one in the
  // message.
  std::map<long long, std::size_t> ports;
  for (std::size_t i = 0; i < inbounds->size(); ++i) {
    const Value& inbound = (*inbounds)[i];
    const std::string where = fmt::format("inbounds[{}]", i);
    if (!inbound.is_object()) {
      c.fail(where, "must be an object");
      continue;
    }
    c.one_of(c.string_field(inbound, "type", where, true), INBOUND_TYPES, where + ".type");
    // An inbound may go without a tag, but a tag that is given must not be empty or used before.
    if (auto tag = c.string_field(inbound, "tag", where, false, true);
        tag && !tags.insert(*tag).second) {
      c.fail(where + ".tag", fmt::format("'{}' used twice", *tag));
    }
    if (auto listen = c.string_field(inbound, "listen", where, true);
        listen && !base::ip::parse(*listen)) {
      c.fail(where + ".listen", fmt::format("'{}' is not an IP address", *listen));
    }
    if (auto port = c.port_field(inbound, "listen_port", where, true)) {
      // emplace() leaves an existing entry alone, so `at` shows the first user. With port 1080 at
      // indexes 0 and 2 the problem reads "inbounds[2].listen_port: 1080 is also inbounds[0]'s".
      // Ports are compared by number alone, whatever the listen address.
      auto [at, fresh] = ports.emplace(*port, i);
      if (!fresh)
        c.fail(where + ".listen_port", fmt::format("{} is also inbounds[{}]'s", *port, at->second));
    }
  }
}

// An IP address as a DNS server's "server" (the engine also reads one in
// brackets, and an IPv6 one with a zone).
bool is_dns_address(const std::string& text) {
  const std::string_view bare = base::ip::strip_brackets(text);
  if (base::ip::parse(bare)) return true;
  const auto percent = bare.find('%');
  // Both conditions are needed: some text after the "%" and an IPv6 address before it.
  // "fe80::1%eth0" passes, "fe80::1%" does not.
  return percent != std::string_view::npos && percent + 1 < bare.size() &&
         base::ip::parse_v6(bare.substr(0, percent)).has_value();
}

// Checks the DNS section and returns the tags of its servers for check_route(). The set is
// returned on every path, empty when there is no usable section, so a route that names a resolver
// is then reported.
std::set<std::string> check_dns(Checker& c, const Value& document,
                                const std::set<std::string>& outbound_tags,
                                const std::map<std::string, const Value*>& by_tag) {
  std::set<std::string> tags;
  const Value* dns = c.member(document, "dns");
  if (dns == nullptr) return tags;
  if (!dns->is_object()) {
    c.fail("dns", "must be an object");
    return tags;
  }
  c.only_keys(*dns,
              {"servers", "rules", "final", "strategy", "disable_cache", "disable_expire",
               "independent_cache", "cache_capacity", "reverse_mapping", "client_subnet"},
              "dns");
  const Value* servers = c.member(*dns, "servers");
  // This does not end the check: the final server is still looked up below, and with no tags
  // collected any name there is reported too.
  if (servers != nullptr && !servers->is_array()) c.fail("dns.servers", "must be an array");
  if (servers != nullptr && servers->is_array()) {
    for (std::size_t i = 0; i < servers->size(); ++i) {
      const Value& server = (*servers)[i];
      const std::string where = fmt::format("dns.servers[{}]", i);
      if (!server.is_object()) {
        c.fail(where, "must be an object");
        continue;
      }
      // Unlike an inbound, a DNS server must have a tag, and not an empty one.
      if (auto tag = c.string_field(server, "tag", where, true, true);
          tag && !tags.insert(*tag).second) {
        c.fail(where + ".tag", fmt::format("'{}' used twice", *tag));
      }
    }
    for (std::size_t i = 0; i < servers->size(); ++i) {
      const Value& server = (*servers)[i];
      const std::string where = fmt::format("dns.servers[{}]", i);
      if (!server.is_object()) continue;
      auto type = c.string_field(server, "type", where, true);
      c.one_of(type, DNS_TYPES, where + ".type");
      if (!type) continue;
      static const Keys REMOTE = {"tcp", "udp", "tls", "quic", "https", "h3"};
      // Only types reached over the network have an address, a port and a detour to check. For the
      // others, such as "local" or "fakeip", the checks end with the tag and the type.
      if (!REMOTE.contains(*type)) continue;
      Keys allowed = with_dial({"server", "server_port"});
      // What may be added depends on how the queries travel: the HTTP types take a path, headers
      // and TLS, "tls" and "quic" take TLS, and for "tcp" and "udp" a "tls" member is an unknown
      // field.
      if (*type == "https" || *type == "h3") {
        allowed.insert({"path", "headers", "tls"});
      } else if (*type == "tls" || *type == "quic") {
        allowed.insert("tls");
      }
      c.only_keys(server, allowed, where);
      auto address = c.string_field(server, "server", where, true, true);
      // The port may be left out, but one that is given must lie in 1-65535.
      c.port_field(server, "server_port", where, false);
      // An address needs no lookup, and a server with its own "domain_resolver" has one to look
      // its name up; only a name without that goes further.
      if (address && !is_dns_address(*address) && !c.member(server, "domain_resolver")) {
        const Value* route = c.member(document, "route");
        // The engine reads the name at its check unless a resolver or a
        // detour outbound is there to look it up later.
        if (c.member(server, "detour") != nullptr ||
            (route != nullptr && route->is_object() &&
             c.member(*route, "default_domain_resolver") != nullptr)) {
          // The wording differs from the other branch on purpose: stage_of() finds this text and
          // puts the problem at use, while the one below matches nothing there and counts for the
          // engine's check.
          c.fail(where + ".server", "a domain name needs domain_resolver");
        } else {
          c.fail(where + ".server", "a domain name with no domain resolver at all");
        }
      }
      if (auto detour = c.string_field(server, "detour", where, false)) {
        auto target = by_tag.find(*detour);
        if (!outbound_tags.contains(*detour)) {
          // Tested first because `target` can be relied on only for a tag that is known.
          c.fail(where + ".detour", fmt::format("names no outbound '{}'", *detour));
        } else if (target != by_tag.end() && target->second->value("type", "") == "direct" &&
                   target->second->size() == 2) {
          c.fail(where + ".detour", "an empty direct outbound is not a valid detour");
        }
      }
    }
  }
  // Looked up after the loops, when the tags of all servers are known, so the final server may
  // stand anywhere in the list.
  if (auto final_server = c.string_field(*dns, "final", "dns", false);
      final_server && !tags.contains(*final_server)) {
    c.fail("dns.final", fmt::format("names no DNS server '{}'", *final_server));
  }
  return tags;
}

// Checks the route section last of those linked by names: it needs the outbound tags and the DNS
// server tags, both complete. Rule sets are accepted by name only and their contents are not
// looked at.
void check_route(Checker& c, const Value& document, const std::set<std::string>& outbound_tags,
                 const std::set<std::string>& dns_tags) {
  const Value* route = c.member(document, "route");
  if (route == nullptr) return;
  if (!route->is_object()) return c.fail("route", "must be an object");
  c.only_keys(*route,
              {"rules", "rule_set", "final", "auto_detect_interface", "override_android_vpn",
               "default_interface", "default_mark", "find_process", "default_domain_resolver",
               "default_network_strategy", "default_network_type", "default_fallback_network_type",
               "default_fallback_delay"},
              "route");
  c.bool_field(*route, "auto_detect_interface", "route");
  if (auto final_tag = c.string_field(*route, "final", "route", false);
      final_tag && !outbound_tags.contains(*final_tag)) {
    c.fail("route.final", fmt::format("names no outbound '{}'", *final_tag));
  }
  if (const Value* resolver = c.member(*route, "default_domain_resolver")) {
    std::optional<std::string> tag;
    // The resolver is given either as a tag or as an object with the tag in "server"; both forms
    // end in `tag` and share the lookup below.
    if (resolver->is_string()) {
      tag = resolver->get<std::string>();
    } else if (resolver->is_object()) {
      tag = c.string_field(*resolver, "server", "route.default_domain_resolver", true);
    } else {
      c.fail("route.default_domain_resolver", "must be a string or an object");
    }
    // `tag` is empty when the form was wrong, which has been reported, so no second problem
    // follows.
    if (tag && !dns_tags.contains(*tag)) {
      c.fail("route.default_domain_resolver", fmt::format("names no DNS server '{}'", *tag));
    }
  }
  const Value* rules = c.member(*route, "rules");
  if (rules == nullptr) return;
  if (!rules->is_array()) return c.fail("route.rules", "must be an array");
  for (std::size_t i = 0; i < rules->size(); ++i) {
    const Value& rule = (*rules)[i];
    const std::string where = fmt::format("route.rules[{}]", i);
    if (!rule.is_object()) {
      c.fail(where, "must be an object");
      continue;
    }
    // A rule without an action counts as "route", so it needs an outbound like one that says so.
    const std::string action = rule.value("action", std::string("route"));
    c.one_of(action, RULE_ACTIONS, where + ".action");
    // Starts from the fields that hold strings and adds the others to a copy. Those added here are
    // checked by name only, apart from the action and the outbound.
    Keys allowed = RULE_STRING_LIST_FIELDS;
    allowed.insert({"action", "outbound", "invert", "port", "source_port", "ip_is_private",
                    "override_address", "override_port", "network_strategy", "sniffer", "timeout",
                    "method", "no_drop", "server", "strategy"});
    c.only_keys(rule, allowed, where);
    // The outbound goes with this action alone: {"action": "route"} lacks one, and {"action":
    // "reject", "outbound": "a"} has one too many, even if "a" exists.
    if (action == "route") {
      auto outbound = c.string_field(rule, "outbound", where, true);
      if (outbound && !outbound_tags.contains(*outbound)) {
        c.fail(where + ".outbound", fmt::format("names no outbound '{}'", *outbound));
      }
    } else if (c.member(rule, "outbound")) {
      c.fail(where + ".outbound", fmt::format("not allowed with action '{}'", action));
    }
    for (const std::string& key : RULE_STRING_LIST_FIELDS) {
      const Value* field = c.member(rule, key);
      if (field == nullptr) continue;
      // A single string and an array are treated alike, and each value gives its own problem.
      for (const std::string& value : c.string_list(*field, where + "." + key)) {
        // An empty keyword has its own wording because stage_of() places it at use; other empty
        // values keep to the engine's check.
        if (value.empty() && key == "domain_keyword") {
          c.fail(where + "." + key, "holds an empty keyword, which every name holds");
        } else if (value.empty()) {
          c.fail(where + "." + key, "holds an empty value");
        }
        if ((key == "ip_cidr" || key == "source_ip_cidr") && !is_cidr(value)) {
          c.fail(where + "." + key, fmt::format("'{}' is not a CIDR range", value));
        }
      }
    }
  }
}

// A level that is given must be one of the known words; "output" is accepted by name without a
// look at its value.
void check_log(Checker& c, const Value& document) {
  const Value* log = c.member(document, "log");
  if (log == nullptr) return;
  if (!log->is_object()) return c.fail("log", "must be an object");
  c.only_keys(*log, {"disabled", "level", "output", "timestamp"}, "log");
  c.one_of(c.string_field(*log, "level", "log", false), LOG_LEVELS, "log.level");
  c.bool_field(*log, "timestamp", "log");
  c.bool_field(*log, "disabled", "log");
}

// Looks into "clash_api" only; the other two members are accepted by name. Each early return means
// there is nothing further to check.
void check_experimental(Checker& c, const Value& document) {
  const Value* experimental = c.member(document, "experimental");
  if (experimental == nullptr) return;
  if (!experimental->is_object()) return c.fail("experimental", "must be an object");
  c.only_keys(*experimental, {"cache_file", "clash_api", "v2ray_api"}, "experimental");
  const Value* api = c.member(*experimental, "clash_api");
  if (api == nullptr) return;
  const std::string where = "experimental.clash_api";
  if (!api->is_object()) return c.fail(where, "must be an object");
  c.only_keys(*api,
              {"external_controller", "external_ui", "external_ui_download_url",
               "external_ui_download_detour", "secret", "default_mode",
               "access_control_allow_origin", "access_control_allow_private_network"},
              where);
  c.string_field(*api, "secret", where, false);
  auto controller = c.string_field(*api, "external_controller", where, false);
  // No controller, or an empty one, is accepted and leaves no address to take apart.
  if (!controller || controller->empty()) return;
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9090"
  // gives "[::1]" and "9090".
  const auto colon = controller->rfind(':');
  if (colon == std::string::npos) return c.fail(where + ".external_controller", "needs host:port");
  // Copied into a string in the same statement because substr() returns a temporary, which a view
  // kept for later would outlive.
  const std::string host(base::ip::strip_brackets(controller->substr(0, colon)));
  if (!base::ip::parse(host)) c.fail(where + ".external_controller", "host is not an IP address");
  const std::string port_text = controller->substr(colon + 1);
  int port = -1;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Covers a text without a number, one with something behind it such as "9090x", where `end`
  // stops at the "x", and numbers outside 1-65535. For 0 the message is exactly the one stage_of()
  // compares with.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
      port > 65535) {
    c.fail(where + ".external_controller", fmt::format("'{}' is not a port", port_text));
  }
}

}  // namespace

// Which problems the real engine lets past its `check`, as it was seen to
// on each of the fault cases (singbox_schema_cases.h): by the place and the
// words of the problem.
EngineStage stage_of(std::string_view problem) {
  // The tests run from top to bottom and the first match decides, so a narrow case has to stand
  // before a wider one that would also match it.
  const auto has = [&](std::string_view part) { return problem.find(part) != std::string::npos; };
  // A route rule's outbound and a server's id are looked up when used.
  if (problem.starts_with("route.rules[") && has("].outbound: ")) return EngineStage::Use;
  // Only a missing id counts as found at use. A tuic id of the wrong form ends in "is not a UUID"
  // and falls through to the engine's check.
  if (problem.starts_with("outbounds[") && problem.ends_with(".uuid: missing")) {
    return EngineStage::Use;
  }
  if (has(": a domain name needs domain_resolver")) return EngineStage::Use;
  // The engine matches an empty keyword against every name, and listens on a
  // port of its own choosing for controller port 0.
  if (has(": holds an empty keyword")) return EngineStage::Use;
  // Must come before the test for any controller problem further down, which would put port 0 at
  // the engine's start.
  if (problem == "experimental.clash_api.external_controller: '0' is not a port") {
    return EngineStage::Use;
  }
  // An untagged outbound runs, but nothing can name it.
  if (problem.starts_with("outbounds[") && problem.ends_with(".tag: is empty")) {
    return EngineStage::Use;
  }
  // The names of other parts, resolved when the engine starts them.
  if (problem.starts_with("outbounds[") && has(": names no outbound '")) return EngineStage::Run;
  if (has(".default: '") && problem.ends_with("' is not in the group")) return EngineStage::Run;
  if (problem.starts_with("route.final: names no outbound")) return EngineStage::Run;
  // Takes every problem of a server's detour, both an unknown name and an empty direct outbound.
  if (problem.starts_with("dns.servers[") && has(".detour: ")) return EngineStage::Run;
  if (problem.starts_with("dns.final: names no DNS server")) return EngineStage::Run;
  // What is left of the controller's problems once port 0 is taken out: no port at all, a host
  // that is no address, or another bad port.
  if (problem.starts_with("experimental.clash_api.external_controller: ")) {
    return EngineStage::Run;
  }
  if (problem.starts_with("inbounds[") && has(".listen_port: ") && has(" is also inbounds[")) {
    return EngineStage::Run;
  }
  // The default for every text not matched above. A new or reworded problem lands here unless it
  // gets a test of its own.
  return EngineStage::Check;
}

std::vector<std::string> check_singbox_config(const base::json::Value& document) {
  Checker c;
  // The section checks look up members of an object, so anything else ends here with a single
  // problem.
  if (!document.is_object()) return {"document: must be an object"};
  // "ntp", "certificate", "endpoints" and "services" are accepted by name, and no check below
  // looks into them.
  c.only_keys(document,
              {"log", "dns", "ntp", "certificate", "endpoints", "inbounds", "outbounds", "route",
               "services", "experimental"},
              "document");
  std::set<std::string> outbound_tags;
  std::map<std::string, const Value*> by_tag;
  check_log(c, document);
  // Has to run before the DNS and route checks, which would otherwise find both tag containers
  // empty and report every outbound they name.
  check_outbounds(c, document, outbound_tags, by_tag);
  check_inbounds(c, document);
  const std::set<std::string> dns_tags = check_dns(c, document, outbound_tags, by_tag);
  check_route(c, document, outbound_tags, dns_tags);
  check_experimental(c, document);
  // The problems stand in the order the checks above ran, not in the order of the document.
  return c.problems;
}

std::vector<SchemaProblem> check_singbox_config_staged(const base::json::Value& document) {
  std::vector<SchemaProblem> staged;
  for (std::string& problem : check_singbox_config(document)) {
    // Read before the text is moved into the result on the next line; afterwards the string could
    // no longer be matched.
    const EngineStage stage = stage_of(problem);
    staged.push_back({std::move(problem), stage});
  }
  return staged;
}

EngineStage earliest_stage(const std::vector<SchemaProblem>& problems) {
  // Begins at the latest stage, so an empty list gives Use as well; a caller has to test for an
  // empty list itself to tell the two apart.
  EngineStage earliest = EngineStage::Use;
  for (const SchemaProblem& problem : problems) {
    // Compares the stages as numbers, so the enum's values have to rise in the order in which the
    // stages come.
    if (static_cast<int>(problem.stage) < static_cast<int>(earliest)) earliest = problem.stage;
  }
  return earliest;
}

}  // namespace testing_support
