#pragma once

// Unicode White_Space trimming of UTF-8 text (the 25 code points of the
// property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). A byte-order mark is
// not white space.

#include <string_view>

namespace base::unicode {

bool is_white_space(char32_t code_point);

std::string_view trim_white_space(std::string_view text);

// ASCII white space as the WHATWG and Base64-list rules mean it: space, tab,
// line feed, form feed, carriage return (not the vertical tab).
bool is_ascii_white_space(char c);

}  // namespace base::unicode
