#include "subscription/formats.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_fast.h"
#include "base/json_reader.h"
#include "base/percent.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/utf8.h"

namespace subscription::formats {

namespace {

using base::form_urlencoded::Pairs;
using base::json::Value;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Decimal digits only (no sign, no white space), at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// --- Base64 payloads of ss and vmess links ---

enum class UrlSafe { Refused, Accepted };

// Standard alphabet with canonical padding, then without padding; where the
// link form allows it (SIP002 user information) the URL-safe alphabet likewise.
// The error reported is that of the standard unpadded attempt.
Result<std::string> decode_link_base64(std::string_view payload, UrlSafe url_safe) {
  using base::base64::Alphabet;
  using base::base64::Padding;
  auto padded = base::base64::decode(payload, Padding::Canonical, Alphabet::Standard);
  if (padded) return padded;
  auto unpadded = base::base64::decode(payload, Padding::None, Alphabet::Standard);
  if (unpadded || url_safe == UrlSafe::Refused) return unpadded;
  for (Padding padding : {Padding::Canonical, Padding::None}) {
    auto safe = base::base64::decode(payload, padding, Alphabet::UrlSafe);
    if (safe) return safe;
  }
  return unpadded;
}

// --- JSON readers shared by vmess, SIP008 and sing-box ---

const Value* member(const Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const Value* path(const Value& value, std::initializer_list<std::string_view> keys) {
  const Value* at = &value;
  for (std::string_view key : keys) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::optional<std::string> text_at(const Value& value,
                                   std::initializer_list<std::string_view> keys) {
  const Value* at = path(value, keys);
  if (at == nullptr || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// A non-negative JSON integer no larger than `max`; anything else (a fraction,
// a negative number, a number out of range, another kind) is nothing. Out of
// range is refused rather than narrowed, so 70000 never becomes port 4464.
std::optional<std::uint64_t> unsigned_at(const Value& value, std::string_view key,
                                         std::uint64_t max) {
  const Value* at = member(value, key);
  if (at == nullptr || !at->is_number_unsigned()) return std::nullopt;
  auto number = at->get<std::uint64_t>();
  if (number > max) return std::nullopt;
  return number;
}

constexpr std::uint64_t PORT_MAX = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t ALTER_ID_MAX = std::numeric_limits<std::uint32_t>::max();

std::uint16_t port_at(const Value& value, std::string_view key) {
  return static_cast<std::uint16_t>(unsigned_at(value, key, PORT_MAX).value_or(0));
}

// vmess links: a number, or the same number written as a decimal string (as the
// most common generator writes "port" and "aid").
std::optional<std::uint64_t> vmess_number(const Value& value, std::string_view key,
                                          std::uint64_t max) {
  if (auto number = unsigned_at(value, key, max)) return number;
  const Value* at = member(value, key);
  if (at == nullptr || !at->is_string()) return std::nullopt;
  return parse_decimal(at->get_ref<const std::string&>(), max);
}

// --- URL-form links ---

// User information is stored decoded: credentials with "@", ":", "/" or "%"
// must be escaped in a link, and the server expects them unescaped.
std::string decode_userinfo(std::string_view serialized) {
  return base::utf8::to_lossy(base::percent::decode_bytes(serialized, base::percent::Plus::Keep));
}

struct LinkUrl {
  base::url::Url url;
  std::string_view label;  // "VLESS", "Trojan", ...
  std::string_view link;
};

Result<LinkUrl> parse_link_url(std::string_view link, std::string_view label) {
  // Most links are in the plain form, which needs no full parse.
  if (auto plain = base::url::parse_plain(link)) return LinkUrl{std::move(*plain), label, link};
  auto url = base::url::parse(link);
  if (!url) {
    return Error{fmt::format("Invalid {} URL '{}': {}", label, redact_whole_link(link),
                             url.error().message)};
  }
  return LinkUrl{std::move(url.value()), label, link};
}

// "Missing {what} in {label} URL: {link}", the link without its credentials:
// these messages reach the page, the activity log and diagnostics reports.
Error missing_in_link(std::string_view what, std::string_view label, std::string_view link) {
  return Error{fmt::format("Missing {} in {} URL: {}", what, label, redact_whole_link(link))};
}

Result<void> take_host_and_port(const LinkUrl& parts, ParsedServer& out) {
  if (!parts.url.has_host() || parts.url.host.empty()) {
    return missing_in_link("host", parts.label, parts.link);
  }
  if (!parts.url.port) return missing_in_link("port", parts.label, parts.link);
  out.address = parts.url.host;
  out.port = *parts.url.port;
  out.name = parts.url.fragment ? percent_decode(*parts.url.fragment) : std::string();
  if (out.name.empty()) out.name = out.address;
  return {};
}

// Transport keys shared by vless and trojan.
void take_transport(const Pairs& pairs, ParsedServer& out) {
  out.transport_type = query_param(pairs, "type");
  if (out.transport_type == "ws") {
    out.ws_path = query_param(pairs, "path");
    out.ws_host = query_param(pairs, "host");
  } else if (out.transport_type == "grpc") {
    out.grpc_service_name = query_param(pairs, "serviceName");
  }
}

// --- Documents ---

// Room reserved up front for a document's servers: a little above the
// subscription cap, so that a normal feed never regrows its list.
constexpr std::size_t RESERVE_LIMIT = 1024;

Result<ParsedServer> parse_list_line(std::string_view line, bool& recognised) {
  recognised = true;
  if (starts_with(line, "vless://")) return parse_vless_url(line);
  if (starts_with(line, "vmess://")) return parse_vmess_url(line);
  if (starts_with(line, "trojan://")) return parse_trojan_url(line);
  if (starts_with(line, "ss://")) return parse_ss_url(line);
  if (starts_with(line, "hysteria2://") || starts_with(line, "hy2://")) {
    return parse_hysteria2_url(line);
  }
  if (starts_with(line, "tuic://")) return parse_tuic_url(line);
  recognised = false;
  return Error{};
}

Result<Value> parse_document_json(std::string_view text) {
  auto value = base::json::parse(strip_bom(text));
  if (!value) return Error{"Invalid JSON: " + value.error().message};
  return value;
}

// --- Redaction ---

constexpr std::string_view REDACTED = "***";

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool ends_link(char c) {
  return base::unicode::is_ascii_white_space(c) || c == '\v' || c == '\'' || c == '"' || c == '<' ||
         c == '>' || c == '`';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Query keys whose values only name a transport or a protocol option and are
// shown; every other value (paths, host names, keys, passwords) is masked.
bool is_shown_key(std::string_view raw_name) {
  const std::string name =
      lower(base::percent::decode_bytes(raw_name, base::percent::Plus::AsSpace));
  for (std::string_view shown : {"type", "security", "encryption", "flow", "fp", "alpn",
                                 "headertype", "mode", "allowinsecure", "insecure"}) {
    if (name == shown) return true;
  }
  return false;
}

// The query with every value but those of the shown keys replaced; a piece
// without "=" is kept only when it is such a key.
std::string redact_query_values(std::string_view query) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = query.find('&', start);
    std::string_view piece = query.substr(start, end == std::string_view::npos ? end : end - start);
    std::size_t eq = piece.find('=');
    if (is_shown_key(piece.substr(0, eq)) || piece.empty()) {
      out.append(piece);
    } else if (eq != std::string_view::npos) {
      out.append(piece.substr(0, eq + 1)).append(REDACTED);
    } else {
      out.append(REDACTED);
    }
    if (end == std::string_view::npos) break;
    out.push_back('&');
    start = end + 1;
  }
  return out;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '%';
}

// Whether `rest` starts with "host:port" (a bracketed IPv6 host too) that ends
// the text or is followed by "/", "?" or "#": what follows the "@" that ends
// the user information of a share link.
bool starts_with_host_port(std::string_view rest) {
  std::size_t i = 0;
  if (!rest.empty() && rest[0] == '[') {
    i = rest.find(']');
    if (i == std::string_view::npos) return false;
    ++i;
  } else {
    while (i < rest.size() && is_host_char(rest[i])) ++i;
    if (i == 0) return false;
  }
  if (i >= rest.size() || rest[i] != ':') return false;
  const std::size_t digits = ++i;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  if (i == digits) return false;
  return i == rest.size() || rest[i] == '/' || rest[i] == '?' || rest[i] == '#';
}

// The "@" that ends the user information of `body`: the last one that a
// host and port follow, else the last one at all. Passwords may hold "@",
// "#", "/" and "?" unescaped; a display name may hold "@" too. Taking too much
// is the safe side: nothing of a password may show.
std::size_t user_information_end(std::string_view body) {
  for (std::size_t at = body.rfind('@'); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : body.rfind('@', at - 1)) {
    if (starts_with_host_port(body.substr(at + 1))) return at;
  }
  return body.rfind('@');
}

// Whether a share link's authority is the whole server in Base64 (the form
// "auto:<uuid>@<host>:<port>" encoded) rather than a host and port: only
// Base64 characters, no "." or ":", and longer than a host name without dots
// usually is.
bool looks_like_base64_authority(std::string_view authority) {
  constexpr std::size_t MIN_LENGTH = 16;
  if (authority.size() < MIN_LENGTH) return false;
  return std::all_of(authority.begin(), authority.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=' || c == '-' || c == '_';
  });
}

// One link: `scheme` lower case, `body` everything after "://". The user
// information goes whole (see user_information_end); a share link without
// one whose authority holds no ":" carries the whole server in Base64 there,
// which goes too; so do all query values but a few harmless ones. The display
// name after "#" stays. Over-redacting a malformed link is the safe side.
std::string redact_one(std::string_view scheme, std::string_view body) {
  const std::size_t at = user_information_end(body);
  if (scheme == "vmess" || (scheme == "ss" && at == std::string_view::npos)) {
    std::string out(REDACTED);
    if (std::size_t hash = body.find('#'); hash != std::string_view::npos) {
      out.append(body.substr(hash));
    }
    return out;
  }
  std::string out;
  std::string_view tail = body;
  if (at != std::string_view::npos) {
    // An empty user information stays empty: there is nothing to hide, and
    // "Missing UUID" next to "***" would read as a contradiction.
    if (at > 0) out.append(REDACTED);
    tail = body.substr(at);
  } else if (scheme == "vless" || scheme == "trojan" || scheme == "tuic" || scheme == "hysteria2" ||
             scheme == "hy2") {
    const std::size_t authority_end = std::min(body.find('?'), body.find('#'));
    const std::string_view authority = body.substr(0, authority_end);
    if (looks_like_base64_authority(authority)) {
      out.append(REDACTED);
      tail = body.substr(authority.size());
    }
  }
  std::size_t tail_hash = tail.find('#');
  std::size_t question = tail.substr(0, tail_hash).find('?');
  if (question == std::string_view::npos) {
    out.append(tail);
    return out;
  }
  out.append(tail.substr(0, question + 1));
  std::size_t query_end = tail_hash == std::string_view::npos ? tail.size() : tail_hash;
  out.append(redact_query_values(tail.substr(question + 1, query_end - question - 1)));
  out.append(tail.substr(query_end));
  return out;
}

}  // namespace

// --- Shared helpers ---------------------------------------------------------

std::string percent_decode(std::string_view text) {
  return base::utf8::to_lossy(base::percent::decode_bytes(text, base::percent::Plus::AsSpace));
}

Result<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (starts_with(text, "[")) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Error{"Missing closing ']' in IPv6 address"};
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return Error{"Missing port after IPv6 address"};
    }
    port_text = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Error{"Missing port in host:port"};
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  std::string_view digits = port_text;
  if (starts_with(digits, "+")) digits.remove_prefix(1);
  auto port = parse_decimal(digits, PORT_MAX);
  if (!port) return Error{fmt::format("Invalid port: {}", port_text)};
  return std::pair{std::string(host), static_cast<std::uint16_t>(*port)};
}

std::optional<std::string> query_param(const Pairs& pairs, std::string_view key) {
  for (const auto& [name, value] : pairs) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// --- ss ---------------------------------------------------------------------

Result<ParsedServer> parse_ss_url(std::string_view link) {
  if (!starts_with(link, "ss://")) return Error{"Not an ss:// URL"};
  std::string_view rest = link.substr(5);

  std::optional<std::string> name;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    name = percent_decode(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }

  std::string method;
  std::string password;
  std::pair<std::string, std::uint16_t> endpoint;
  if (std::size_t at = rest.find('@'); at != std::string_view::npos) {
    // SIP002: userinfo@host:port[/][?plugin=...]
    std::string_view userinfo = rest.substr(0, at);
    std::string_view host_part = rest.substr(at + 1);
    if (std::size_t question = host_part.find('?'); question != std::string_view::npos) {
      auto pairs = base::form_urlencoded::parse(host_part.substr(question + 1));
      if (auto plugin = query_param(pairs, "plugin"); plugin && !plugin->empty()) {
        std::string_view plugin_name = std::string_view(*plugin).substr(0, plugin->find(';'));
        return Error{fmt::format("SS plugins are not supported (plugin: {})", plugin_name)};
      }
      host_part = host_part.substr(0, question);
    }
    if (host_part.ends_with('/')) host_part.remove_suffix(1);

    auto decoded = decode_link_base64(userinfo, UrlSafe::Accepted);
    if (!decoded) return Error{"SS base64 decode error: " + decoded.error().message};
    if (auto fault = base::utf8::find_error(*decoded)) {
      return Error{"SS decoded userinfo is not valid UTF-8: " + *fault};
    }
    std::size_t colon = decoded->find(':');
    if (colon == std::string::npos) return Error{"SS userinfo missing ':' separator"};
    method = decoded->substr(0, colon);
    password = decoded->substr(colon + 1);
    auto parsed = parse_host_port(host_part);
    if (!parsed) return parsed.error();
    endpoint = std::move(parsed.value());
  } else {
    // Legacy: base64(method:password@host:port)
    auto decoded = decode_link_base64(rest, UrlSafe::Refused);
    if (!decoded) return Error{"SS legacy base64 decode error: " + decoded.error().message};
    if (auto fault = base::utf8::find_error(*decoded)) {
      return Error{"SS decoded content is not valid UTF-8: " + *fault};
    }
    std::string_view content = *decoded;
    std::size_t colon = content.find(':');
    if (colon == std::string_view::npos) {
      return Error{"SS legacy: missing method:password separator"};
    }
    std::string_view after_method = content.substr(colon + 1);
    std::size_t host_at = after_method.find('@');
    if (host_at == std::string_view::npos) {
      return Error{"SS legacy: missing password@host separator"};
    }
    method = std::string(content.substr(0, colon));
    password = std::string(after_method.substr(0, host_at));
    auto parsed = parse_host_port(after_method.substr(host_at + 1));
    if (!parsed) return parsed.error();
    endpoint = std::move(parsed.value());
  }

  ParsedServer server;
  server.name = name ? std::move(*name) : endpoint.first;
  server.address = std::move(endpoint.first);
  server.port = endpoint.second;
  server.protocol = "ss";
  server.method = std::move(method);
  server.password = std::move(password);
  return server;
}

// --- vmess ------------------------------------------------------------------

Result<ParsedServer> parse_vmess_url(std::string_view link) {
  if (!starts_with(link, "vmess://")) return Error{"Not a vmess:// URL"};
  auto decoded = decode_link_base64(link.substr(8), UrlSafe::Refused);
  if (!decoded) return Error{"VMess base64 decode error: " + decoded.error().message};
  if (auto fault = base::utf8::find_error(*decoded)) {
    return Error{"VMess decoded content is not valid UTF-8: " + *fault};
  }
  auto parsed = base::json::parse(*decoded);
  if (!parsed) return Error{"VMess JSON parse error: " + parsed.error().message};
  const Value& doc = *parsed;

  ParsedServer server;
  server.address = text_at(doc, {"add"}).value_or("");
  server.port = static_cast<std::uint16_t>(vmess_number(doc, "port", PORT_MAX).value_or(0));
  std::string uuid = text_at(doc, {"id"}).value_or("");
  if (server.address.empty() || uuid.empty() || server.port == 0) {
    return Error{"Incomplete VMess config: address/port/uuid missing"};
  }
  server.name = text_at(doc, {"ps"}).value_or("");
  if (server.name.empty()) server.name = server.address;
  server.protocol = "vmess";
  server.uuid = std::move(uuid);
  server.alter_id = static_cast<std::uint32_t>(vmess_number(doc, "aid", ALTER_ID_MAX).value_or(0));
  // "scy" is the cipher key of the common generator; "security" wins when both are given.
  server.vmess_security = text_at(doc, {"security"});
  if (!server.vmess_security) server.vmess_security = text_at(doc, {"scy"});
  if (!server.vmess_security) server.vmess_security = "auto";
  std::optional<std::string> tls = text_at(doc, {"tls"});
  server.tls = tls == "tls" || tls == "reality";
  server.sni = text_at(doc, {"sni"});
  server.fingerprint = text_at(doc, {"fp"});
  std::string net = text_at(doc, {"net"}).value_or("tcp");
  if (net == "ws") {
    server.transport_type = "ws";
    server.ws_host = text_at(doc, {"host"});
    server.ws_path = text_at(doc, {"path"});
  } else if (net == "grpc") {
    server.transport_type = "grpc";
    server.grpc_service_name = text_at(doc, {"path"});
  }
  return server;
}

// --- URL-form links ---------------------------------------------------------

Result<ParsedServer> parse_vless_url(std::string_view link) {
  auto parts = parse_link_url(link, "VLESS");
  if (!parts) return parts.error();
  if (parts->url.username.empty()) return missing_in_link("UUID", "VLESS", link);
  ParsedServer server;
  if (auto taken = take_host_and_port(*parts, server); !taken) return taken.error();
  Pairs pairs = parts->url.query_pairs();
  std::optional<std::string> security = query_param(pairs, "security");
  server.protocol = "vless";
  server.uuid = decode_userinfo(parts->url.username);
  server.tls = security == "tls" || security == "reality";
  server.sni = query_param(pairs, "sni");
  server.fingerprint = query_param(pairs, "fp");
  server.flow = query_param(pairs, "flow");
  take_transport(pairs, server);
  if (security == "reality") {
    server.reality_public_key = query_param(pairs, "pbk");
    server.reality_short_id = query_param(pairs, "sid");
  }
  return server;
}

Result<ParsedServer> parse_trojan_url(std::string_view link) {
  auto parts = parse_link_url(link, "Trojan");
  if (!parts) return parts.error();
  if (parts->url.username.empty()) return missing_in_link("password", "Trojan", link);
  ParsedServer server;
  if (auto taken = take_host_and_port(*parts, server); !taken) return taken.error();
  Pairs pairs = parts->url.query_pairs();
  server.protocol = "trojan";
  server.tls = true;
  server.password = decode_userinfo(parts->url.username);
  server.sni = query_param(pairs, "sni");
  server.fingerprint = query_param(pairs, "fp");
  take_transport(pairs, server);
  return server;
}

Result<ParsedServer> parse_tuic_url(std::string_view link) {
  auto parts = parse_link_url(link, "TUIC");
  if (!parts) return parts.error();
  ParsedServer server;
  if (auto taken = take_host_and_port(*parts, server); !taken) return taken.error();
  Pairs pairs = parts->url.query_pairs();
  if (parts->url.username.empty()) return missing_in_link("UUID", "TUIC", link);
  server.protocol = "tuic";
  server.tls = true;
  server.uuid = decode_userinfo(parts->url.username);
  if (!parts->url.password.empty()) server.password = decode_userinfo(parts->url.password);
  server.sni = query_param(pairs, "sni");
  server.congestion_control = query_param(pairs, "congestion_control");
  return server;
}

Result<ParsedServer> parse_hysteria2_url(std::string_view link) {
  std::string text;
  if (starts_with(link, "hysteria2://")) {
    text = std::string(link);
  } else if (starts_with(link, "hy2://")) {
    // Only the scheme is rewritten; "hy2://" inside a name or password stays.
    text = "hysteria2://" + std::string(link.substr(6));
  } else {
    return Error{"Not a hysteria2:// or hy2:// URL"};
  }
  auto parts = parse_link_url(text, "Hysteria2");
  if (!parts) return parts.error();
  ParsedServer server;
  if (auto taken = take_host_and_port(*parts, server); !taken) return taken.error();
  Pairs pairs = parts->url.query_pairs();
  server.protocol = "hysteria2";
  server.tls = true;
  // The whole user information is the credential: "user:pass" is the
  // scheme's userpass form, which the server checks as one text.
  if (!parts->url.password.empty()) {
    server.password =
        decode_userinfo(parts->url.username) + ":" + decode_userinfo(parts->url.password);
  } else if (!parts->url.username.empty()) {
    server.password = decode_userinfo(parts->url.username);
  }
  server.sni = query_param(pairs, "sni");
  server.obfs_type = query_param(pairs, "obfs");
  server.obfs_password = query_param(pairs, "obfs-password");
  return server;
}

// --- Documents --------------------------------------------------------------

Result<std::vector<ParsedServer>> parse_url_list(std::string_view text, std::size_t* unread) {
  text = strip_bom(text);
  std::size_t skipped = 0;
  std::vector<ParsedServer> servers;
  // The records are large; growing the list by doubling moves each one
  // several times. One line per link is the common case.
  servers.reserve(std::min<std::size_t>(
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1, RESERVE_LIMIT));
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::unicode::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    bool recognised = false;
    auto server = parse_list_line(line, recognised);
    if (!recognised) {
      ++skipped;
      continue;
    }
    if (!server) return server.error();
    servers.push_back(std::move(server.value()));
  }
  if (unread != nullptr) *unread = skipped;
  return servers;
}

Result<std::string> decode_base64_document(std::string_view text) {
  using base::base64::Padding;
  text = strip_bom(text);
  // ASCII white space anywhere (line wrapping, CRLF) is not part of the data.
  // Copied run by run: feeds wrap at 64 or 76 columns.
  static constexpr auto IS_SPACE = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) table[c] = true;
    return table;
  }();
  auto space = [&](std::size_t i) { return IS_SPACE[static_cast<unsigned char>(text[i])]; };
  std::string compact;
  compact.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = i;
    while (run < text.size() && !space(run)) ++run;
    compact.append(text.data() + i, run - i);
    while (run < text.size() && space(run)) ++run;
    i = run;
  }
  // Feeds are written both with and without "=" padding.
  auto decoded = base::base64::decode(compact, Padding::Canonical);
  if (decoded) return decoded;
  auto unpadded = base::base64::decode(compact, Padding::None);
  if (unpadded) return unpadded;
  return decoded;
}

