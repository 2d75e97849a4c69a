/*
 * Checks the Base64 decoder and encoder against fixed texts and against each other. Two tables
 * hold the decoder to exact bytes for good input and to the full error text for bad input, so a
 * change in the order of the decoder's checks shows up as a different message. The later tests
 * encode bytes and decode them again under the same padding and alphabet, and compare the optional
 * padding mode with the two strict ones. The tests share no state.
 */
#include "base/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using base::base64::Alphabet;
using base::base64::Padding;

TEST(Base64Test, DecodesValidInput) {
  struct Row {
    const char* text;
    Padding padding;
    Alphabet alphabet;
    // A std::string because decoded data may hold NUL bytes: the two zero bytes of "AAA=" are
    // built by length, since a literal would end at the first one.
    std::string bytes;
  };
  // The sixteen characters of "YWJjZGVmZ2hpams=" pass through three parts of decode: the first
  // eight through the loop that stores two groups at once, the next four through the single-group
  // loop, and "ams=" through the last-group code. "+/+/" has the values 62, 63, 62, 63, which pack
  // into the bytes fb ff bf.
  const Row rows[] = {
      {"", Padding::Canonical, Alphabet::Standard, ""},
      {"", Padding::None, Alphabet::Standard, ""},
      {"YWI=", Padding::Canonical, Alphabet::Standard, "ab"},
      {"YWI", Padding::None, Alphabet::Standard, "ab"},
      {"YQ==", Padding::Canonical, Alphabet::Standard, "a"},
      {"YQ", Padding::None, Alphabet::Standard, "a"},
      {"YWJj", Padding::Canonical, Alphabet::Standard, "abc"},
      {"YWJj", Padding::None, Alphabet::Standard, "abc"},
      {"YWJjZGVmZ2hpams=", Padding::Canonical, Alphabet::Standard, "abcdefghijk"},
      {"+/+/", Padding::Canonical, Alphabet::Standard, "\xfb\xff\xbf"},
      {"-_-_", Padding::None, Alphabet::UrlSafe, "\xfb\xff\xbf"},
      {"AAA=", Padding::Canonical, Alphabet::Standard, std::string(2, '\0')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto result = base::base64::decode(row.text, row.padding, row.alphabet);
    // Ends the test on an error, so that the next line does not read a value that is not there.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, row.bytes);
  }
}

// The descriptions name the first fault the way the Rust base64 crate's
// STANDARD and STANDARD_NO_PAD engines do.
TEST(Base64Test, RejectsWithTheDecoderDescription) {
  struct Row {
    const char* text;
    Padding padding;
    Alphabet alphabet;
    const char* message;
  };
  // The order of the decoder's checks shows in these rows. "YWJ=" ends in J, value 9 or 001001,
  // whose two low bits reach no output byte and must be zero; with padding forbidden the same text
  // fails earlier, at the padding rule. "YWJj=" leaves one character over, but "=" is exempt from
  // the stray-byte check, so the last-group code rejects it at offset 4. "YWJjZ" reports 5: the
  // four symbols before the last group plus the lone one.
  const Row rows[] = {
      {"YWI", Padding::Canonical, Alphabet::Standard, "Invalid padding"},
      {"YWI=", Padding::None, Alphabet::Standard, "Invalid padding"},
      {"YQ=", Padding::Canonical, Alphabet::Standard, "Invalid padding"},
      {"YWJj=", Padding::Canonical, Alphabet::Standard, "Invalid symbol 61, offset 4."},
      {"YWJj=", Padding::None, Alphabet::Standard, "Invalid symbol 61, offset 4."},
      {"YWJ=", Padding::Canonical, Alphabet::Standard, "Invalid last symbol 74, offset 2."},
      {"YWJ=", Padding::None, Alphabet::Standard, "Invalid padding"},
      {"YWJ", Padding::None, Alphabet::Standard, "Invalid last symbol 74, offset 2."},
      {"YR==", Padding::Canonical, Alphabet::Standard, "Invalid last symbol 82, offset 1."},
      {"Y", Padding::Canonical, Alphabet::Standard, "Invalid input length: 1"},
      {"YWJjZ", Padding::None, Alphabet::Standard, "Invalid input length: 5"},
      {"YWJj\n", Padding::Canonical, Alphabet::Standard, "Invalid symbol 10, offset 4."},
      {"YW Jj", Padding::Canonical, Alphabet::Standard, "Invalid symbol 32, offset 2."},
      {"a-b_", Padding::Canonical, Alphabet::Standard, "Invalid symbol 45, offset 1."},
      {"a+b/", Padding::None, Alphabet::UrlSafe, "Invalid symbol 43, offset 1."},
      {"YQ==YWJj", Padding::Canonical, Alphabet::Standard, "Invalid symbol 61, offset 2."},
      {"YWJj====", Padding::Canonical, Alphabet::Standard, "Invalid symbol 61, offset 4."},
      {"Y===", Padding::Canonical, Alphabet::Standard, "Invalid symbol 61, offset 1."},
      {"YQ=a", Padding::Canonical, Alphabet::Standard, "Invalid symbol 61, offset 2."},
      {"==", Padding::None, Alphabet::Standard, "Invalid symbol 61, offset 0."},
      // A symbol out of the alphabet at each place of a group before the last.
      {"YWJj*WJjYWJj", Padding::None, Alphabet::Standard, "Invalid symbol 42, offset 4."},
      {"YWJjY*JjYWJj", Padding::None, Alphabet::Standard, "Invalid symbol 42, offset 5."},
      {"YWJjYW*jYWJj", Padding::None, Alphabet::Standard, "Invalid symbol 42, offset 6."},
      {"YWJjYWJ\xffYWJj", Padding::None, Alphabet::Standard, "Invalid symbol 255, offset 7."},
      // A stray last byte is named before earlier faults.
      {"a-AA\n", Padding::Canonical, Alphabet::Standard, "Invalid symbol 10, offset 4."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto result = base::base64::decode(row.text, row.padding, row.alphabet);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, row.message);
  }
}

TEST(Base64Test, EncodeRoundTripsEveryLengthAndAlphabet) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    // Steps of 37 wrap modulo 256 into 40 different values (250, 31, 68 and so on), and the length
    // grows from 1 to 40, so each remainder of a division by three comes up.
    bytes.push_back(static_cast<char>(i * 37 + 250));
    for (Padding padding : {Padding::Canonical, Padding::None}) {
      for (Alphabet alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
        const std::string text = base::base64::encode(bytes, padding, alphabet);
        if (padding == Padding::Canonical) {
          EXPECT_EQ(text.size() % 4, 0u);
        }
        auto back = base::base64::decode(text, padding, alphabet);
        ASSERT_TRUE(back) << text << ": " << back.error().message;
        EXPECT_EQ(*back, bytes);
      }
    }
  }
  // Every byte value at each of the three places of a group, so every symbol
  // at each of the four.
  std::string all;
  for (int shift = 0; shift < 3; ++shift) {
    all += std::string(static_cast<std::size_t>(shift), 'x');
    for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  }
  for (Alphabet alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
    auto back = base::base64::decode(base::base64::encode(all, Padding::Canonical, alphabet),
                                     Padding::Canonical, alphabet);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, all);
  }
  EXPECT_EQ(base::base64::encode("ab"), "YWI=");
  EXPECT_EQ(base::base64::encode("ab", Padding::None), "YWI");
  // The bytes fb ff split into 62, 63 and the four bits 1111, which two zero bits fill up to 60,
  // the symbol 8.
  EXPECT_EQ(base::base64::encode("\xfb\xff", Padding::None, Alphabet::UrlSafe), "-_8");
}

