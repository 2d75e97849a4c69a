#pragma once

// Hexadecimal digits, for the decoders (percent escapes, JSON \u escapes, IPv6
// groups, the GNOME proxy's escaped strings).

namespace base {

// The value of one hexadecimal digit of either case, or -1 for any other
// character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base
