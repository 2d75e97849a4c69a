#pragma once

// Strict Base64 (RFC 4648). Decoding rejects white space, symbols of the other
// alphabet and a last symbol whose spare low bits are not zero. Error texts:
// "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {offset}." and "Invalid padding".

#include <string>
#include <string_view>

#include "base/result.h"

namespace base::base64 {

enum class Alphabet { Standard, UrlSafe };  // "+/" or "-_"
// "=" padding required, forbidden, or either of the two (canonical padding
// or none; the bytes are the same either way).
enum class Padding { Canonical, None, Optional };

// Decodes to raw bytes (held in a std::string).
Result<std::string> decode(std::string_view text, Padding padding,
                           Alphabet alphabet = Alphabet::Standard);

std::string encode(std::string_view bytes, Padding padding = Padding::Canonical,
                   Alphabet alphabet = Alphabet::Standard);

}  // namespace base::base64