Result<std::vector<ParsedServer>> parse_base64_list(std::string_view text, std::size_t* unread) {
  auto decoded = decode_base64_document(text);
  if (!decoded) return Error{"Base64 decode error: " + decoded.error().message};
  if (decoded->size() >= MAX_BASE64_DECODED_BYTES) {
    return Error{"base64 expansion exceeds size limit"};
  }
  if (auto fault = base::utf8::find_error(*decoded)) {
    return Error{"Base64 decoded content is not valid UTF-8: " + *fault};
  }
  return parse_url_list(*decoded, unread);
}

Result<std::vector<ParsedServer>> parse_sip008(std::string_view text) {
  auto parsed = parse_document_json(text);
  if (!parsed) return parsed.error();
  const Value* list = member(*parsed, "servers");
  if (list == nullptr || !list->is_array()) {
    return Error{"Missing 'servers' array in SIP008 JSON"};
  }
  std::vector<ParsedServer> servers;
  servers.reserve(std::min(list->size(), RESERVE_LIMIT));
  for (const Value& entry : *list) {
    ParsedServer server;
    server.address = text_at(entry, {"server"}).value_or("");
    server.port = port_at(entry, "server_port");
    if (server.address.empty() || server.port == 0) continue;
    server.name = text_at(entry, {"remarks"}).value_or("");
    server.protocol = "ss";
    server.method = text_at(entry, {"method"});
    server.password = text_at(entry, {"password"});
    servers.push_back(std::move(server));
  }
  return servers;
}

