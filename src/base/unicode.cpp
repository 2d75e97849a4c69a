/*
 * Trims white space from both ends of UTF-8 text without copying it: the result is a view into the
 * caller's text. The front is decoded forwards, and the back is found by stepping over
 * continuation bytes to a possible lead byte and decoding from there. Bytes that do not decode end
 * the trimming and stay in the result.
 */
#include "base/unicode.h"

#include <cstdint>

namespace base::unicode {
namespace {

// One decoded code point and its byte length, or nothing when the bytes at the
// position are not a well-formed sequence.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool ok;
};

Decoded decode_at(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char lead = p[i];
  if (lead < 0x80) return {lead, 1, true};
  std::size_t width = 0;
  char32_t value = 0;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and leads above 0xF4 would pass
  // U+10FFFF, so all of them fall through to the failure.
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    value = lead & 0x07;
  } else {
    return {0, 1, false};
  }
  if (i + width > n) return {0, 1, false};
  for (std::size_t k = 1; k < width; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return {0, 1, false};
    value = (value << 6) | (p[i + k] & 0x3F);
  }
  return {value, width, true};
}

// Start of the sequence that ends just before `end`: back over at most three
// continuation bytes.
std::size_t sequence_start_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

}  // namespace

bool is_white_space(char32_t c) {
  if (c <= 0x7F) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!d.ok || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = sequence_start_before(text, end);
    // The step back can land in the part already trimmed: in " \x80" it reaches the space at 0
    // while begin is 1.
    if (start < begin) break;
    const Decoded d = decode_at(text, start);
    // The sequence must end exactly at `end`. In "x \x80" the step back finds the space, whose
    // length of 1 falls short, so the stray byte is not trimmed along with it.
    if (!d.ok || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace base::unicode
