#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/percent.h"
#include "base/url.h"
#include "base/utf8.h"
#include "subscription/formats.h"
#include "subscription/formats_internal.h"

namespace subscription::formats {

namespace {

using namespace detail;

using base::form_urlencoded::Pairs;

// --- Base64 payloads of ss and vmess links ---

enum class UrlSafe { Refused, Accepted };

// Standard alphabet with canonical padding, then without padding; where the
// link form allows it (SIP002 user information) the URL-safe alphabet likewise.
// The error reported is that of the standard unpadded attempt.
Result<std::string> decode_link_base64(std::string_view payload, UrlSafe url_safe) {
  using base::base64::Alphabet;
  using base::base64::Padding;
  // One decoding for a well-formed payload; the attempts below only name the fault.
  if (auto decoded = base::base64::decode(payload, Padding::Optional, Alphabet::Standard)) {
    return decoded;
  }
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

// vmess links: a number, or the same number written as a decimal string (as the
// most common generator writes "port" and "aid").
Result<std::optional<std::uint64_t>> read_vmess_number(TextReader& reader, std::uint64_t max) {
  if (reader.peek() != Token::String) return read_unsigned(reader, max);
  auto text = reader.read_string();
  if (!text) return text.error();
  return parse_decimal(*text, max);
}

// The keys of a vmess payload that the link reads. The payload is read off
// the JSON reader without the value tree, with the tree's answer: a key given
// twice keeps its later value, a value of another kind counts as missing.
struct VmessPayload {
  std::optional<std::string> add, id, ps, security, scy, tls, sni, fp, net, host, path;
  std::optional<std::uint64_t> port, aid;
};

using VmessText = std::pair<std::string_view, std::optional<std::string> VmessPayload::*>;
constexpr VmessText VMESS_TEXTS[] = {
    {"add", &VmessPayload::add},  {"id", &VmessPayload::id},
    {"ps", &VmessPayload::ps},    {"security", &VmessPayload::security},
    {"scy", &VmessPayload::scy},  {"tls", &VmessPayload::tls},
    {"sni", &VmessPayload::sni},  {"fp", &VmessPayload::fp},
    {"net", &VmessPayload::net},  {"host", &VmessPayload::host},
    {"path", &VmessPayload::path}};

// The payload's keys, or the error base::json::parse gives for the text.
Result<VmessPayload> read_vmess_payload(std::string_view text) {
  TextReader reader(text);
  VmessPayload payload;
  auto read = read_object(
      reader,
      [&](const std::string& key) -> Result<void> {
        if (std::optional<std::string>* member = named_member(payload, key, VMESS_TEXTS)) {
          TESSAL_READ_INTO(*member, read_text(reader));
        } else if (key == "port") {
          TESSAL_READ_INTO(payload.port, read_vmess_number(reader, PORT_MAX));
        } else if (key == "aid") {
          TESSAL_READ_INTO(payload.aid, read_vmess_number(reader, ALTER_ID_MAX));
        } else {
          return reader.skip_value();
        }
        return {};
      },
      [] {});
  if (!read) return read.error();
  if (auto end = reader.finish(); !end) return end.error();
  return payload;
}

// --- URL-form links ---

// User information is stored decoded: credentials with "@", ":", "/" or "%"
// must be escaped in a link, and the server expects them unescaped.
std::string decode_userinfo(std::string_view serialized) {
  return base::utf8::to_lossy_owned(
      base::percent::decode_bytes(serialized, base::percent::Plus::Keep));
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The parts of a link's URL that the readers take, as views into the link (the
// plain form) or into the full parser's answer, which the caller keeps.
struct LinkUrl {
  struct Parts {
    std::string_view username;  // as serialized (percent-encoded)
    std::string_view password;
    std::string_view host;
    bool has_host = false;
    std::optional<std::uint16_t> port;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
  } url;
  std::string_view label;  // "VLESS", "Trojan", ...
  std::string_view link;
};

// Where a zoned IPv6 host ("[fe80::1%25eth0]", "[fe80::1%eth0]") holds its
// zone in a link: the offset of the "%" and the length up to the "]".
std::optional<std::pair<std::size_t, std::size_t>> host_zone(std::string_view link) {
  const std::size_t scheme = link.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t start = scheme + 3;
  const std::size_t end = std::min(link.find_first_of("/?#", start), link.size());
  const std::string_view authority = link.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  const std::size_t host = at == std::string_view::npos ? 0 : at + 1;
  if (host >= authority.size() || authority[host] != '[') return std::nullopt;
  const std::size_t close = authority.find(']', host);
  const std::size_t percent = authority.find('%', host);
  if (close == std::string_view::npos || percent == std::string_view::npos || percent > close) {
    return std::nullopt;
  }
  return std::make_pair(start + percent, close - percent);
}

// What the views of a LinkUrl may point into besides the link: the full
// parser's answer, and a zoned host put back together.
struct LinkStorage {
  std::optional<base::url::Url> url;
  std::string host;
};

Result<LinkUrl> parse_link_url(std::string_view link, std::string_view label,
                               LinkStorage& storage) {
  // The URL parser takes no zone in an IPv6 host: the link is parsed without
  // it and the zone, as the link writes it, goes back on the host, as an ss
  // link keeps it.
  const std::optional<std::pair<std::size_t, std::size_t>> zone = host_zone(link);
  std::string unzoned;
  std::string_view text = link;
  if (zone) {
    unzoned = without_host_zone(link);
    text = unzoned;
  } else if (auto plain = base::url::split_plain(link)) {
    // Most links are in the plain form, which needs no full parse and no copies.
    return LinkUrl{{plain->username, plain->password, plain->host, true, plain->port, plain->query,
                    plain->fragment},
                   label,
                   link};
  }
  auto url = base::url::parse(text);
  if (!url) {
    return Error{fmt::format("Invalid {} URL '{}': {}", label, redact_whole_link(link),
                             url.error().message)};
  }
  const base::url::Url& full = storage.url.emplace(std::move(url.value()));
  std::string_view host = full.host;
  if (zone && host.ends_with(']')) {
    storage.host.assign(host.substr(0, host.size() - 1))
        .append(link.substr(zone->first, zone->second))
        .push_back(']');
    host = storage.host;
  }
  return LinkUrl{{full.username, full.password, host, full.has_host(), full.port,
                  view_of(full.query), view_of(full.fragment)},
                 label,
                 link};
}

// "Missing {what} in {label} URL: {link}", the link without its credentials:
// these messages reach the page, the activity log and diagnostics reports.
Error missing_in_link(std::string_view what, std::string_view label, std::string_view link) {
  return Error{fmt::format("Missing {} in {} URL: {}", what, label, redact_whole_link(link))};
}

Result<void> take_host_and_port(const LinkUrl& parts, ParsedServer& out) {
  if (!parts.url.has_host || parts.url.host.empty()) {
    return missing_in_link("host", parts.label, parts.link);
  }
  if (!parts.url.port) return missing_in_link("port", parts.label, parts.link);
  out.address = std::string(parts.url.host);
  out.port = *parts.url.port;
  out.name = parts.url.fragment ? percent_decode(*parts.url.fragment) : std::string();
  if (out.name.empty()) out.name = out.address;
  return {};
}

// A link's query, read as base::form_urlencoded::parse and query_param would
// read it, without decoding the pairs that are not asked for: a name is
// decoded only when it holds an escape or a "+", a value only when its name
// is the one asked for.
class LinkQuery {
 public:
  // Split once: a link asks for up to nine keys. A query of more pairs than
  // are held is searched whole for each key.
  explicit LinkQuery(std::optional<std::string_view> query) : query_(query.value_or("")) {
    std::size_t start = 0;
    while (start < query_.size()) {
      if (count_ == pairs_.size()) {
        count_ = MANY;
        return;
      }
      std::size_t end = query_.find('&', start);
      if (end == std::string_view::npos) end = query_.size();
      pairs_[count_++] = split(query_.substr(start, end - start));
      start = end + 1;
    }
  }

  // The value of the first pair named `key` (not empty), or nothing.
  std::optional<std::string> get(std::string_view key) const {
    if (count_ != MANY) {
      for (std::size_t i = 0; i < count_; ++i) {
        if (pairs_[i].named(key)) return pairs_[i].value();
      }
      return std::nullopt;
    }
    std::size_t start = 0;
    while (start < query_.size()) {
      std::size_t end = query_.find('&', start);
      if (end == std::string_view::npos) end = query_.size();
      const Pair pair = split(query_.substr(start, end - start));
      start = end + 1;
      if (pair.named(key)) return pair.value();
    }
    return std::nullopt;
  }

 private:
  // Pointers and sizes rather than views, so that the pairs past count_ are
  // left unwritten.
  struct Pair {
    const char* name_data;
    std::size_t name_size;
    const char* value_data;
    std::size_t value_size;
    bool has_value;
    bool escaped;  // the name holds an escape or a "+"

    bool named(std::string_view key) const {
      const std::string_view name(name_data, name_size);
      return escaped ? decoded(name) == key : name == key;
    }
    std::string value() const {
      return has_value ? decoded(std::string_view(value_data, value_size)) : std::string();
    }
  };

  static Pair split(std::string_view piece) {
    const std::size_t equals = piece.find('=');
    const std::string_view name = piece.substr(0, equals);
    const bool escaped =
        std::any_of(name.begin(), name.end(), [](char c) { return c == '%' || c == '+'; });
    if (equals == std::string_view::npos) {
      return Pair{name.data(), name.size(), nullptr, 0, false, escaped};
    }
    const std::string_view value = piece.substr(equals + 1);
    return Pair{name.data(), name.size(), value.data(), value.size(), true, escaped};
  }

  static std::string decoded(std::string_view part) {
    return base::utf8::to_lossy_owned(
        base::percent::decode_bytes(part, base::percent::Plus::AsSpace));
  }

  static constexpr std::size_t MANY = static_cast<std::size_t>(-1);
  std::string_view query_;
  std::array<Pair, 16> pairs_;
  std::size_t count_ = 0;  // MANY when the query holds more pairs than pairs_
};

// "raw" is the newer name of "tcp" in share links.
bool is_plain_tcp(std::string_view transport) { return transport == "tcp" || transport == "raw"; }

// Transport keys shared by vless and trojan.
void take_transport(const LinkQuery& pairs, ParsedServer& out) {
  out.transport_type = pairs.get("type");
  if (out.transport_type && is_plain_tcp(*out.transport_type)) out.transport_type = "tcp";
  if (out.transport_type == "ws") {
    out.ws_path = pairs.get("path");
    out.ws_host = pairs.get("host");
  } else if (out.transport_type == "grpc") {
    out.grpc_service_name = pairs.get("serviceName");
  }
}

}  // namespace

// --- ss ---------------------------------------------------------------------

Result<void> detail::read_ss_link(std::string_view link, ParsedServer& server) {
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

  server.name = name ? std::move(*name) : endpoint.first;
  server.address = std::move(endpoint.first);
  server.port = endpoint.second;
  server.protocol = "ss";
  server.method = std::move(method);
  server.password = std::move(password);
  return {};
}

// --- vmess ------------------------------------------------------------------

Result<void> detail::read_vmess_link(std::string_view link, ParsedServer& server) {
  if (!starts_with(link, "vmess://")) return Error{"Not a vmess:// URL"};
  auto decoded = decode_link_base64(link.substr(8), UrlSafe::Refused);
  if (!decoded) return Error{"VMess base64 decode error: " + decoded.error().message};
  if (auto fault = base::utf8::find_error(*decoded)) {
    return Error{"VMess decoded content is not valid UTF-8: " + *fault};
  }
  auto parsed = read_vmess_payload(*decoded);
  if (!parsed) return Error{"VMess JSON parse error: " + parsed.error().message};
  VmessPayload& doc = *parsed;

  server.address = std::move(doc.add).value_or("");
  server.port = static_cast<std::uint16_t>(doc.port.value_or(0));
  std::string uuid = std::move(doc.id).value_or("");
  if (server.address.empty() || uuid.empty() || server.port == 0) {
    return Error{"Incomplete VMess config: address/port/uuid missing"};
  }
  server.name = std::move(doc.ps).value_or("");
  if (server.name.empty()) server.name = server.address;
  server.protocol = "vmess";
  server.uuid = std::move(uuid);
  server.alter_id = static_cast<std::uint32_t>(doc.aid.value_or(0));
  // "scy" is the cipher key of the common generator; "security" wins when both are given.
  server.vmess_security = std::move(doc.security);
  if (!server.vmess_security) server.vmess_security = std::move(doc.scy);
  if (!server.vmess_security) server.vmess_security = "auto";
  server.tls = doc.tls == "tls" || doc.tls == "reality";
  server.sni = std::move(doc.sni);
  server.fingerprint = std::move(doc.fp);
  // Plain TCP leaves the transport absent; any other is kept, so that one
  // the engine cannot carry is refused by name rather than tried as TCP.
  const std::string_view net = doc.net ? std::string_view(*doc.net) : std::string_view("tcp");
  if (net == "ws") {
    server.transport_type = "ws";
    server.ws_host = std::move(doc.host);
    server.ws_path = std::move(doc.path);
  } else if (net == "grpc") {
    server.transport_type = "grpc";
    server.grpc_service_name = std::move(doc.path);
  } else if (!net.empty() && !is_plain_tcp(net)) {
    server.transport_type = std::string(net);
  }
  return {};
}

// --- URL-form links ---------------------------------------------------------

Result<void> detail::read_vless_link(std::string_view link, ParsedServer& server) {
  LinkStorage storage;
  auto parts = parse_link_url(link, "VLESS", storage);
  if (!parts) return parts.error();
  if (parts->url.username.empty()) return missing_in_link("UUID", "VLESS", link);
  if (auto taken = take_host_and_port(*parts, server); !taken) return taken.error();
  const LinkQuery pairs(parts->url.query);
  std::optional<std::string> security = pairs.get("security");
  server.protocol = "vless";
  server.uuid = decode_userinfo(parts->url.username);
  server.tls = security == "tls" || security == "reality";
  server.sni = pairs.get("sni");
  server.fingerprint = pairs.get("fp");
  server.flow = pairs.get("flow");
  take_transport(pairs, server);
  if (security == "reality") {
    server.reality_public_key = pairs.get("pbk");
    server.reality_short_id = pairs.get("sid");
  }
  return {};
}

Result<void> detail::read_trojan_link(std::string_view link, ParsedServer& server) {
  LinkStorage storage;
  auto parts = parse_link_url(link, "Trojan", storage);
  if (!parts) return parts.error();
  if (parts->url.username.empty()) return missing_in_link("password", "Trojan", link);
  if (auto taken = take_host_and_port(*parts, server); !taken) return taken.error();
  const LinkQuery pairs(parts->url.query);
  server.protocol = "trojan";
  server.tls = true;
  server.password = decode_userinfo(parts->url.username);
  server.sni = pairs.get("sni");
  server.fingerprint = pairs.get("fp");
  take_transport(pairs, server);
  return {};
}

Result<void> detail::read_tuic_link(std::string_view link, ParsedServer& server) {
  LinkStorage storage;
  auto parts = parse_link_url(link, "TUIC", storage);
  if (!parts) return parts.error();
  if (auto taken = take_host_and_port(*parts, server); !taken) return taken.error();
  const LinkQuery pairs(parts->url.query);
  if (parts->url.username.empty()) return missing_in_link("UUID", "TUIC", link);
  server.protocol = "tuic";
  server.tls = true;
  server.uuid = decode_userinfo(parts->url.username);
  if (!parts->url.password.empty()) server.password = decode_userinfo(parts->url.password);
  server.sni = pairs.get("sni");
  server.congestion_control = pairs.get("congestion_control");
  server.alpn = pairs.get("alpn");
  return {};
}

Result<void> detail::read_hysteria2_link(std::string_view link, ParsedServer& server) {
  std::string rewritten;
  std::string_view text = link;
  if (starts_with(link, "hy2://")) {
    // Only the scheme is rewritten; "hy2://" inside a name or password stays.
    rewritten = "hysteria2://" + std::string(link.substr(6));
    text = rewritten;
  } else if (!starts_with(link, "hysteria2://")) {
    return Error{"Not a hysteria2:// or hy2:// URL"};
  }
  LinkStorage storage;
  auto parts = parse_link_url(text, "Hysteria2", storage);
  if (!parts) return parts.error();
  if (auto taken = take_host_and_port(*parts, server); !taken) return taken.error();
  const LinkQuery pairs(parts->url.query);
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
  server.sni = pairs.get("sni");
  server.obfs_type = pairs.get("obfs");
  server.obfs_password = pairs.get("obfs-password");
  return {};
}

std::string without_host_zone(std::string_view link) {
  const std::optional<std::pair<std::size_t, std::size_t>> zone = host_zone(link);
  if (!zone) return std::string(link);
  std::string unzoned(link.substr(0, zone->first));
  return unzoned.append(link.substr(zone->first + zone->second));
}

// --- One link to one record --------------------------------------------------

namespace {

Result<ParsedServer> new_record(std::string_view link,
                                Result<void> (*read)(std::string_view, ParsedServer&)) {
  ParsedServer server;
  if (auto read_link = read(link, server); !read_link) return read_link.error();
  return server;
}

}  // namespace

Result<ParsedServer> parse_ss_url(std::string_view link) {
  return new_record(link, detail::read_ss_link);
}

Result<ParsedServer> parse_vmess_url(std::string_view link) {
  return new_record(link, detail::read_vmess_link);
}

Result<ParsedServer> parse_vless_url(std::string_view link) {
  return new_record(link, detail::read_vless_link);
}

Result<ParsedServer> parse_trojan_url(std::string_view link) {
  return new_record(link, detail::read_trojan_link);
}

Result<ParsedServer> parse_tuic_url(std::string_view link) {
  return new_record(link, detail::read_tuic_link);
}

Result<ParsedServer> parse_hysteria2_url(std::string_view link) {
  return new_record(link, detail::read_hysteria2_link);
}

}  // namespace subscription::formats