// sing-box documents are read straight off the JSON reader, without the value
// tree: they are the largest documents (a thousand outbounds with nested TLS
// and transport objects) and building the tree cost more than reading them.
// The result is the one the tree would give: the same reader and grammar, a
// key given twice keeps its later value, a value of the wrong kind counts as
// missing.
namespace {

using base::json::TextReader;
using base::json::Token;

// The value as text when it is a JSON string, else nothing (and skipped).
Result<std::optional<std::string>> read_text(TextReader& reader) {
  if (reader.peek() == Token::String) {
    auto text = reader.read_string();
    if (!text) return text.error();
    return std::optional<std::string>(std::move(*text));
  }
  if (auto skipped = reader.skip_value(); !skipped) return skipped.error();
  return std::optional<std::string>();
}

// A non-negative integer no larger than `max`, else nothing.
Result<std::optional<std::uint64_t>> read_unsigned(TextReader& reader, std::uint64_t max) {
  if (reader.peek() == Token::Number) {
    auto number = reader.read_number();
    if (!number) return number.error();
    if (number->kind == base::json::Number::Kind::Unsigned && number->unsigned_value <= max) {
      return std::optional<std::uint64_t>(number->unsigned_value);
    }
    return std::optional<std::uint64_t>();
  }
  if (auto skipped = reader.skip_value(); !skipped) return skipped.error();
  return std::optional<std::uint64_t>();
}

Result<std::optional<bool>> read_boolean(TextReader& reader) {
  if (reader.peek() == Token::Bool) {
    auto value = reader.read_bool();
    if (!value) return value.error();
    return std::optional<bool>(*value);
  }
  if (auto skipped = reader.skip_value(); !skipped) return skipped.error();
  return std::optional<bool>();
}

// Calls `member(key)` for each member of an object, which must read or skip
// the value. A value that is not an object is skipped and `reset()` called,
// as a lookup inside it would find nothing.
template <class Member, class Reset>
Result<void> read_object(TextReader& reader, Member&& member, Reset&& reset) {
  reset();
  if (reader.peek() != Token::Object) return reader.skip_value();
  if (auto begun = reader.begin_object(); !begun) return begun;
  std::string key;
  while (true) {
    auto more = reader.next_key(key);
    if (!more) return more.error();
    if (!*more) return {};
    if (auto read = member(key); !read) return read;
  }
}

#define TESSAL_READ_INTO(target, reader_call) \
  do {                                        \
    auto value_ = (reader_call);              \
    if (!value_) return value_.error();       \
    (target) = std::move(*value_);            \
  } while (false)

// The keys of one outbound that any type reads.
struct RawOutbound {
  std::optional<std::string> type, tag, server, uuid, flow, security, password, method,
      congestion_control;
  std::optional<std::uint64_t> server_port, alter_id;
  struct Tls {
    std::optional<bool> enabled;
    std::optional<std::string> server_name, fingerprint, public_key, short_id;
  } tls;
  struct Transport {
    std::optional<std::string> type, path, host, service_name;
  } transport;
  struct Obfs {
    std::optional<std::string> type, password;
  } obfs;
};

// The text member of an outbound that `key` names, or null.
std::optional<std::string>* text_member(RawOutbound& out, std::string_view key) {
  for (auto [name, member] : {std::pair{"type", &RawOutbound::type},
                              {"tag", &RawOutbound::tag},
                              {"server", &RawOutbound::server},
                              {"uuid", &RawOutbound::uuid},
                              {"flow", &RawOutbound::flow},
                              {"security", &RawOutbound::security},
                              {"password", &RawOutbound::password},
                              {"method", &RawOutbound::method},
                              {"congestion_control", &RawOutbound::congestion_control}}) {
    if (key == name) return &(out.*member);
  }
  return nullptr;
}

Result<void> read_tls(TextReader& reader, RawOutbound::Tls& tls) {
  return read_object(
      reader,
      [&](const std::string& key) -> Result<void> {
        if (key == "enabled") {
          TESSAL_READ_INTO(tls.enabled, read_boolean(reader));
        } else if (key == "server_name") {
          TESSAL_READ_INTO(tls.server_name, read_text(reader));
        } else if (key == "utls") {
          return read_object(
              reader,
              [&](const std::string& inner) -> Result<void> {
                if (inner != "fingerprint") return reader.skip_value();
                TESSAL_READ_INTO(tls.fingerprint, read_text(reader));
                return {};
              },
              [&] { tls.fingerprint.reset(); });
        } else if (key == "reality") {
          return read_object(
              reader,
              [&](const std::string& inner) -> Result<void> {
                if (inner == "public_key") {
                  TESSAL_READ_INTO(tls.public_key, read_text(reader));
                } else if (inner == "short_id") {
                  TESSAL_READ_INTO(tls.short_id, read_text(reader));
                } else {
                  return reader.skip_value();
                }
                return {};
              },
              [&] {
                tls.public_key.reset();
                tls.short_id.reset();
              });
        } else {
          return reader.skip_value();
        }
        return {};
      },
      [&] { tls = {}; });
}

Result<void> read_transport(TextReader& reader, RawOutbound::Transport& transport) {
  return read_object(
      reader,
      [&](const std::string& key) -> Result<void> {
        if (key == "type") {
          TESSAL_READ_INTO(transport.type, read_text(reader));
        } else if (key == "path") {
          TESSAL_READ_INTO(transport.path, read_text(reader));
        } else if (key == "service_name") {
          TESSAL_READ_INTO(transport.service_name, read_text(reader));
        } else if (key == "headers") {
          return read_object(
              reader,
              [&](const std::string& header) -> Result<void> {
                if (header != "Host") return reader.skip_value();
                TESSAL_READ_INTO(transport.host, read_text(reader));
                return {};
              },
              [&] { transport.host.reset(); });
        } else {
          return reader.skip_value();
        }
        return {};
      },
      [&] { transport = {}; });
}

Result<void> read_outbound(TextReader& reader, RawOutbound& out) {
  return read_object(
      reader,
      [&](const std::string& key) -> Result<void> {
        std::optional<std::string>* text = text_member(out, key);
        if (text != nullptr) {
          TESSAL_READ_INTO(*text, read_text(reader));
        } else if (key == "server_port") {
          TESSAL_READ_INTO(out.server_port, read_unsigned(reader, PORT_MAX));
        } else if (key == "alter_id") {
          TESSAL_READ_INTO(out.alter_id, read_unsigned(reader, ALTER_ID_MAX));
        } else if (key == "tls") {
          return read_tls(reader, out.tls);
        } else if (key == "transport") {
          return read_transport(reader, out.transport);
        } else if (key == "obfs") {
          return read_object(
              reader,
              [&](const std::string& inner) -> Result<void> {
                if (inner == "type") {
                  TESSAL_READ_INTO(out.obfs.type, read_text(reader));
                } else if (inner == "password") {
                  TESSAL_READ_INTO(out.obfs.password, read_text(reader));
                } else {
                  return reader.skip_value();
                }
                return {};
              },
              [&] { out.obfs = {}; });
        } else {
          return reader.skip_value();
        }
        return {};
      },
      [&] { out = {}; });
}

#undef TESSAL_READ_INTO

// The server an outbound gives, or nothing for one that is skipped.
std::optional<ParsedServer> server_from_outbound(RawOutbound&& raw) {
  ParsedServer server;
  server.address = raw.server.value_or("");
  server.port = static_cast<std::uint16_t>(raw.server_port.value_or(0));
  if (server.address.empty() || server.port == 0) return std::nullopt;
  const std::string type = raw.type.value_or("");
  server.name = raw.tag.value_or("");
  server.tls = raw.tls.enabled;
  server.sni = std::move(raw.tls.server_name);
  if (type != "hysteria2" && type != "tuic") {
    server.fingerprint = std::move(raw.tls.fingerprint);
    server.transport_type = std::move(raw.transport.type);
    server.ws_path = std::move(raw.transport.path);
    server.ws_host = std::move(raw.transport.host);
    server.grpc_service_name = std::move(raw.transport.service_name);
  }
  if (type == "vless") {
    server.protocol = "vless";
    server.uuid = std::move(raw.uuid);
    server.flow = std::move(raw.flow);
    server.reality_public_key = std::move(raw.tls.public_key);
    server.reality_short_id = std::move(raw.tls.short_id);
  } else if (type == "vmess") {
    server.protocol = "vmess";
    server.uuid = std::move(raw.uuid);
    if (raw.alter_id) server.alter_id = static_cast<std::uint32_t>(*raw.alter_id);
    server.vmess_security = std::move(raw.security);
  } else if (type == "trojan") {
    server.protocol = "trojan";
    server.password = std::move(raw.password);
  } else if (type == "shadowsocks") {
    server.protocol = "ss";
    server.password = std::move(raw.password);
    server.method = std::move(raw.method);
  } else if (type == "hysteria2") {
    server.protocol = "hysteria2";
    server.password = std::move(raw.password);
    server.obfs_type = std::move(raw.obfs.type);
    server.obfs_password = std::move(raw.obfs.password);
  } else if (type == "tuic") {
    server.protocol = "tuic";
    server.uuid = std::move(raw.uuid);
    server.password = std::move(raw.password);
    server.congestion_control = std::move(raw.congestion_control);
  } else {
    return std::nullopt;
  }
  return server;
}

// The shortest outbound that gives a server is about this long.
constexpr std::size_t MIN_OUTBOUND_TEXT = 48;

// The servers of an "outbounds" array, in order. `text_size` bounds how many
// there can be, so that a small document reserves little.
Result<std::vector<ParsedServer>> read_outbounds(TextReader& reader, std::size_t text_size) {
  std::vector<ParsedServer> servers;
  servers.reserve(std::min(RESERVE_LIMIT, text_size / MIN_OUTBOUND_TEXT + 1));
  if (auto begun = reader.begin_array(); !begun) return begun.error();
  while (true) {
    auto more = reader.next_element();
    if (!more) return more.error();
    if (!*more) return servers;
    RawOutbound raw;
    if (auto read = read_outbound(reader, raw); !read) return read.error();
    if (auto server = server_from_outbound(std::move(raw))) servers.push_back(std::move(*server));
  }
}

// --- The fast reader -------------------------------------------------------
//
// Well-formed documents are read with simdjson (base/json_fast.h); the
// servers come out as the readers above make them.

namespace dom = simdjson::dom;

std::optional<std::string> fast_text(dom::element value) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return std::string(text);
}

