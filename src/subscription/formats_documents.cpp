#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/base64.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "subscription/formats.h"
#include "subscription/formats_internal.h"

namespace subscription::formats {

namespace {

using namespace detail;

// The reader of a line's scheme, or null for a line of no known scheme.
Result<void> (*link_reader(std::string_view line))(std::string_view, ParsedServer&) {
  if (starts_with(line, "vless://")) return read_vless_link;
  if (starts_with(line, "vmess://")) return read_vmess_link;
  if (starts_with(line, "trojan://")) return read_trojan_link;
  if (starts_with(line, "ss://")) return read_ss_link;
  if (starts_with(line, "hysteria2://") || starts_with(line, "hy2://")) {
    return read_hysteria2_link;
  }
  if (starts_with(line, "tuic://")) return read_tuic_link;
  return nullptr;
}

}  // namespace

// --- Documents --------------------------------------------------------------

Result<std::vector<ParsedServer>> parse_url_list(std::string_view text, std::size_t* unread,
                                                 KeptServers* kept) {
  text = strip_bom(text);
  std::size_t skipped = 0;
  std::vector<ParsedServer> servers;
  // The records are large; growing the list by doubling moves each one
  // several times. One line per link is the common case.
  servers.reserve(std::min<std::size_t>(
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1, RESERVE_LIMIT));
  ParsedServer dropped;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::unicode::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    const auto read = link_reader(line);
    if (read == nullptr) {
      ++skipped;
      continue;
    }
    // Links past the cap are read as the others (a bad link fails the
    // document), not kept: into one record for all of them, whose strings
    // keep their room. Only the outcome counts, and a read never looks at
    // what the record held.
    const std::size_t held = servers.size();
    const bool full = kept != nullptr && held >= kept->keep;
    ParsedServer& server = full ? dropped : servers.emplace_back();
    if (auto read_link = read(line, server); !read_link) return read_link.error();
    if (kept != nullptr && !takes(*kept, held, server.address, server.name) && !full) {
      servers.pop_back();
    }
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
  // Eight bytes at a time while none of them is a control or a space (all of
  // the white space above is below 0x21; Base64 symbols are above it).
  auto has_low_byte = [](std::uint64_t word) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    return ((word - ONES * 0x21) & ~word & (ONES * 0x80)) != 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = i;
    for (std::uint64_t word = 0; run + 8 <= text.size(); run += 8) {
      std::memcpy(&word, text.data() + run, 8);
      if (has_low_byte(word)) break;
    }
    while (run < text.size() && !space(run)) ++run;
    compact.append(text.data() + i, run - i);
    while (run < text.size() && space(run)) ++run;
    i = run;
  }
  // Feeds are written both with and without "=" padding. Decoded once; the
  // two strict attempts only name the fault of a text that fails.
  if (auto either = base::base64::decode(compact, Padding::Optional)) return either;
  auto decoded = base::base64::decode(compact, Padding::Canonical);
  if (decoded) return decoded;
  auto unpadded = base::base64::decode(compact, Padding::None);
  if (unpadded) return unpadded;
  return decoded;
}

Result<std::vector<ParsedServer>> parse_base64_list(std::string_view text, std::size_t* unread,
                                                    KeptServers* kept) {
  auto decoded = decode_base64_document(text);
  if (!decoded) return Error{"Base64 decode error: " + decoded.error().message};
  if (decoded->size() >= MAX_BASE64_DECODED_BYTES) {
    return Error{"base64 expansion exceeds size limit"};
  }
  if (auto fault = base::utf8::find_error(*decoded)) {
    return Error{"Base64 decoded content is not valid UTF-8: " + *fault};
  }
  return parse_url_list(*decoded, unread, kept);
}

}  // namespace subscription::formats
