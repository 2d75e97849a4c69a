#pragma once

// Percent-decoding to raw bytes: "%" and two hex digits become one byte; a "%"
// without two hex digits stays as it is.

#include <string>
#include <string_view>

namespace base::percent {

enum class Plus { Keep, AsSpace };

std::string decode_bytes(std::string_view text, Plus plus = Plus::Keep);

// Whether every "%" of `text` starts an escape of two hex digits.
bool escapes_well_formed(std::string_view text);

}  // namespace base::percent