std::optional<std::uint64_t> fast_unsigned(dom::element value, std::uint64_t max) {
  std::uint64_t number = 0;
  switch (value.type()) {
    case dom::element_type::UINT64:
      number = value.get_uint64().value_unsafe();
      break;
    case dom::element_type::INT64: {
      const std::int64_t signed_number = value.get_int64().value_unsafe();
      if (signed_number < 0) return std::nullopt;
      number = static_cast<std::uint64_t>(signed_number);
      break;
    }
    default:
      return std::nullopt;
  }
  if (number > max) return std::nullopt;
  return number;
}

std::optional<bool> fast_boolean(dom::element value) {
  bool flag = false;
  if (value.get_bool().get(flag) != simdjson::SUCCESS) return std::nullopt;
  return flag;
}

// Calls `member(key, value)` for each member of an object in order, after
// `reset()`; a value that is not an object gives only the reset.
template <class Member, class Reset>
void fast_object(dom::element value, Member&& member, Reset&& reset) {
  reset();
  dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return;
  for (dom::key_value_pair field : object) member(field.key, field.value);
}

void fast_tls(dom::element value, RawOutbound::Tls& tls) {
  fast_object(
      value,
      [&](std::string_view key, dom::element item) {
        if (key == "enabled") {
          tls.enabled = fast_boolean(item);
        } else if (key == "server_name") {
          tls.server_name = fast_text(item);
        } else if (key == "utls") {
          fast_object(
              item,
              [&](std::string_view inner, dom::element inner_item) {
                if (inner == "fingerprint") tls.fingerprint = fast_text(inner_item);
              },
              [&] { tls.fingerprint.reset(); });
        } else if (key == "reality") {
          fast_object(
              item,
              [&](std::string_view inner, dom::element inner_item) {
                if (inner == "public_key") {
                  tls.public_key = fast_text(inner_item);
                } else if (inner == "short_id") {
                  tls.short_id = fast_text(inner_item);
                }
              },
              [&] {
                tls.public_key.reset();
                tls.short_id.reset();
              });
        }
      },
      [&] { tls = {}; });
}

