#include "subscription/parser.h"

#include <string>

#include "base/json_reader.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace subscription::parser {

namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::subscription::parser";

// What detection needs of a JSON text: whether it is one valid JSON value and
// which of the two keys its top-level object holds. Read with the reader of
// base::json::parse (the same grammar and nesting limit), without building the
// value tree that the parser then builds anyway.
struct JsonShape {
  bool valid = false;
  bool outbounds = false;
  bool servers = false;
};

JsonShape json_shape(std::string_view text) {
  base::json::TextReader reader(text, /*with_positions=*/false);
  JsonShape shape;
  if (reader.peek() == base::json::Token::Object) {
    if (!reader.begin_object()) return {};
    std::string key;
    while (true) {
      auto more = reader.next_key(key);
      if (!more) return {};
      if (!*more) break;
      shape.outbounds = shape.outbounds || key == "outbounds";
      shape.servers = shape.servers || key == "servers";
      if (!reader.skip_value()) return {};
    }
  } else if (!reader.skip_value()) {
    return {};
  }
  if (!reader.finish()) return {};
  shape.valid = true;
  return shape;
}

bool looks_like_base64_list(std::string_view text) {
  auto decoded = formats::decode_base64_document(text);
  if (!decoded || !base::utf8::is_valid(*decoded)) return false;
  return decoded->find("://") != std::string::npos;
}

}  // namespace

std::string_view format_text(SubscriptionFormat format) {
  switch (format) {
    case SubscriptionFormat::UrlList:
      return "url-list";
    case SubscriptionFormat::Base64:
      return "base64";
    case SubscriptionFormat::SingboxJson:
      return "singbox-json";
    case SubscriptionFormat::Sip008:
      return "sip008";
  }
  return "url-list";
}

std::optional<SubscriptionFormat> format_from_text(std::string_view text) {
  for (auto format : {SubscriptionFormat::UrlList, SubscriptionFormat::Base64,
                      SubscriptionFormat::SingboxJson, SubscriptionFormat::Sip008}) {
    if (format_text(format) == text) return format;
  }
  return std::nullopt;
}

SubscriptionFormat detect_format(std::string_view text) {
  std::string_view trimmed = base::unicode::trim_white_space(formats::strip_bom(text));
  if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
    if (JsonShape shape = json_shape(trimmed); shape.valid) {
      if (!shape.outbounds && shape.servers) return SubscriptionFormat::Sip008;
      return SubscriptionFormat::SingboxJson;
    }
  }
  if (looks_like_base64_list(trimmed)) return SubscriptionFormat::Base64;
  return SubscriptionFormat::UrlList;
}

Result<ParsedSubscription> parse_subscription(std::string_view text, SubscriptionFormat format) {
  text = formats::strip_bom(text);
  ParsedSubscription result;
  if (base::unicode::trim_white_space(text).empty()) return result;

  Result<std::vector<formats::ParsedServer>> parsed = std::vector<formats::ParsedServer>{};
  switch (format) {
    case SubscriptionFormat::UrlList:
      parsed = formats::parse_url_list(text, &result.unread);
      break;
    case SubscriptionFormat::Base64:
      parsed = formats::parse_base64_list(text, &result.unread);
      break;
    case SubscriptionFormat::SingboxJson:
      parsed = formats::parse_singbox_json(text);
      break;
    case SubscriptionFormat::Sip008:
      parsed = formats::parse_sip008(text);
      break;
  }
  if (!parsed) return parsed.error();

  result.servers = std::move(parsed.value());
  if (result.servers.size() > MAX_SERVERS) {
    result.dropped = result.servers.size() - MAX_SERVERS;
    base::log::warn(LOG_TARGET, "subscription truncated: kept={} dropped={}", MAX_SERVERS,
                    result.dropped);
    result.servers.resize(MAX_SERVERS);
  }
  return result;
}

}  // namespace subscription::parser
