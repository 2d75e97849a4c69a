#include <algorithm>
#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/json_fast.h"
#include "base/json_reader.h"
#include "subscription/formats.h"
#include "subscription/formats_internal.h"

namespace subscription::formats {

namespace {

using namespace detail;

Result<Value> parse_document_json(std::string_view text) {
  auto value = base::json::parse(strip_bom(text));
  if (!value) return Error{"Invalid JSON: " + value.error().message};
  return value;
}

}  // namespace

Result<std::vector<ParsedServer>> parse_sip008(std::string_view text, KeptServers* kept) {
  auto parsed = parse_document_json(text);
  if (!parsed) return parsed.error();
  const Value* list = member(*parsed, "servers");
  if (list == nullptr || !list->is_array()) {
    return Error{"Missing 'servers' array in SIP008 JSON"};
  }
  KeptServers all;
  KeptServers& into = kept != nullptr ? *kept : all;
  std::vector<ParsedServer> servers;
  servers.reserve(std::min({list->size(), RESERVE_LIMIT, into.keep}));
  for (const Value& entry : *list) {
    ParsedServer server;
    server.address = text_at(entry, {"server"}).value_or("");
    server.port = port_at(entry, "server_port");
    if (server.address.empty() || server.port == 0) continue;
    server.name = text_at(entry, {"remarks"}).value_or("");
    if (!takes(into, servers.size(), server.address, server.name)) continue;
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

// The keys of one outbound that any type reads. The usual reader holds its
// own texts; the fast one holds views into its parser's strings, copied only
// into the records it keeps.
template <class Text>
struct RawOutboundOf {
  std::optional<Text> type, tag, server, uuid, flow, security, password, method, congestion_control;
  std::optional<std::uint64_t> server_port, alter_id;
  struct Tls {
    std::optional<bool> enabled;
    std::optional<Text> server_name, fingerprint, public_key, short_id;
    // The application protocols joined by "," (a list or one text).
    std::optional<std::string> alpn;
  } tls;
  struct Transport {
    std::optional<Text> type, path, host, service_name;
  } transport;
  struct Obfs {
    std::optional<Text> type, password;
  } obfs;
};
using RawOutbound = RawOutboundOf<std::string>;

// Appends one application protocol to a joined list.
void add_alpn(std::optional<std::string>& alpn, std::string_view protocol) {
  if (protocol.empty()) return;
  if (!alpn) alpn.emplace();
  if (!alpn->empty()) *alpn += ',';
  alpn->append(protocol);
}

// A TLS "alpn" value: a list of texts or one text; anything else is nothing.
Result<void> read_alpn(TextReader& reader, std::optional<std::string>& alpn) {
  alpn.reset();
  if (reader.peek() != Token::Array) {
    auto one = read_text(reader);
    if (!one) return one.error();
    if (*one) add_alpn(alpn, **one);
    return {};
  }
  if (auto begun = reader.begin_array(); !begun) return begun;
  while (true) {
    auto more = reader.next_element();
    if (!more) return more.error();
    if (!*more) return {};
    auto protocol = read_text(reader);
    if (!protocol) return protocol.error();
    if (*protocol) add_alpn(alpn, **protocol);
  }
}

// The text member of an outbound that `key` names, or null.
template <class Text>
std::optional<Text>* text_member(RawOutboundOf<Text>& out, std::string_view key) {
  using Raw = RawOutboundOf<Text>;
  static constexpr std::pair<std::string_view, std::optional<Text> Raw::*> TEXTS[] = {
      {"type", &Raw::type},
      {"tag", &Raw::tag},
      {"server", &Raw::server},
      {"uuid", &Raw::uuid},
      {"flow", &Raw::flow},
      {"security", &Raw::security},
      {"password", &Raw::password},
      {"method", &Raw::method},
      {"congestion_control", &Raw::congestion_control}};
  return named_member(out, key, TEXTS);
}

Result<void> read_tls(TextReader& reader, RawOutbound::Tls& tls) {
  return read_object(
      reader,
      [&](const std::string& key) -> Result<void> {
        if (key == "enabled") {
          TESSAL_READ_INTO(tls.enabled, read_boolean(reader));
        } else if (key == "server_name") {
          TESSAL_READ_INTO(tls.server_name, read_text(reader));
        } else if (key == "alpn") {
          return read_alpn(reader, tls.alpn);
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

// Reads one outbound into `out`, a fresh one.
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
      [] {});  // `out` is fresh: nothing to reset
}

// The outbound types that give a server.
constexpr std::string_view PROXY_TYPES[] = {"vless",       "vmess",     "trojan",
                                            "shadowsocks", "hysteria2", "tuic"};

// Whether an outbound gives a server: an address, a port and a proxy type.
template <class Text>
bool gives_server(const RawOutboundOf<Text>& raw) {
  if (!raw.server || raw.server->empty() || raw.server_port.value_or(0) == 0 || !raw.type) {
    return false;
  }
  return std::find(std::begin(PROXY_TYPES), std::end(PROXY_TYPES), std::string_view(*raw.type)) !=
         std::end(PROXY_TYPES);
}

// Fills `server` (a fresh record) with the server an outbound that
// gives_server gives.
template <class Text>
void server_from_outbound(RawOutboundOf<Text>&& raw, ParsedServer& server) {
  server.address = std::string(*raw.server);
  server.port = static_cast<std::uint16_t>(*raw.server_port);
  const std::string_view type = *raw.type;
  if (raw.tag) server.name = std::move(*raw.tag);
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
  } else {
    server.protocol = "tuic";
    server.uuid = std::move(raw.uuid);
    server.password = std::move(raw.password);
    server.congestion_control = std::move(raw.congestion_control);
    server.alpn = std::move(raw.tls.alpn);
  }
}

// Appends the server `raw` gives, if any and if `kept` takes it: built in its
// place in the list, as the records are large.
template <class Text>
void take_outbound(RawOutboundOf<Text>&& raw, std::vector<ParsedServer>& servers,
                   KeptServers& kept) {
  if (!gives_server(raw)) return;
  const std::string_view name = raw.tag ? std::string_view(*raw.tag) : std::string_view();
  if (!takes(kept, servers.size(), *raw.server, name)) return;
  server_from_outbound(std::move(raw), servers.emplace_back());
}

// The shortest outbound that gives a server is about this long.
constexpr std::size_t MIN_OUTBOUND_TEXT = 48;

// The servers of an "outbounds" array that `kept` takes, in order.
// `text_size` bounds how many there can be, so that a small document reserves
// little.
Result<std::vector<ParsedServer>> read_outbounds(TextReader& reader, std::size_t text_size,
                                                 KeptServers& kept) {
  std::vector<ParsedServer> servers;
  servers.reserve(std::min({RESERVE_LIMIT, text_size / MIN_OUTBOUND_TEXT + 1, kept.keep}));
  if (auto begun = reader.begin_array(); !begun) return begun.error();
  while (true) {
    auto more = reader.next_element();
    if (!more) return more.error();
    if (!*more) return servers;
    RawOutbound raw;
    if (auto read = read_outbound(reader, raw); !read) return read.error();
    take_outbound(std::move(raw), servers, kept);
  }
}

// --- The fast reader -------------------------------------------------------
//
// Well-formed documents are read with simdjson (base/json_fast.h); the
// servers come out as the readers above make them.

namespace dom = simdjson::dom;

// A string as a view into the parser's strings, which live until its next parse.
std::optional<std::string_view> fast_text(dom::element value) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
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

using FastOutbound = RawOutboundOf<std::string_view>;

void fast_tls(dom::element value, FastOutbound::Tls& tls) {
  fast_object(
      value,
      [&](std::string_view key, dom::element item) {
        if (key == "enabled") {
          tls.enabled = fast_boolean(item);
        } else if (key == "server_name") {
          tls.server_name = fast_text(item);
        } else if (key == "alpn") {
          tls.alpn.reset();
          dom::array list;
          if (item.get_array().get(list) != simdjson::SUCCESS) {
            if (auto one = fast_text(item)) add_alpn(tls.alpn, *one);
            return;
          }
          for (dom::element protocol : list) {
            if (auto one = fast_text(protocol)) add_alpn(tls.alpn, *one);
          }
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

void fast_transport(dom::element value, FastOutbound::Transport& transport) {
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

// Reads one outbound into `out`, a fresh one.
void fast_outbound(dom::element value, FastOutbound& out) {
  fast_object(
      value,
      [&](std::string_view key, dom::element item) {
        std::optional<std::string_view>* text = text_member(out, key);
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
      [] {});  // `out` is fresh: nothing to reset
}

// Room for the servers of `list`, read from a text of `text_size` bytes: the
// list's length, bounded by the shortest element that gives a server.
std::size_t fast_reserve(dom::array list, std::size_t text_size) {
  return std::min(list.size(), text_size / MIN_OUTBOUND_TEXT + 1);
}

// The servers of an outbound list that `kept` takes; the others are only
// counted there.
std::vector<ParsedServer> fast_outbounds(dom::array list, std::size_t text_size,
                                         KeptServers& kept) {
  std::vector<ParsedServer> servers;
  servers.reserve(std::min(fast_reserve(list, text_size), kept.keep));
  for (dom::element item : list) {
    FastOutbound raw;
    fast_outbound(item, raw);
    take_outbound(std::move(raw), servers, kept);
  }
  return servers;
}

std::vector<ParsedServer> fast_sip008_servers(dom::array list, std::size_t text_size,
                                              KeptServers& kept) {
  std::vector<ParsedServer> servers;
  servers.reserve(std::min(fast_reserve(list, text_size), kept.keep));
  for (dom::element item : list) {
    std::optional<std::string_view> address, name, method, password;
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
            method = fast_text(value);
          } else if (key == "password") {
            password = fast_text(value);
          }
        },
        [] {});
    if (!address || address->empty() || port.value_or(0) == 0) continue;
    if (!takes(kept, servers.size(), *address, name.value_or(std::string_view()))) continue;
    ParsedServer& server = servers.emplace_back();
    server.address = std::string(*address);
    server.port = static_cast<std::uint16_t>(*port);
    if (name) server.name = std::string(*name);
    server.protocol = "ss";
    server.method = method;
    server.password = password;
  }
  return servers;
}

}  // namespace

Result<std::vector<ParsedServer>> parse_singbox_json(std::string_view text, KeptServers* kept) {
  KeptServers all;
  KeptServers& into = kept != nullptr ? *kept : all;
  // Each "outbounds" member is counted afresh, as only the last one's servers stay.
  const KeptServers fresh{.keep = into.keep, .refuse = into.refuse};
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
        into = fresh;
        if (reader.peek() == Token::Array) {
          auto list = read_outbounds(reader, text.size(), into);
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

namespace {

// One parser is kept for documents of a usual feed's size, so that its buffers
// are not allocated and faulted in again on every refresh. A larger document,
// or one read while another holds the kept parser, gets a parser of its own.
constexpr std::size_t KEPT_PARSER_CAPACITY = std::size_t{1} << 20;

struct KeptParser {
  std::mutex mutex;
  dom::parser parser;
};

KeptParser& kept_parser() {
  static KeptParser kept;
  return kept;
}

}  // namespace

std::optional<FastJsonDocument> read_json_document_fast(std::string_view text, KeptServers* kept) {
  std::unique_lock<std::mutex> kept_lock;
  std::optional<dom::parser> own_parser;
  if (text.size() <= KEPT_PARSER_CAPACITY) {
    kept_lock = std::unique_lock<std::mutex>(kept_parser().mutex, std::try_to_lock);
  }
  dom::parser& parser = kept_lock.owns_lock() ? kept_parser().parser : own_parser.emplace();
  auto parsed = base::json::fast::parse(parser, text);
  if (!parsed) return std::nullopt;
  const dom::element root = *parsed;

  FastJsonDocument document{false, std::vector<ParsedServer>{}};
  KeptServers all;
  KeptServers& into = kept != nullptr ? *kept : all;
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
      document.servers = fast_sip008_servers(list, text.size(), into);
    }
  } else if (!outbounds || outbounds->get_array().get(list) != simdjson::SUCCESS) {
    document.servers = Error{"Missing 'outbounds' array in sing-box JSON"};
  } else {
    document.servers = fast_outbounds(list, text.size(), into);
  }
  return document;
}

}  // namespace subscription::formats
