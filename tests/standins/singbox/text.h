/*
 * Both whole-text comparisons come down to same_letter, and equality is the suffix test on texts
 * of equal length.
 */
#pragma once

// ASCII case-insensitive comparisons for header and host names.

#include <algorithm>
#include <cctype>
#include <string_view>

namespace singbox_standin {

inline bool same_letter(char a, char b) {
  // std::tolower is undefined for negative values other than EOF, hence the casts.
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

inline bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  // Checked first, so the subtraction can't go before the start of text.
  return text.size() >= suffix.size() &&
         std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(), same_letter);
}

inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ends_with_ignoring_case(a, b);
}

}  // namespace singbox_standin
