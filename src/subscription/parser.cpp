#include "subscription/parser.h"

#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace subscription::parser {

namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::subscription::parser";

bool looks_like_base64_list(std::string_view text) {
  using base::base64::Padding;
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (!base::unicode::is_ascii_white_space(c)) compact.push_back(c);
  }
  // Padded or not, as parse_base64_list accepts it.
  auto decoded = base::base64::decode(compact, Padding::Canonical);
  if (!decoded) decoded = base::base64::decode(compact, Padding::None);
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
    if (auto value = base::json::parse(trimmed)) {
      if (value->is_object() && !value->contains("outbounds") && value->contains("servers")) {
        return SubscriptionFormat::Sip008;
      }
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
      parsed = formats::parse_url_list(text);
      break;
    case SubscriptionFormat::Base64:
      parsed = formats::parse_base64_list(text);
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
