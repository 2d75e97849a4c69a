// libFuzzer target: one subscription document through format detection and
// every document parser. The sing-box parser reads straight off the JSON
// reader; here it is checked against a plain reading of the value tree, and
// the one-reading detect_and_parse (with its fast JSON path) against detection
// followed by parsing, errors included.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "subscription/formats.h"
#include "subscription/parser.h"

namespace {

// Traps on failure, which libFuzzer reports as a crash along with the input; unlike assert, it
// still works when NDEBUG is defined.
void check(bool condition) {
  if (!condition) __builtin_trap();
}

using base::json::Value;
using subscription::formats::ParsedServer;

// Descends one object per key and gives null as soon as a level is not an object or lacks the key,
// so callers can name a deep path without testing each level. The pointer refers into `value` and
// must not outlive it.
const Value* find(const Value& value, std::initializer_list<const char*> keys) {
  const Value* at = &value;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// A value of another type counts as absent and is not converted: a numeric "server" gives nullopt.
// An empty string does count as present.
std::optional<std::string> text(const Value& value, std::initializer_list<const char*> keys) {
  const Value* at = find(value, keys);
  if (at == nullptr || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

std::optional<std::uint64_t> number(const Value& value, const char* key, std::uint64_t max) {
  const Value* at = find(value, {key});
  // The type test comes before the read, so negative, fractional and quoted numbers are refused.
  // The limit protects the callers' narrowing casts: port 65536 gives nullopt here instead of
  // wrapping to 0.
  if (at == nullptr || !at->is_number_unsigned() || at->get<std::uint64_t>() > max) {
    return std::nullopt;
  }
  return at->get<std::uint64_t>();
}

// The sing-box reading rules over the value tree.
std::optional<std::vector<ParsedServer>> reference_singbox(std::string_view document) {
  auto parsed = base::json::parse(subscription::formats::strip_bom(document));
  if (!parsed) return std::nullopt;
  const Value* list = find(*parsed, {"outbounds"});
  // A missing or non-array list is a failure, while an empty array is a success with no servers;
  // the final comparison tells the two apart.
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<ParsedServer> servers;
  for (const Value& out : *list) {
    ParsedServer s;
    const std::string type = text(out, {"type"}).value_or("");
    s.address = text(out, {"server"}).value_or("");
    s.port = static_cast<std::uint16_t>(number(out, "server_port", 65535).value_or(0));
    // Entries that name no server end here, as do list items that are not objects, because every
    // lookup in them gives nullopt.
    if (s.address.empty() || s.port == 0) continue;
    s.name = text(out, {"tag"}).value_or("");
    // An "enabled" that is missing or not a boolean leaves the field at its default.
    if (const Value* on = find(out, {"tls", "enabled"}); on != nullptr && on->is_boolean()) {
      s.tls = on->get<bool>();
    }
    s.sni = text(out, {"tls", "server_name"});
    // For these two types the fingerprint and transport fields stay unset even if the document
    // holds them; the TLS flag and server name above are still read.
    if (type != "hysteria2" && type != "tuic") {
      s.fingerprint = text(out, {"tls", "utls", "fingerprint"});
      s.transport_type = text(out, {"transport", "type"});
      s.ws_path = text(out, {"transport", "path"});
      s.ws_host = text(out, {"transport", "headers", "Host"});
      s.grpc_service_name = text(out, {"transport", "service_name"});
    }
    if (type == "vless") {
      s.protocol = "vless";
      s.uuid = text(out, {"uuid"});
      s.flow = text(out, {"flow"});
      s.reality_public_key = text(out, {"tls", "reality", "public_key"});
      s.reality_short_id = text(out, {"tls", "reality", "short_id"});
    } else if (type == "vmess") {
      s.protocol = "vmess";
      s.uuid = text(out, {"uuid"});
      if (auto id = number(out, "alter_id", 4294967295u))
        s.alter_id = static_cast<std::uint32_t>(*id);
      s.vmess_security = text(out, {"security"});
    } else if (type == "trojan") {
      s.protocol = "trojan";
      s.password = text(out, {"password"});
    } else if (type == "shadowsocks") {
      // The record's protocol is the short form, not the document's type name.
      s.protocol = "ss";
      s.password = text(out, {"password"});
      s.method = text(out, {"method"});
    } else if (type == "hysteria2") {
      s.protocol = "hysteria2";
      s.password = text(out, {"password"});
      s.obfs_type = text(out, {"obfs", "type"});
      s.obfs_password = text(out, {"obfs", "password"});
    } else if (type == "tuic") {
      s.protocol = "tuic";
      s.uuid = text(out, {"uuid"});
      s.password = text(out, {"password"});
      s.congestion_control = text(out, {"congestion_control"});
    } else {
      // An unknown type is left out even with a valid address and port.
      continue;
    }
    servers.push_back(std::move(s));
  }
  return servers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using subscription::parser::SubscriptionFormat;
  // Inside this function `text` is the whole input and hides the helper of the same name.
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const SubscriptionFormat detected = subscription::parser::detect_format(text);
  auto two_steps = subscription::parser::parse_subscription(text, detected);
  auto one_pass = subscription::parser::detect_and_parse(text);
  // This has to precede the dereferences below: once both results are known to agree, testing
  // `two_steps` alone is enough.
  check(one_pass.has_value() == two_steps.has_value());
  if (two_steps) {
    check(one_pass->format == detected);
    check(one_pass->parsed.servers == two_steps->servers);
    check(one_pass->parsed.dropped == two_steps->dropped);
    check(one_pass->parsed.unread == two_steps->unread);
  } else {
    check(one_pass.error().message == two_steps.error().message);
  }

  // Forcing each format also gives the parsers documents that detection would have sent elsewhere.
  for (auto format : {detected, SubscriptionFormat::UrlList, SubscriptionFormat::Base64,
                      SubscriptionFormat::SingboxJson, SubscriptionFormat::Sip008}) {
    auto result = subscription::parser::parse_subscription(text, format);
    if (result) {
      check(result->servers.size() <= subscription::parser::MAX_SERVERS);
      // Servers may be reported as dropped only when the list is filled to its limit.
      check(result->dropped == 0 || result->servers.size() == subscription::parser::MAX_SERVERS);
      for (const auto& server : result->servers) check(!server.protocol.empty());
    } else {
      check(!result.error().message.empty());
    }
  }

  auto streamed = subscription::formats::parse_singbox_json(text);
  auto reference = reference_singbox(text);
  check(streamed.has_value() == reference.has_value());
  // The comparison covers every server in document order. Failures are compared only as failures,
  // since the reference gives no error text.
  if (streamed) check(*streamed == *reference);
  return 0;
}
