/*
 * Converts between UTF-16LE bytes and UTF-8 text, substituting U+FFFD for malformed input instead
 * of failing. Decoding joins byte pairs into units and surrogate pairs into code points, which
 * utf8::append writes out. Encoding repairs its input with utf8::to_lossy first, because
 * next_code_point trusts lead bytes and reads continuations without a bounds check.
 */
#include "base/utf16.h"

#include "base/utf8.h"

namespace base::utf16 {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

void push_unit(std::vector<std::uint8_t>& out, std::uint32_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// The code point of the valid UTF-8 sequence at `i`, and its length.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t width = 1;
  char32_t value = lead;
  if (lead >= 0xF0) {
    width = 4;
    value = lead & 0x07;
  } else if (lead >= 0xE0) {
    width = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xC0) {
    width = 2;
    value = lead & 0x1F;
  }
  // For E4 B8 AD the value goes 0x4, 0x138, 0x4E2D.
  for (std::size_t k = 1; k < width; ++k) {
    value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += width;
  return value;
}

}  // namespace

std::string decode_le_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  const std::size_t units = bytes.size() / 2;
  auto unit_at = [&](std::size_t k) -> char32_t {
    return static_cast<char32_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  };
  for (std::size_t k = 0; k < units; ++k) {
    const char32_t unit = unit_at(k);
    // The bound on k keeps unit_at inside the whole units when a high surrogate comes last.
    if (unit >= 0xD800 && unit <= 0xDBFF && k + 1 < units) {
      const char32_t low = unit_at(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    // utf8::append would encode a surrogate as it stands, giving ill-formed UTF-8. Only this unit
    // is consumed, so the one after it is still decoded.
    utf8::append(out, unit >= 0xD800 && unit <= 0xDFFF ? REPLACEMENT : unit);
  }
  if (bytes.size() % 2 != 0) utf8::append(out, REPLACEMENT);
  return out;
}

std::vector<std::uint8_t> encode_le_terminated(std::string_view utf8) {
  const std::string valid = utf8::to_lossy(utf8);
  std::vector<std::uint8_t> out;
  // An upper bound: one to three UTF-8 bytes become one unit, four become two.
  out.reserve(2 * valid.size() + 2);
  for (std::size_t i = 0; i < valid.size();) {
    const char32_t code_point = next_code_point(valid, i);
    if (code_point >= 0x10000) {
      const char32_t offset = code_point - 0x10000;
      push_unit(out, 0xD800 + (offset >> 10));
      push_unit(out, 0xDC00 + (offset & 0x3FF));
    } else {
      push_unit(out, code_point);
    }
  }
  push_unit(out, 0);
  return out;
}

}  // namespace base::utf16
