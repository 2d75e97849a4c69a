#include "subscription/parser.h"

#include <algorithm>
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

namespace {

// What a reader gives: at most MAX_SERVERS servers whose address the rule
// takes, the usable ones past them counted as dropped.
formats::KeptServers first_usable(formats::AddressRule refuse) {
  return formats::KeptServers{.keep = MAX_SERVERS, .refuse = refuse};
}

// A reader's servers and what `kept` counted of the rest; `unread` as the
// link list parsers count it.
Result<ParsedSubscription> keep_first(Result<std::vector<formats::ParsedServer>> parsed,
                                      const formats::KeptServers& kept, std::size_t unread = 0) {
  if (!parsed) return parsed.error();
  ParsedSubscription result;
  result.servers = std::move(parsed.value());
  result.unread = unread;
  result.refused = kept.refused;
  if (result.servers.size() > MAX_SERVERS || kept.dropped > 0) {
    result.dropped =
        kept.dropped + (result.servers.size() - std::min(result.servers.size(), MAX_SERVERS));
    base::log::warn(LOG_TARGET, "subscription truncated: kept={} dropped={}", MAX_SERVERS,
                    result.dropped);
    result.servers.resize(MAX_SERVERS);
  }
  return result;
}

Result<DetectedSubscription> detected(SubscriptionFormat format,
                                      Result<ParsedSubscription> parsed) {
  if (!parsed) return parsed.error();
  return DetectedSubscription{format, std::move(*parsed)};
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `inner`, a piece of `outer`, is `outer` without white space of the
// kind `is_space` names at either end.
template <class IsSpace>
bool trimmed_by(std::string_view outer, std::string_view inner, IsSpace is_space) {
  const auto head = static_cast<std::size_t>(inner.data() - outer.data());
  const std::size_t tail = outer.size() - head - inner.size();
  return std::all_of(outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(head), is_space) &&
         std::all_of(outer.end() - static_cast<std::ptrdiff_t>(tail), outer.end(), is_space);
}

}  // namespace

Result<ParsedSubscription> parse_subscription(std::string_view text, SubscriptionFormat format,
                                              formats::AddressRule refuse) {
  text = formats::strip_bom(text);
  if (base::unicode::trim_white_space(text).empty()) return ParsedSubscription{};

  std::size_t unread = 0;
  formats::KeptServers kept = first_usable(refuse);
  switch (format) {
    case SubscriptionFormat::UrlList: {
      auto parsed = formats::parse_url_list(text, &unread, &kept);
      return keep_first(std::move(parsed), kept, unread);
    }
    case SubscriptionFormat::Base64: {
      auto parsed = formats::parse_base64_list(text, &unread, &kept);
      return keep_first(std::move(parsed), kept, unread);
    }
    case SubscriptionFormat::SingboxJson: {
      auto parsed = formats::parse_singbox_json(text, &kept);
      return keep_first(std::move(parsed), kept);
    }
    case SubscriptionFormat::Sip008: {
      auto parsed = formats::parse_sip008(text, &kept);
      return keep_first(std::move(parsed), kept);
    }
  }
  return ParsedSubscription{};
}

// The two steps' answers with one reading of the text. Where the two steps
// would see different text (white space that detection trims and the parser
// keeps), or the fast JSON reader refuses the document, it takes the two
// steps as they are: their errors and positions are the ones to report.
Result<DetectedSubscription> detect_and_parse(std::string_view text, formats::AddressRule refuse) {
  const std::string_view bare = formats::strip_bom(text);
  const std::string_view trimmed = base::unicode::trim_white_space(bare);
  const auto two_steps = [&] {
    const SubscriptionFormat format = detect_format(text);
    return detected(format, parse_subscription(text, format, refuse));
  };
  if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
    if (!trimmed_by(bare, trimmed, is_json_space)) return two_steps();
    formats::KeptServers kept = first_usable(refuse);
    auto fast = formats::read_json_document_fast(trimmed, &kept);
    if (!fast) return two_steps();
    return detected(fast->sip008 ? SubscriptionFormat::Sip008 : SubscriptionFormat::SingboxJson,
                    keep_first(std::move(fast->servers), kept));
  }
  if (!trimmed_by(bare, trimmed, base::unicode::is_ascii_white_space) ||
      formats::strip_bom(trimmed).size() != trimmed.size()) {
    return two_steps();
  }
  // Detection's decoding is the parser's: the white space trimmed is the kind
  // the decoder drops anyway.
  auto decoded = formats::decode_base64_document(trimmed);
  if (decoded && base::utf8::is_valid(*decoded) && decoded->find("://") != std::string::npos) {
    if (decoded->size() >= formats::MAX_BASE64_DECODED_BYTES) {
      return Error{"base64 expansion exceeds size limit"};
    }
    std::size_t unread = 0;
    formats::KeptServers kept = first_usable(refuse);
    auto parsed = formats::parse_url_list(*decoded, &unread, &kept);
    return detected(SubscriptionFormat::Base64, keep_first(std::move(parsed), kept, unread));
  }
  return detected(SubscriptionFormat::UrlList,
                  parse_subscription(text, SubscriptionFormat::UrlList, refuse));
}

}  // namespace subscription::parser
