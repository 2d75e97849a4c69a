#include "base/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace base::base64 {
namespace {

constexpr std::uint8_t INVALID = 0xFF;
constexpr char PAD = '=';

constexpr const char* STANDARD_SYMBOLS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* URL_SAFE_SYMBOLS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(const char* symbols) {
  DecodeTable table{};
  for (auto& entry : table) entry = INVALID;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr DecodeTable STANDARD_TABLE = make_table(STANDARD_SYMBOLS);
constexpr DecodeTable URL_SAFE_TABLE = make_table(URL_SAFE_SYMBOLS);

// Each symbol's six bits already at their place in a group of four (18, 12, 6
// and 0 bits up), so that a group is four lookups and three ORs; a symbol out
// of the alphabet sets a bit above the group's 24.
constexpr std::uint32_t SHIFTED_INVALID = 0x01000000;
using Shifted = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr Shifted make_shifted(const DecodeTable& table) {
  Shifted shifted{};
  for (int place = 0; place < 4; ++place) {
    for (int byte = 0; byte < 256; ++byte) {
      const std::uint8_t value = table[static_cast<std::size_t>(byte)];
      shifted[static_cast<std::size_t>(place)][static_cast<std::size_t>(byte)] =
          value == INVALID ? SHIFTED_INVALID
                           : static_cast<std::uint32_t>(value) << (18 - 6 * place);
    }
  }
  return shifted;
}

constexpr Shifted STANDARD_SHIFTED = make_shifted(STANDARD_TABLE);
constexpr Shifted URL_SAFE_SHIFTED = make_shifted(URL_SAFE_TABLE);

Error invalid_symbol(std::size_t offset, unsigned char byte) {
  return Error{"Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) +
               "."};
}

Error invalid_last_symbol(std::size_t offset, unsigned char byte) {
  return Error{"Invalid last symbol " + std::to_string(byte) + ", offset " +
               std::to_string(offset) + "."};
}

}  // namespace

// The order of the checks decides which fault is named when there are several:
// a stray last byte of a length that leaves one symbol over, then the full
// groups in order, then the last group (misplaced "=", a lone symbol, the
// padding rule, the spare bits).
Result<std::string> decode(std::string_view text, Padding padding, Alphabet alphabet) {
  const DecodeTable& table = alphabet == Alphabet::Standard ? STANDARD_TABLE : URL_SAFE_TABLE;
  const std::size_t length = text.size();
  const std::size_t remainder = length % 4;

  if (remainder == 1) {
    const auto last = static_cast<unsigned char>(text[length - 1]);
    if (last != PAD && table[last] == INVALID) return invalid_symbol(length - 1, last);
  }

  // Every group but the last one (which may hold padding) must be four symbols.
  std::size_t body_end = length - remainder;
  if (remainder == 0 && body_end >= 4) body_end -= 4;

  std::string out;
  out.reserve(length / 4 * 3 + 3);
  // Two spare bytes: two groups at a time are stored as eight bytes, the last
  // two of which the next ones (or the end) overwrite.
  out.resize(body_end / 4 * 3 + 2);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* written = out.data();
  const Shifted& shifted = alphabet == Alphabet::Standard ? STANDARD_SHIFTED : URL_SAFE_SHIFTED;
  const auto group_at = [&](std::size_t i) {
    return shifted[0][in[i]] | shifted[1][in[i + 1]] | shifted[2][in[i + 2]] |
           shifted[3][in[i + 3]];
  };
  std::size_t i = 0;
  for (; i + 8 <= body_end; i += 8) {
    const std::uint32_t first = group_at(i);
    const std::uint32_t second = group_at(i + 4);
    // A symbol out of the alphabet: the loop below names it.
    if (((first | second) & SHIFTED_INVALID) != 0) break;
    const unsigned char bytes[8] = {static_cast<unsigned char>(first >> 16),
                                    static_cast<unsigned char>(first >> 8),
                                    static_cast<unsigned char>(first),
                                    static_cast<unsigned char>(second >> 16),
                                    static_cast<unsigned char>(second >> 8),
                                    static_cast<unsigned char>(second),
                                    0,
                                    0};
    std::memcpy(written, bytes, 8);
    written += 6;
  }
  for (; i < body_end; i += 4) {
    const std::uint32_t group = group_at(i);
    if ((group & SHIFTED_INVALID) != 0) {
      for (std::size_t j = 0; j < 4; ++j) {
        if (table[in[i + j]] == INVALID) return invalid_symbol(i + j, in[i + j]);
      }
    }
    const unsigned char bytes[4] = {static_cast<unsigned char>(group >> 16),
                                    static_cast<unsigned char>(group >> 8),
                                    static_cast<unsigned char>(group), 0};
    std::memcpy(written, bytes, 4);
    written += 3;
  }
  out.resize(body_end / 4 * 3);

  // The last group: up to four bytes from body_end.
  std::uint8_t values[4] = {0, 0, 0, 0};
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body_end + k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[body_end + k]);
    if (byte == PAD) {
      // "=" may only follow two or three symbols.
      if (k < 2) return invalid_symbol(body_end + k, byte);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return invalid_symbol(body_end + first_pad, PAD);
    const std::uint8_t value = table[byte];
    if (value == INVALID) return invalid_symbol(body_end + k, byte);
    last_symbol = byte;
    values[symbols++] = value;
  }

  if (length > 0 && symbols < 2)
    return Error{"Invalid input length: " + std::to_string(body_end + symbols)};

  if (padding == Padding::Canonical) {
    if ((pads + symbols) % 4 != 0) return Error{"Invalid padding"};
  } else if (padding == Padding::None) {
    if (pads > 0) return Error{"Invalid padding"};
  } else if (pads > 0 && (pads + symbols) % 4 != 0) {
    return Error{"Invalid padding"};
  }

  if (symbols == 0) return out;
  const std::uint32_t bits = (std::uint32_t{values[0]} << 18) | (std::uint32_t{values[1]} << 12) |
                             (std::uint32_t{values[2]} << 6) | std::uint32_t{values[3]};
  const std::size_t bytes = symbols - 1;  // 2 symbols -> 1 byte, 3 -> 2, 4 -> 3
  const std::uint32_t spare_mask = (std::uint32_t{1} << (24 - 8 * bytes)) - 1;
  if ((bits & spare_mask) != 0) return invalid_last_symbol(body_end + symbols - 1, last_symbol);
  for (std::size_t b = 0; b < bytes; ++b)
    out.push_back(static_cast<char>((bits >> (16 - 8 * b)) & 0xFF));
  return out;
}

std::string encode(std::string_view bytes, Padding padding, Alphabet alphabet) {
  const char* symbols = alphabet == Alphabet::Standard ? STANDARD_SYMBOLS : URL_SAFE_SYMBOLS;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                                std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out.push_back(symbols[(group >> 18) & 63]);
    out.push_back(symbols[(group >> 12) & 63]);
    out.push_back(symbols[(group >> 6) & 63]);
    out.push_back(symbols[group & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) group |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(symbols[(group >> 18) & 63]);
    out.push_back(symbols[(group >> 12) & 63]);
    if (rest == 2) out.push_back(symbols[(group >> 6) & 63]);
    if (padding == Padding::Canonical) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace base::base64