void fast_transport(dom::element value, RawOutbound::Transport& transport) {
  fast_object(
      value,
      [&](std::string_view key, dom::element item) {
        if (key == "type") {
          transport.type = fast_text(item);
        } else if (key == "path") {
          transport.path = fast_text(item);
        } else if (key == "service_name") {
          transport.service_name = fast_text(item);
        } else if (key == "headers") {
          fast_object(
              item,
              [&](std::string_view header, dom::element header_item) {
                if (header == "Host") transport.host = fast_text(header_item);
              },
              [&] { transport.host.reset(); });
        }
      },
      [&] { transport = {}; });
}

void fast_outbound(dom::element value, RawOutbound& out) {
  fast_object(
      value,
      [&](std::string_view key, dom::element item) {
        std::optional<std::string>* text = text_member(out, key);
        if (text != nullptr) {
          *text = fast_text(item);
        } else if (key == "server_port") {
          out.server_port = fast_unsigned(item, PORT_MAX);
        } else if (key == "alter_id") {
          out.alter_id = fast_unsigned(item, ALTER_ID_MAX);
        } else if (key == "tls") {
          fast_tls(item, out.tls);
        } else if (key == "transport") {
          fast_transport(item, out.transport);
        } else if (key == "obfs") {
          fast_object(
              item,
              [&](std::string_view inner, dom::element inner_item) {
                if (inner == "type") {
                  out.obfs.type = fast_text(inner_item);
                } else if (inner == "password") {
                  out.obfs.password = fast_text(inner_item);
                }
              },
              [&] { out.obfs = {}; });
        }
      },
      [&] { out = {}; });
}