// Optional padding accepts exactly what one of the strict modes accepts, with
// the same bytes: callers decode once with it and fall back to the strict
// modes only to name a fault.
TEST(Base64Test, OptionalPaddingIsEitherStrictMode) {
  std::vector<std::string> texts = {
      "",     "YWI=",   "YWI",     "YQ==",     "YQ",      "YQ=",      "YWJj",     "YWJj=",
      "YWJ=", "Y",      "Y===",    "YQ=a",     "YR==",    "YWJjZ",    "==",       "YWJj====",
      "a-b_", "YWJjZA", "YWJjZA=", "YWJjZA==", "YWJjZGU", "YWJjZGU=", "YWJjZGU=="};
  // Every cut of a padded text, with and without its padding.
  const std::string whole = base::base64::encode("subscription bytes!");
  // The 19 bytes encode to 28 characters ending in "==". The cut at 26 is valid without padding,
  // the one at 27 has a lone "=" and fits neither strict mode, and the one at 28 is the whole
  // text, which is why n runs up to and including the size.
  for (std::size_t n = 0; n <= whole.size(); ++n) texts.push_back(whole.substr(0, n));
  for (const std::string& text : texts) {
    for (Alphabet alphabet : {Alphabet::Standard, Alphabet::UrlSafe}) {
      SCOPED_TRACE(text);
      auto canonical = base::base64::decode(text, Padding::Canonical, alphabet);
      auto none = base::base64::decode(text, Padding::None, alphabet);
      auto optional = base::base64::decode(text, Padding::Optional, alphabet);
      // Must hold before the comparison below: if the optional mode succeeded, at least one strict
      // result then has a value to read.
      ASSERT_EQ(bool(optional), canonical || none);
      if (optional) {
        EXPECT_EQ(*optional, canonical ? *canonical : *none);
      }
    }
  }
}

}  // namespace
