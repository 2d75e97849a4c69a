#include "core/engine/config_gen.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/ip_address.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/engine/engine_rules.h"
#include "platform/random.h"
#include "server/address.h"

namespace core::config_gen {
namespace {

using routing::ConditionType;
using routing::RoutingMode;
using routing::RuleAction;
using server::Server;

constexpr std::string_view LOG_TARGET = "tessal_lib::core::config_gen";

bool non_empty(const std::optional<std::string>& field) { return field && !field->empty(); }

// "[2001:db8::1]" is an IPv6 literal written for a URL; the engine and the
// bypass list want it bare.
std::string unbracketed(const std::string& address) {
  return std::string(base::ip::strip_brackets(address));
}

bool is_ip_literal(std::string_view text) { return base::ip::parse(text).has_value(); }

// The name TLS verifies when the record gives none: the address, an IPv6
// literal without its brackets or zone.
std::string address_server_name(const std::string& address) {
  if (auto dialable = server::dialable_address(address)) {
    if (auto zoned = base::ip::split_zoned_v6(*dialable)) return std::string(zoned->address);
  }
  return unbracketed(address);
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The TLS object of the TLS step, built whatever the server's tls flag says.
Value tls_object(const Server& server) {
  Value tls = Value::object();
  tls["enabled"] = true;
  tls["server_name"] = server.sni ? *server.sni : address_server_name(server.address);
  tls["utls"] = {{"enabled", true},
                 {"fingerprint", non_empty(server.fingerprint) ? *server.fingerprint : "chrome"}};
  if (server.reality_public_key) {
    Value reality = {{"enabled", true}};
    if (!server.reality_public_key->empty()) reality["public_key"] = *server.reality_public_key;
    if (non_empty(server.reality_short_id)) reality["short_id"] = *server.reality_short_id;
    tls["reality"] = std::move(reality);
  }
  return tls;
}

// The TLS object of the QUIC protocols: always on, no uTLS, no REALITY.
Value quic_tls_object(const Server& server) {
  Value tls = {{"enabled", true}};
  if (non_empty(server.sni)) tls["server_name"] = *server.sni;
  return tls;
}

// A record's application protocols ("h3", "h3, spdy/3.1") as a list; empty
// when there are none.
Value alpn_list(const std::optional<std::string>& alpn) {
  Value list = Value::array();
  const std::string text = alpn.value_or("");  // the view below reads it
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = base::unicode::trim_white_space(rest.substr(0, comma));
    if (!item.empty()) list.push_back(std::string(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return list;
}

// The plain form of a UUID written in braces ("{...}") or as a URN
// ("urn:uuid:..."), which the engine also reads; other text as it is.
std::string plain_uuid(const std::string& uuid) {
  constexpr std::string_view URN = "urn:uuid:";
  if (uuid.size() > URN.size() && ascii_lower(uuid.substr(0, URN.size())) == URN) {
    return uuid.substr(URN.size());
  }
  if (uuid.size() > 2 && uuid.front() == '{' && uuid.back() == '}') {
    return uuid.substr(1, uuid.size() - 2);
  }
  return uuid;
}

// Whether the protocol's outbound carries a transport (the QUIC ones never).
bool takes_transport(const std::string& protocol) {
  return protocol == "ss" || protocol == "vmess" || protocol == "vless" || protocol == "trojan";
}

// A transport the outbound can carry: none ("", "tcp" and its newer name
// "raw" are plain TCP), "ws" or "grpc". Any other would be dropped and the
// server tried as plain TCP.
Result<void> check_transport_type(const Server& server) {
  if (!takes_transport(server.protocol) || !server.transport_type) return {};
  const std::string& type = *server.transport_type;
  if (type.empty() || type == "tcp" || type == "raw" || type == "ws" || type == "grpc") return {};
  return Error{fmt::format("Unsupported transport: {}", type)};
}

// A DNS value as a log line may show it: a URL (a DoH address) by its scheme
// and host only, other text without any path, query, fragment or user
// information. A DoH path is often a private per-user id.
std::string dns_value_for_log(std::string_view value) {
  std::string out;
  std::string_view rest = value;
  const std::size_t scheme_end = value.find("://");
  if (scheme_end != std::string_view::npos) {
    out = std::string(value.substr(0, scheme_end + 3));
    rest = value.substr(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  if (scheme_end != std::string_view::npos) {
    // The host without its port: "[v6]" up to the bracket, else up to ":".
    const std::size_t host_end = rest.starts_with('[') ? rest.find(']') : rest.find(':');
    if (host_end != std::string_view::npos) rest = rest.substr(0, host_end + (rest[0] == '['));
  }
  out.append(rest);
  return out;
}

// An IP literal (IPv4, IPv6, zoned IPv6), without the brackets a URL writes
// around it, or nothing.
std::optional<std::string_view> bare_ip_literal(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (is_ip_literal(text) || engine_rules::is_zoned_ipv6(text)) return text;
  return std::nullopt;
}

// A user DNS value as a DNS server: plain UDP on port 53 for an IP literal,
// otherwise the built-in DoH server.
Value dns_server(const char* tag, const std::string& value, const char* setting,
                 const char* fallback) {
  const std::string_view trimmed = base::unicode::trim_white_space(value);
  if (const std::optional<std::string_view> address = bare_ip_literal(trimmed)) {
    return {{"tag", tag}, {"type", "udp"}, {"server", std::string(*address)}, {"server_port", 53}};
  }
  if (!trimmed.empty()) {
    base::log::warn(LOG_TARGET,
                    "[dns] ignoring user-configured {} '{}': not a valid IP literal. Using "
                    "built-in default {} instead.",
                    setting, dns_value_for_log(trimmed), fallback);
  }
  return {{"tag", tag}, {"type", "https"}, {"server", fallback}, {"server_port", 443}};
}

const char* outbound_tag(RuleAction action) {
  switch (action) {
    case RuleAction::Proxy:
      return SELECTOR_TAG;
    case RuleAction::Direct:
      return DIRECT_TAG;
    case RuleAction::Block:
      return BLOCK_TAG;
  }
  return SELECTOR_TAG;
}

// One engine rule, or nothing when every condition of the rule was empty or
// unusable; `unusable` tells whether a value was left out as unusable.
std::optional<Value> engine_rule(const routing::RoutingRule& rule, bool& unusable) {
  struct Key {
    ConditionType type;
    const char* key;
    bool domain;  // matched against the lower-cased host
  };
  static constexpr Key KEYS[] = {
      {ConditionType::DomainSuffix, "domain_suffix", true},
      {ConditionType::DomainKeyword, "domain_keyword", true},
      {ConditionType::DomainExact, "domain", true},
      {ConditionType::IpCidr, "ip_cidr", false},
  };
  Value out = {{"outbound", outbound_tag(rule.action)}};
  bool any = false;
  for (const Key& key : KEYS) {
    Value values = Value::array();
    for (const routing::RuleCondition& condition : rule.conditions) {
      if (condition.type != key.type || condition.value.empty()) continue;
      // The engine refuses the whole document for one address it cannot read.
      if (key.type == ConditionType::IpCidr && !engine_rules::is_ip_cidr(condition.value)) {
        base::log::warn(LOG_TARGET,
                        "[config_gen] skipping value '{}' of rule '{}' ({}): not an IP address or "
                        "CIDR range",
                        condition.value, rule.name, rule.id);
        unusable = true;
        continue;
      }
      // A host name never holds one: such a value can never match.
      if (key.domain && !routing::is_matchable_domain_value(condition.value)) {
        base::log::warn(LOG_TARGET,
                        "[config_gen] skipping a value of rule '{}' ({}): a domain value with a "
                        "space or a control character never matches",
                        rule.name, rule.id);
        unusable = true;
        continue;
      }
      values.push_back(key.domain ? ascii_lower(condition.value) : condition.value);
    }
    if (!values.empty()) {
      out[key.key] = std::move(values);
      any = true;
    }
  }
  if (!any && !rule.conditions.empty()) return std::nullopt;
  return out;
}

Result<std::string> new_controller_secret() {
  std::array<std::byte, 16> bytes{};
  if (auto filled = platform::random_bytes(bytes); !filled) {
    return Error{"Failed to create the controller secret: " + filled.error().message};
  }
  std::string secret;
  secret.reserve(2 * bytes.size());
  for (std::byte b : bytes) secret += fmt::format("{:02x}", static_cast<unsigned>(b));
  return secret;
}

Value fixed_outbound(const char* type) { return {{"type", type}, {"tag", type}}; }

// Everything around the outbounds: route, DNS, inbounds, log and controller.
Result<Value> assemble(Value outbounds, const DocumentOptions& options) {
  Value route = build_route(options.mode, options.rules);
  if (options.tun_mode) route["auto_detect_interface"] = true;
  DnsRouteInbounds parts = build_dns_route_inbounds(options.socks_port, std::move(route),
                                                    options.dns_remote, options.dns_direct);
  auto secret = new_controller_secret();
  if (!secret) return secret.error();
  Value document = Value::object();
  document["log"] = {{"level", "warn"}, {"timestamp", true}};
  document["outbounds"] = std::move(outbounds);
  document["route"] = std::move(parts.route);
  document["dns"] = std::move(parts.dns);
  document["inbounds"] = std::move(parts.inbounds);
  document["experimental"] = {
      {"clash_api",
       {{"external_controller", fmt::format("127.0.0.1:{}", options.clash_api_port)},
        {"secret", *secret}}}};
  if (base::log::enabled(base::log::Level::Debug, LOG_TARGET)) {
    base::log::debug(LOG_TARGET, "[config_gen] generated document: {}",
                     base::json::to_compact(redact_singbox_config(document)));
  }
  return document;
}

// A whole decimal number that fits 32 bits, or nothing.
std::optional<std::uint32_t> decimal(std::string_view digits) {
  std::uint32_t value = 0;
  const char* end = digits.data() + digits.size();
  if (digits.empty()) return std::nullopt;
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Takes "ed=N" out of the query of a WebSocket path ("/ws?ed=2048"), the
// early-data form of share links: sent as part of the path it makes the
// server answer 404. N must be a decimal number (0 turns early data off); the
// first such pair counts.
std::optional<std::uint32_t> take_early_data(std::string& path) {
  const std::size_t question = path.find('?');
  if (question == std::string::npos) return std::nullopt;
  const std::string_view query = std::string_view(path).substr(question + 1);
  std::optional<std::uint32_t> early_data;
  std::string kept;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (!early_data && piece.starts_with("ed=")) {
      early_data = decimal(piece.substr(3));
      if (early_data) continue;
    }
    if (piece.empty()) continue;
    if (!kept.empty()) kept += '&';
    kept += piece;
  }
  if (!early_data) return std::nullopt;
  path.resize(question);
  if (!kept.empty()) path += "?" + kept;
  return early_data;
}

// The members whose values are credentials, wherever they stand.
const std::unordered_set<std::string> SECRET_KEYS = {
    "psk", "uuid", "password", "short_id", "public_key", "private_key", "obfs_password", "secret"};

void collect_secrets(const Value& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (SECRET_KEYS.contains(key)) {
        if (member.is_string() && !member.get_ref<const std::string&>().empty()) {
          out.push_back(member.get<std::string>());
        }
      } else {
        collect_secrets(member, out);
      }
    }
  } else if (value.is_array()) {
    for (const Value& element : value) collect_secrets(element, out);
  }
}

void redact_walk(Value& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (SECRET_KEYS.contains(key)) {
        member = "***";
      } else {
        redact_walk(member);
      }
    }
  } else if (value.is_array()) {
    for (Value& element : value) redact_walk(element);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Outbounds

void apply_tls(Value& outbound, const Server& server) {
  if (server.tls != true) return;
  outbound["tls"] = tls_object(server);
}

void apply_transport(Value& outbound, const Server& server) {
  if (!server.transport_type) return;
  if (*server.transport_type == "ws") {
    Value transport = {{"type", "ws"}};
    std::string path = server.ws_path.value_or("");
    if (auto early_data = take_early_data(path); early_data && *early_data > 0) {
      transport["max_early_data"] = *early_data;
      transport["early_data_header_name"] = "Sec-WebSocket-Protocol";
    }
    if (!path.empty()) transport["path"] = std::move(path);
    if (non_empty(server.ws_host)) transport["headers"] = {{"Host", *server.ws_host}};
    outbound["transport"] = std::move(transport);
  } else if (*server.transport_type == "grpc") {
    Value transport = {{"type", "grpc"}};
    if (non_empty(server.grpc_service_name)) transport["service_name"] = *server.grpc_service_name;
    outbound["transport"] = std::move(transport);
  }
}

namespace {

// The outbound as the record describes it, its address and server name as
// written.
Result<Value> protocol_outbound(const Server& server) {
  const std::string& protocol = server.protocol;
  auto base_outbound = [&](const char* type) {
    Value outbound = Value::object();
    outbound["type"] = type;
    outbound["tag"] = SELECTOR_TAG;
    outbound["server"] = unbracketed(server.address);
    outbound["server_port"] = server.port;
    return outbound;
  };

  if (protocol == "ss") {
    if (!server.method) return Error{"Shadowsocks server has no method configured"};
    if (!server.password) return Error{"Shadowsocks server has no password configured"};
    Value outbound = base_outbound("shadowsocks");
    outbound["method"] = *server.method;
    outbound["password"] = *server.password;
    apply_tls(outbound, server);
    apply_transport(outbound, server);
    return outbound;
  }
  if (protocol == "vmess") {
    if (!server.uuid) return Error{"VMess server has no UUID configured"};
    Value outbound = base_outbound("vmess");
    outbound["uuid"] = *server.uuid;
    if (server.alter_id) outbound["alter_id"] = *server.alter_id;
    if (non_empty(server.vmess_security)) outbound["security"] = *server.vmess_security;
    apply_transport(outbound, server);
    apply_tls(outbound, server);
    return outbound;
  }
  if (protocol == "vless") {
    if (!server.uuid) return Error{"VLESS server has no UUID configured"};
    Value outbound = base_outbound("vless");
    outbound["uuid"] = *server.uuid;
    if (non_empty(server.flow)) outbound["flow"] = *server.flow;
    apply_transport(outbound, server);
    apply_tls(outbound, server);
    return outbound;
  }
  if (protocol == "trojan") {
    if (!server.password) return Error{"Trojan server has no password configured"};
    Value outbound = base_outbound("trojan");
    outbound["password"] = *server.password;
    // Trojan always runs over TLS: only an explicit false turns it off.
    if (server.tls != false) outbound["tls"] = tls_object(server);
    apply_transport(outbound, server);
    return outbound;
  }
  if (protocol == "tuic") {
    if (!server.uuid) return Error{"TUIC server has no UUID configured"};
    Value outbound = base_outbound("tuic");
    outbound["uuid"] = plain_uuid(*server.uuid);
    if (non_empty(server.password)) outbound["password"] = *server.password;
    if (non_empty(server.congestion_control)) {
      outbound["congestion_control"] = *server.congestion_control;
    }
    outbound["tls"] = quic_tls_object(server);
    // A TUIC server commonly takes only "h3", and refuses a handshake without it.
    if (Value alpn = alpn_list(server.alpn); !alpn.empty()) outbound["tls"]["alpn"] = alpn;
    return outbound;
  }
  if (protocol == "hysteria2") {
    Value outbound = base_outbound("hysteria2");
    if (non_empty(server.password)) outbound["password"] = *server.password;
    if (non_empty(server.obfs_type)) {
      Value obfs = {{"type", *server.obfs_type}};
      if (non_empty(server.obfs_password)) obfs["password"] = *server.obfs_password;
      outbound["obfs"] = std::move(obfs);
    }
    outbound["tls"] = quic_tls_object(server);
    return outbound;
  }
  return Error{fmt::format("Unsupported protocol: {}", protocol)};
}

}  // namespace

Result<Value> build_outbound(const Server& server) {
  auto outbound = protocol_outbound(server);
  if (!outbound) return outbound;
  if (auto transport = check_transport_type(server); !transport) return transport.error();
  // The engine does no IDNA: a name goes in as its ASCII form.
  auto address = server::dialable_address(server.address);
  if (!address) return address.error();
  (*outbound)["server"] = std::move(*address);
  if (auto tls = outbound->find("tls"); tls != outbound->end() && tls->contains("server_name")) {
    auto name = server::ascii_server_name((*tls)["server_name"].get<std::string>());
    if (!name) return name.error();
    (*tls)["server_name"] = std::move(*name);
  }
  if (auto transport = outbound->find("transport");
      transport != outbound->end() && transport->contains("headers")) {
    Value& headers = (*transport)["headers"];
    auto host = server::ascii_host_header(headers["Host"].get<std::string>());
    if (!host) return host.error();
    headers["Host"] = std::move(*host);
  }
  return outbound;
}

// ---------------------------------------------------------------------------
// Route, DNS and inbounds

Value build_route(RoutingMode mode, const std::vector<routing::RoutingRule>& rules) {
  Value route = Value::object();
  Value engine_rules = Value::array();
  if (mode == RoutingMode::Rules) {
    for (const routing::RoutingRule& rule : rules) {
      if (!rule.enabled) continue;
      bool unusable = false;
      if (std::optional<Value> engine = engine_rule(rule, unusable)) {
        engine_rules.push_back(std::move(*engine));
      } else {
        base::log::warn(LOG_TARGET,
                        "[config_gen] skipping rule '{}' ({}): all its conditions are {}, and a "
                        "rule without conditions would match everything",
                        rule.name, rule.id, unusable ? "empty or unusable" : "empty");
      }
    }
    route["auto_detect_interface"] = true;
  }
  route["rules"] = std::move(engine_rules);
  route["final"] = mode == RoutingMode::Direct ? DIRECT_TAG : SELECTOR_TAG;
  return route;
}

DnsRouteInbounds build_dns_route_inbounds(std::uint16_t socks_port, Value route,
                                          const std::string& dns_remote,
                                          const std::string& dns_direct) {
  // The direct value first, so its warning comes first.
  Value direct = dns_server("dns_direct", dns_direct, "dns_direct", "1.1.1.1");
  Value remote = dns_server("dns_remote", dns_remote, "dns_remote", "8.8.8.8");
  remote["detour"] = SELECTOR_TAG;
  Value resolver = {
      {"tag", "dns_resolver"}, {"type", "udp"}, {"server", "1.1.1.1"}, {"server_port", 53}};

  DnsRouteInbounds parts;
  parts.dns = {
      {"servers", Value::array({std::move(resolver), std::move(direct), std::move(remote)})},
      {"final", "dns_direct"}};
  parts.inbounds =
      Value::array({Value{{"type", "socks"},
                          {"tag", "socks-in"},
                          {"listen", "127.0.0.1"},
                          {"listen_port", socks_port}},
                    Value{{"type", "http"},
                          {"tag", "http-in"},
                          {"listen", "127.0.0.1"},
                          {"listen_port", static_cast<std::uint32_t>(socks_port) + 1}}});

  Value rules = Value::array(
      {Value{{"action", "sniff"}}, Value{{"protocol", "dns"}, {"action", "hijack-dns"}}});
  if (route.contains("rules")) {
    for (Value& rule : route["rules"]) rules.push_back(std::move(rule));
  }
  route["rules"] = std::move(rules);
  route["default_domain_resolver"] = "dns_resolver";
  parts.route = std::move(route);
  return parts;
}

Result<void> check_socks_port(std::uint16_t socks_port) {
  if (socks_port == 0) return Error{"Proxy port 0 is not a usable port"};
  if (socks_port == 65535) {
    return Error{
        "Proxy port 65535 leaves no room for the HTTP proxy on the next port; choose a port "
        "of 65534 or lower"};
  }
  return {};
}

// ---------------------------------------------------------------------------
// Documents

namespace {

// The server's outbound when the engine would accept it.
Result<Value> buildable_outbound(const Server& server) {
  // The engine loads both, and every connection through the server fails.
  auto outbound = build_outbound(server);
  if (!outbound) return outbound;
  if (server.port == 0) return Error{"Server port is 0"};
  if (auto accepted = engine_rules::check_outbound(*outbound); !accepted) return accepted.error();
  return outbound;
}

}  // namespace

Result<Value> generate_selector_config(const std::vector<Server>& servers,
                                       const std::string& selected_id,
                                       const DocumentOptions& options) {
  if (servers.empty()) return Error{"No servers available for selector config"};
  if (auto port = check_socks_port(options.socks_port); !port) return port.error();

  struct LeftOut {
    const Server* server;
    std::string message;
  };
  std::vector<LeftOut> left_out;
  std::unordered_set<std::string_view> used_tags = {SELECTOR_TAG, DIRECT_TAG, BLOCK_TAG};
  Value selector_tags = Value::array();
  Value server_outbounds = Value::array();
  bool selected_built = false;
  const Server* selected = nullptr;

  for (const Server& server : servers) {
    const bool is_selected = selected == nullptr && server.id == selected_id;
    if (is_selected) selected = &server;
    // The selector would name a member "", which the engine cannot find.
    if (server.id.empty()) {
      left_out.push_back({&server, "Server id is empty"});
      continue;
    }
    if (!used_tags.insert(server.id).second) {
      left_out.push_back(
          {&server, fmt::format("Server id '{}' is already used by another outbound", server.id)});
      continue;
    }
    auto outbound = buildable_outbound(server);
    if (!outbound) {
      left_out.push_back({&server, outbound.error().message});
      continue;
    }
    (*outbound)["tag"] = server.id;
    selector_tags.push_back(server.id);
    server_outbounds.push_back(std::move(*outbound));
    if (is_selected) selected_built = true;
  }

  if (selected == nullptr) {
    return Error{fmt::format("Selected server '{}' not found in server list", selected_id)};
  }
  if (!selected_built) {
    for (const LeftOut& entry : left_out) {
      if (entry.server == selected) return Error{entry.message};
    }
  }
  for (const LeftOut& entry : left_out) {
    base::log::warn(LOG_TARGET, "[config_gen] leaving server '{}' ({}) out of the selector: {}",
                    entry.server->name, entry.server->id, entry.message);
  }

  Value outbounds = Value::array();
  outbounds.push_back({{"type", "selector"},
                       {"tag", SELECTOR_TAG},
                       {"outbounds", std::move(selector_tags)},
                       {"default", selected_id}});
  for (Value& outbound : server_outbounds) outbounds.push_back(std::move(outbound));
  outbounds.push_back(fixed_outbound(DIRECT_TAG));
  outbounds.push_back(fixed_outbound(BLOCK_TAG));
  return assemble(std::move(outbounds), options);
}

Result<Value> generate_vless_config(const Server& server, const DocumentOptions& options) {
  if (auto port = check_socks_port(options.socks_port); !port) return port.error();
  auto outbound = buildable_outbound(server);
  if (!outbound) return outbound.error();
  Value outbounds =
      Value::array({std::move(*outbound), fixed_outbound(DIRECT_TAG), fixed_outbound(BLOCK_TAG)});
  return assemble(std::move(outbounds), options);
}

Value redact_singbox_config(const Value& document) {
  Value copy = document;
  redact_walk(copy);
  return copy;
}

std::vector<std::string> singbox_config_secrets(const Value& document) {
  std::vector<std::string> secrets;
  collect_secrets(document, secrets);
  return secrets;
}

}  // namespace core::config_gen