// Room for the servers of `list`, read from a text of `text_size` bytes: the
// list's length, bounded by the shortest element that gives a server.
std::size_t fast_reserve(dom::array list, std::size_t text_size) {
  return std::min(list.size(), text_size / MIN_OUTBOUND_TEXT + 1);
}

std::vector<ParsedServer> fast_outbounds(dom::array list, std::size_t text_size) {
  std::vector<ParsedServer> servers;
  servers.reserve(fast_reserve(list, text_size));
  for (dom::element item : list) {
    RawOutbound raw;
    fast_outbound(item, raw);
    if (auto server = server_from_outbound(std::move(raw))) servers.push_back(std::move(*server));
  }
  return servers;
}

std::vector<ParsedServer> fast_sip008_servers(dom::array list, std::size_t text_size) {
  std::vector<ParsedServer> servers;
  servers.reserve(fast_reserve(list, text_size));
  for (dom::element item : list) {
    ParsedServer server;
    std::optional<std::string> address, name;
    std::optional<std::uint64_t> port;
    // Members read in order: a key given twice keeps its later value.
    fast_object(
        item,
        [&](std::string_view key, dom::element value) {
          if (key == "server") {
            address = fast_text(value);
          } else if (key == "server_port") {
            port = fast_unsigned(value, PORT_MAX);
          } else if (key == "remarks") {
            name = fast_text(value);
          } else if (key == "method") {
            server.method = fast_text(value);
          } else if (key == "password") {
            server.password = fast_text(value);
          }
        },
        [] {});
    server.address = address.value_or("");
    server.port = static_cast<std::uint16_t>(port.value_or(0));
    if (server.address.empty() || server.port == 0) continue;
    server.name = name.value_or("");
    server.protocol = "ss";
    servers.push_back(std::move(server));
  }
  return servers;
}

}  // namespace

