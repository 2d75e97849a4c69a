#pragma once

// UTF-16LE byte strings, as the registry stores text values, to and from UTF-8.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base::utf16 {

// The UTF-8 form of little-endian UTF-16 bytes. A lone surrogate and an odd
// final byte each become U+FFFD; NUL code units are kept.
std::string decode_le_lossy(std::span<const std::uint8_t> bytes);

// The little-endian UTF-16 bytes of UTF-8 text (ill-formed parts as U+FFFD),
// followed by one NUL code unit.
std::vector<std::uint8_t> encode_le_terminated(std::string_view utf8);

}  // namespace base::utf16
