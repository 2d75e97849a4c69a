#pragma once

// Subscription documents: which of the four kinds a downloaded text is, and
// the servers it holds, at most MAX_SERVERS of them.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "subscription/formats.h"

namespace subscription::parser {

enum class SubscriptionFormat {
  UrlList,      // "url-list": one share link per line
  Base64,       // "base64": the same, Base64-encoded
  SingboxJson,  // "singbox-json": {"outbounds": [...]}
  Sip008,       // "sip008": {"servers": [...]}
};

// The text stored in a subscription's `format`.
std::string_view format_text(SubscriptionFormat format);

// The kind named by a stored text, or nothing (for "auto" or an unknown word).
std::optional<SubscriptionFormat> format_from_text(std::string_view text);

// Never fails: a text recognised as nothing else is a link list.
SubscriptionFormat detect_format(std::string_view text);

inline constexpr std::size_t MAX_SERVERS = 1000;

struct ParsedSubscription {
  std::vector<formats::ParsedServer> servers;  // document order, at most MAX_SERVERS
  std::size_t dropped = 0;          // servers beyond MAX_SERVERS that the address rule takes
  std::size_t unread = 0;           // lines of a link list holding no link of a known scheme
  formats::RefusedServers refused;  // servers the address rule refused, wherever they stand
};

// Parses `text` as `format` (detect_format's answer) and keeps the first
// MAX_SERVERS servers whose address `refuse` (when given) takes: a refused
// server takes no place under the cap and counts as refused, not dropped,
// also past the cap. A parser's error comes back unchanged.
Result<ParsedSubscription> parse_subscription(std::string_view text, SubscriptionFormat format,
                                              formats::AddressRule refuse = nullptr);

struct DetectedSubscription {
  SubscriptionFormat format;
  ParsedSubscription parsed;
};

// detect_format and then parse_subscription, with the same answer and the
// same errors, reading the text once where the two would each read it (a
// Base64 body is decoded once, a JSON document read once).
Result<DetectedSubscription> detect_and_parse(std::string_view text,
                                              formats::AddressRule refuse = nullptr);

}  // namespace subscription::parser