Result<std::vector<ParsedServer>> parse_singbox_json(std::string_view text) {
  TextReader reader(strip_bom(text));
  auto invalid = [](const Error& error) { return Error{"Invalid JSON: " + error.message}; };
  std::optional<std::vector<ParsedServer>> servers;  // the last "outbounds" member, if an array
  if (reader.peek() == Token::Object) {
    if (auto begun = reader.begin_object(); !begun) return invalid(begun.error());
    std::string key;
    while (true) {
      auto more = reader.next_key(key);
      if (!more) return invalid(more.error());
      if (!*more) break;
      if (key == "outbounds") {
        servers.reset();
        if (reader.peek() == Token::Array) {
          auto list = read_outbounds(reader, text.size());
          if (!list) return invalid(list.error());
          servers = std::move(*list);
          continue;
        }
      }
      if (auto skipped = reader.skip_value(); !skipped) return invalid(skipped.error());
    }
  } else if (auto skipped = reader.skip_value(); !skipped) {
    return invalid(skipped.error());
  }
  if (auto finished = reader.finish(); !finished) return invalid(finished.error());
  if (!servers) return Error{"Missing 'outbounds' array in sing-box JSON"};
  return std::move(*servers);
}

std::optional<FastJsonDocument> read_json_document_fast(std::string_view text) {
  dom::parser parser;
  auto parsed = base::json::fast::parse(parser, text);
  if (!parsed) return std::nullopt;
  const dom::element root = *parsed;

  FastJsonDocument document{false, std::vector<ParsedServer>{}};
  dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) {
    document.servers = Error{"Missing 'outbounds' array in sing-box JSON"};
    return document;
  }
  // The last member of each name counts, as in the value tree.
  std::optional<dom::element> outbounds, servers;
  for (dom::key_value_pair field : object) {
    if (field.key == "outbounds") outbounds = field.value;
    if (field.key == "servers") servers = field.value;
  }
  document.sip008 = !outbounds && servers;
  dom::array list;
  if (document.sip008) {
    if (servers->get_array().get(list) != simdjson::SUCCESS) {
      document.servers = Error{"Missing 'servers' array in SIP008 JSON"};
    } else {
      document.servers = fast_sip008_servers(list, text.size());
    }
  } else if (!outbounds || outbounds->get_array().get(list) != simdjson::SUCCESS) {
    document.servers = Error{"Missing 'outbounds' array in sing-box JSON"};
  } else {
    document.servers = fast_outbounds(list, text.size());
  }
  return document;
}

