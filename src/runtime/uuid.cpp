/*
 * Turns sixteen random bytes into hyphenated UUID text; the overload without arguments passes the
 * OS generator to the one that does the work.
 */
#include "runtime/uuid.h"

#include <array>

#include "platform/random.h"

namespace base {

Result<std::string> new_uuid_v4() { return new_uuid_v4(&platform::random_bytes); }

Result<std::string> new_uuid_v4(RandomSource random) {
  std::array<std::byte, 16> bytes{};
  if (auto result = random(bytes); !result) {
    // The OS generator failing leaves no safe way to make an id.
    return Error{"random source failed: " + result.error().message};
  }
  // Byte 6 keeps its low four bits under version 4, byte 8 its low six under variant 10: 0xff
  // becomes 0x4f and 0xbf.
  bytes[6] = (bytes[6] & std::byte{0x0f}) | std::byte{0x40};
  bytes[8] = (bytes[8] & std::byte{0x3f}) | std::byte{0x80};
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    const auto value = static_cast<unsigned>(bytes[i]);
    text.push_back(DIGITS[value >> 4]);
    text.push_back(DIGITS[value & 15]);
  }
  return text;
}

}  // namespace base
