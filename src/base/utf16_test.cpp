/*
 * Checks both UTF-16LE conversions against tables of UTF-8 text and little-endian bytes, with
 * SCOPED_TRACE naming the row that fails.
 */
#include "base/utf16.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Utf16Test, DecodesLittleEndianUnitsLossily) {
  struct Row {
    const char* name;
    Bytes bytes;
    std::string utf8;
  };
  // The NUL row passes a length of 3, since a plain literal would end at its first NUL. The lone
  // high surrogate row splits its literal because a hex escape would otherwise take in the letter
  // a.
  const Row rows[] = {
      {"empty", {}, ""},
      {"ascii with NULs kept", {'h', 0, 0, 0, 'i', 0}, std::string("h\0i", 3)},
      {"two and three bytes", {0xE9, 0x00, 0x2D, 0x4E}, "\xc3\xa9\xe4\xb8\xad"},
      {"surrogate pair", {0x3D, 0xD8, 0x00, 0xDE}, "\xf0\x9f\x98\x80"},
      {"lone high surrogate",
       {0x3D, 0xD8, 'a', 0},
       "\xef\xbf\xbd"
       "a"},
      {"lone low surrogate", {0x00, 0xDE}, "\xef\xbf\xbd"},
      {"high surrogate at the end", {'a', 0, 0x3D, 0xD8}, "a\xef\xbf\xbd"},
      {"odd final byte", {'a', 0, 'b'}, "a\xef\xbf\xbd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base::utf16::decode_le_lossy(row.bytes), row.utf8);
  }
}

TEST(Utf16Test, EncodesWithOneTerminatingNul) {
  struct Row {
    const char* name;
    std::string utf8;
    Bytes bytes;
  };
  // In the last row FF is repaired to U+FFFD before encoding, hence the bytes FD FF ahead of the
  // terminator.
  const Row rows[] = {
      {"empty", "", {0, 0}},
      {"ascii", "h:1", {'h', 0, ':', 0, '1', 0, 0, 0}},
      {"every width",
       "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",
       {0xE9, 0x00, 0x2D, 0x4E, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
      {"ill-formed byte", "a\xff", {'a', 0, 0xFD, 0xFF, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base::utf16::encode_le_terminated(row.utf8), row.bytes);
  }
}

}  // namespace
