#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace base::utf8 {
namespace {

// The outcome of reading one sequence at a position: its length when well
// formed, else the length of the maximal ill-formed subpart and whether the
// text ended inside an otherwise valid prefix.
struct Step {
  std::size_t length;
  bool valid;
  bool truncated;
};

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Reads the sequence at `i` (which must be a non-ASCII lead position). The
// second-byte ranges exclude overlong forms, surrogates and values above
// U+10FFFF, so each invalid prefix stops at the first byte that cannot extend it.
Step read_sequence(std::string_view bytes, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const unsigned char lead = p[i];
  std::size_t width = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, false};
  }
  if (i + 1 >= n) return {1, false, true};
  if (p[i + 1] < low || p[i + 1] > high) return {1, false, false};
  for (std::size_t k = 2; k < width; ++k) {
    if (i + k >= n) return {k, false, true};
    if (!is_continuation(p[i + k])) return {k, false, false};
  }
  return {width, true, false};
}

// Index of the first byte at or after `i` that is not ASCII, checking eight
// bytes at a time.
std::size_t skip_ascii(std::string_view bytes, std::size_t i) {
  const char* data = bytes.data();
  const std::size_t n = bytes.size();
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(data[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::optional<std::string> find_error(std::string_view bytes) {
  std::size_t i = 0;
  while (true) {
    i = skip_ascii(bytes, i);
    if (i >= bytes.size()) return std::nullopt;
    const Step step = read_sequence(bytes, i);
    if (!step.valid) {
      if (step.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " +
             std::to_string(i);
    }
    i += step.length;
  }
}

std::size_t valid_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (true) {
    i = skip_ascii(bytes, i);
    if (i >= bytes.size()) return bytes.size();
    const Step step = read_sequence(bytes, i);
    if (!step.valid) return i;
    i += step.length;
  }
}

namespace {

// `bytes` repaired from `i`, its first fault, on.
std::string repaired(std::string_view bytes, std::size_t i) {
  std::string out;
  out.reserve(bytes.size() + 16);
  out.append(bytes.data(), i);
  while (i < bytes.size()) {
    const std::size_t ascii_end = skip_ascii(bytes, i);
    out.append(bytes.data() + i, ascii_end - i);
    i = ascii_end;
    if (i >= bytes.size()) break;
    const Step step = read_sequence(bytes, i);
    if (step.valid) {
      out.append(bytes.data() + i, step.length);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += step.length;
  }
  return out;
}

}  // namespace

std::string to_lossy(std::string_view bytes) {
  // Most input is valid: find the first fault before copying anything.
  const std::size_t i = valid_prefix(bytes);
  if (i == bytes.size()) return std::string(bytes);
  return repaired(bytes, i);
}

std::string to_lossy_owned(std::string bytes) {
  const std::size_t i = valid_prefix(bytes);
  if (i == bytes.size()) return bytes;
  return repaired(bytes, i);
}

void append(std::string& out, char32_t code_point) {
  const auto c = static_cast<std::uint32_t>(code_point);
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace base::utf8
