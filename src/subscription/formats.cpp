/*
 * Small text helpers that link and document readers build on: escape decoding, host and port
 * splitting, query lookup and byte-order mark removal. They keep no state between calls, and
 * parse_url_list and decode_base64_document call strip_bom before they scan.
 */
#include "subscription/formats.h"

#include <fmt/format.h>

#include "base/percent.h"
#include "base/utf8.h"
#include "subscription/formats_internal.h"

namespace subscription::formats {

namespace {

using namespace detail;

using base::form_urlencoded::Pairs;

}  // namespace

// --- Shared helpers ---------------------------------------------------------

std::string percent_decode(std::string_view text) {
  // Escapes become bytes before the UTF-8 repair, since one character may span several: "%C3%A9"
  // is a single "é".
  return base::utf8::to_lossy_owned(
      base::percent::decode_bytes(text, base::percent::Plus::AsSpace));
}

Result<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (starts_with(text, "[")) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Error{"Missing closing ']' in IPv6 address"};
    host = text.substr(1, close - 1);
    // The size test comes first, so "[::1]" fails here instead of reading past the end.
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return Error{"Missing port after IPv6 address"};
    }
    port_text = text.substr(close + 2);
  } else {
    // With the last colon, an unbracketed "::1:443" still gives host "::1"; ":443" gives an empty
    // host, which is accepted.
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
    // For "a=1&a=2" this gives "1"; an empty value is still returned, unlike a missing key.
    if (name == key) return value;
  }
  return std::nullopt;
}

std::string_view strip_bom(std::string_view text) {
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  // Removes one mark at most; the result still points into the caller's buffer.
  if (starts_with(text, BOM)) text.remove_prefix(BOM.size());
  return text;
}

}  // namespace subscription::formats
