// Unicode trimming, percent-decoding and form-urlencoded pairs.

#include <gtest/gtest.h>

#include "base/form_urlencoded.h"
#include "base/percent.h"
#include "base/unicode.h"

namespace {

TEST(UnicodeTest, TrimsWhiteSpaceProperty) {
  struct Row {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  // Some literals are cut in two because a hex escape swallows every hex digit after it: "\xa0"
  // directly followed by "a" would be read as one overlong escape.
  const Row rows[] = {
      {"empty", "", ""},
      {"only spaces", " \t\r\n\v\f ", ""},
      {"ascii both ends", " \tvless://x \r\n", "vless://x"},
      {"inner kept", "  a b  ", "a b"},
      {"nbsp and ideographic space",
       "\xc2\xa0"
       "a\xe3\x80\x80",
       "a"},
      {"next line and line separator",
       "\xc2\x85"
       "a\xe2\x80\xa8",
       "a"},
      {"en quad to hair space",
       "\xe2\x80\x80\xe2\x80\x8a"
       "a",
       "a"},
      {"narrow nbsp, math space, ogham",
       "\xe2\x80\xaf\xe2\x81\x9f\xe1\x9a\x80"
       "a",
       "a"},
      {"byte-order mark is not white space", "\xef\xbb\xbfvless://x", "\xef\xbb\xbfvless://x"},
      {"zero width space is not white space",
       "\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},
      {"invalid bytes stop trimming", " \xff ", "\xff"},
      {"lone continuation at end", "a\x80", "a\x80"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base::unicode::trim_white_space(row.text), row.trimmed);
  }
}

TEST(UnicodeTest, WhiteSpaceSets) {
  int count = 0;
  // Walks every value up to U+10FFFF, so a code point wrongly added or lost shows in the count: 6
  // in ASCII, 8 single ones above it and the 11 from U+2000 to U+200A make 25.
  for (char32_t c = 0; c < 0x110000; ++c) count += base::unicode::is_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, 25);
  EXPECT_FALSE(base::unicode::is_white_space(0xFEFF));
  EXPECT_FALSE(base::unicode::is_white_space(0x180E));
  EXPECT_TRUE(base::unicode::is_ascii_white_space('\f'));
  EXPECT_FALSE(base::unicode::is_ascii_white_space('\v'));
}

TEST(PercentTest, DecodesEscapesAndLeavesBrokenOnes) {
  struct Row {
    const char* text;
    base::percent::Plus plus;
    std::string bytes;
  };
  using base::percent::Plus;
  // In "%%41" the first "%" is followed by "%4", which is not two hex digits, so it stays and the
  // second one starts the escape for "A".
  const Row rows[] = {
      {"My%20Server", Plus::Keep, "My Server"},
      {"My+Server", Plus::AsSpace, "My Server"},
      {"My+Server", Plus::Keep, "My+Server"},
      {"%2B", Plus::AsSpace, "+"},
      {"%zz", Plus::Keep, "%zz"},
      {"a%2", Plus::Keep, "a%2"},
      {"100%", Plus::Keep, "100%"},
      {"%%41", Plus::Keep, "%A"},
      {"%e4%B8%ad", Plus::Keep, "\xe4\xb8\xad"},
      {"%FF%00", Plus::Keep, std::string("\xff\0", 2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(base::percent::decode_bytes(row.text, row.plus), row.bytes);
  }
}

TEST(FormUrlencodedTest, ParsesPairs) {
  using Pairs = base::form_urlencoded::Pairs;
  struct Row {
    const char* query;
    Pairs pairs;
  };
  // Pieces are split before they are decoded, so "n%3D" gives a name holding "=" and "%26" does
  // not end a value. Only the first "=" splits, empty pieces vanish, a missing "=" means an empty
  // value, and repeated names are kept in order.
  const Row rows[] = {
      {"", {}},
      {"&&", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"sni=&flag", {{"sni", ""}, {"flag", ""}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"=x", {{"", "x"}}},
      {"path=%2Fws&host=a+b", {{"path", "/ws"}, {"host", "a b"}}},
      {"n%3D=%26", {{"n=", "&"}}},
      {"bad=%FF", {{"bad", "\xef\xbf\xbd"}}},
      {"sni=a&sni=b", {{"sni", "a"}, {"sni", "b"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(base::form_urlencoded::parse(row.query), row.pairs);
  }
}

}  // namespace