// --- Redaction --------------------------------------------------------------

std::string redact_link(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    std::size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    std::size_t scheme_start = sep;
    while (scheme_start > copied && is_scheme_char(text[scheme_start - 1])) --scheme_start;
    std::size_t body_start = sep + 3;
    std::size_t end = body_start;
    while (end < text.size() && !ends_link(text[end])) ++end;
    if (scheme_start == sep) {
      search = body_start;
      continue;
    }
    out.append(text.substr(copied, body_start - copied));
    out.append(redact_one(lower(text.substr(scheme_start, sep - scheme_start)),
                          text.substr(body_start, end - body_start)));
    copied = end;
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_whole_link(std::string_view link) {
  std::size_t colon = link.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::all_of(link.begin(), link.begin() + static_cast<std::ptrdiff_t>(colon),
                   is_scheme_char)) {
    return std::string(REDACTED);
  }
  std::size_t body_start = link.substr(colon).starts_with("://") ? colon + 3 : colon + 1;
  std::string out(link.substr(0, body_start));
  out.append(redact_one(lower(link.substr(0, colon)), link.substr(body_start)));
  return out;
}

std::string redact_url_query(std::string_view url) {
  std::size_t hash = url.find('#');
  std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
  std::string_view main = url.substr(0, hash);
  std::size_t question = main.find('?');
  std::string_view before_query = main.substr(0, question);

  std::string out;
  std::size_t sep = before_query.find("://");
  std::size_t authority_start = sep == std::string_view::npos ? 0 : sep + 3;
  std::size_t authority_end = before_query.find('/', authority_start);
  if (authority_end == std::string_view::npos) authority_end = before_query.size();
  std::size_t at = before_query.substr(0, authority_end).rfind('@');
  if (sep != std::string_view::npos && at != std::string_view::npos && at >= authority_start) {
    out.append(before_query.substr(0, authority_start)).append(REDACTED);
    out.append(before_query.substr(at));
  } else {
    out.append(before_query);
  }
  if (question != std::string_view::npos) out.append("?").append(REDACTED);
  out.append(fragment);
  return out;
}

std::string_view strip_bom(std::string_view text) {
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  if (starts_with(text, BOM)) text.remove_prefix(BOM.size());
  return text;
}

}  // namespace subscription::formats
