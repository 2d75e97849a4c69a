#include "base/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Test, FindErrorNamesTheFirstFault) {
  struct Row {
    const char* name;
    std::string bytes;
    const char* message;  // nullptr when valid
  };
  const Row rows[] = {
      {"empty", "", nullptr},
      {"ascii", "plain text, long enough for the word loop", nullptr},
      {"every width", "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80z", nullptr},
      {"highest scalar", "\xf4\x8f\xbf\xbf", nullptr},
      {"lone continuation", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"overlong two-byte", "\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong three-byte", "\xe0\x80\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "x\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"F5 lead", "\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"FF", "%\xff", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"three-byte cut by ascii", "\xe4\xb8z", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"four-byte cut by ascii", "0123456789\xf0\x9f\x98z",
       "invalid utf-8 sequence of 3 bytes from index 10"},
      {"truncated at end", "ok\xe4\xb8", "incomplete utf-8 byte sequence from index 2"},
      {"lone lead at end", "\xf0", "incomplete utf-8 byte sequence from index 0"},
      {"E0 80 at end is invalid, not incomplete", "\xe0\x80",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"fault after valid text", "\xc3\xa9\xc3\xa9\xc3",
       "incomplete utf-8 byte sequence from index 4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto error = base::utf8::find_error(row.bytes);
    if (row.message == nullptr) {
      EXPECT_FALSE(error.has_value()) << *error;
      EXPECT_TRUE(base::utf8::is_valid(row.bytes));
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(*error, row.message);
    }
  }
}

TEST(Utf8Test, LossyReplacesEachMaximalSubpart) {
  const std::string R = "\xef\xbf\xbd";
  struct Row {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Row rows[] = {
      {"valid unchanged", "a\xc3\xa9\xf0\x9f\x98\x80", "a\xc3\xa9\xf0\x9f\x98\x80"},
      {"single FF", "\xff", R},
      {"truncated three-byte is one",
       "\xe4\xb8"
       "a",
       R + "a"},
      {"truncated at end is one", "a\xf0\x9f\x98", "a" + R},
      {"each bad byte", "\x80\x80", R + R},
      {"overlong splits", "\xc0\xaf", R + R},
      {"surrogate is three", "\xed\xa0\x80", R + R + R},
      {"F4 90 is four", "\xf4\x90\x80\x80", R + R + R + R},
      {"mixed",
       "ab\xe2\x82\xac\xe2\x82"
       "cd\xff",
       "ab\xe2\x82\xac" + R + "cd" + R},
      // The Unicode reference example for maximal subparts.
      {"unicode example", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base::utf8::to_lossy(row.bytes), row.text);
    EXPECT_EQ(base::utf8::to_lossy_owned(std::string(row.bytes)), row.text);
  }
}

TEST(Utf8Test, AppendEncodesEachWidth) {
  std::string out;
  for (char32_t c : {U'A', U'\u00e9', U'\u4e2d', U'\U0001F600', U'\U0010FFFF'})
    base::utf8::append(out, c);
  EXPECT_EQ(out, "A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf");
  EXPECT_TRUE(base::utf8::is_valid(out));
}

}  // namespace
