/*
 * Tests UTF-8 checking, repair and encoding on tables of byte strings, then the conversions
 * between text and filesystem paths. Inputs are mostly spelled as hex escapes, so the expected
 * bytes do not depend on the source file's encoding. The path tests compare against paths built
 * directly from u8 literals, so that a mistake shared by to_path and path_text cannot cancel out,
 * and finish with a real file in a temporary directory.
 */
#include "base/utf8.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace {

TEST(Utf8Test, FindErrorNamesTheFirstFault) {
  struct Row {
    const char* name;
    std::string bytes;
    const char* message;  // nullptr when valid
  };
  // The rows fix both the wording and the index. A sequence counts as incomplete only when the
  // text ends while every byte so far could still be valid: E4 B8 at the end is incomplete, but E0
  // 80 is invalid because E0 needs a second byte of at least A0. In the row that starts with ten
  // digits, skip_ascii takes eight bytes as one word and two singly, which gives index 10.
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
      // The streamed operand is evaluated only when the expectation fails, so an empty optional is
      // not dereferenced.
      EXPECT_FALSE(error.has_value()) << *error;
      EXPECT_TRUE(base::utf8::is_valid(row.bytes));
    } else {
      // An ASSERT leaves the whole test on failure, which guards the dereference below but also
      // skips the remaining rows.
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(*error, row.message);
    }
  }
}

TEST(Utf8Test, LossyReplacesEachMaximalSubpart) {
  // Being a std::string, this lets the rows join pieces with +, and it keeps a following letter
  // out of the last hex escape.
  const std::string R = "\xef\xbf\xbd";
  struct Row {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // One replacement stands for one maximal subpart, not for one byte. E4 B8 before a letter is a
  // single valid prefix and gives one, while ED A0 80 gives three: ED refuses A0 as its second
  // byte, and A0 and 80 then fail as leads. In the Unicode row F1 80 80, E1 80 and C2 are three
  // subparts, hence three replacements before b.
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
    // Passing a copy leaves the row intact and holds the owning variant to the same result.
    EXPECT_EQ(base::utf8::to_lossy_owned(std::string(row.bytes)), row.text);
  }
}

TEST(Utf8Test, AppendEncodesEachWidth) {
  std::string out;
  // One code point for each length from one to four bytes, then the highest scalar, whose lead
  // byte is 0xF0 | 4 = F4.
  for (char32_t c : {U'A', U'\u00e9', U'\u4e2d', U'\U0001F600', U'\U0010FFFF'})
    base::utf8::append(out, c);
  EXPECT_EQ(out, "A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf");
  EXPECT_TRUE(base::utf8::is_valid(out));
}

// Text and paths meet only through this pair: names with letters outside ASCII
// and outside every ANSI code page (a user's profile folder) come through whole
// both ways. (On Windows a path made from the narrow text instead reads it in
// the ANSI code page: another name, or no conversion at all.)
TEST(Utf8PathTest, NamesOutsideAsciiCrossThePairWhole) {
  struct Row {
    const char* name;
    std::string text;
    std::u8string expected;
  };
  // Each name is written twice, as UTF-8 bytes and as code points, so the two columns check each
  // other.
  const Row rows[] = {
      {"ascii", "tessal-diag.log", u8"tessal-diag.log"},
      {"latin", "J\xc3\xbcrgen", u8"J\u00fcrgen"},
      {"chinese", "\xe7\x94\xa8\xe6\x88\xb7", u8"\u7528\u6237"},
      {"japanese", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.json", u8"\u65e5\u672c\u8a9e.json"},
      {"korean", "\xec\x82\xac\xec\x9a\xa9\xec\x9e\x90", u8"\uc0ac\uc6a9\uc790"},
      {"outside the basic plane", "\xf0\xa0\x80\x8b-\xf0\x9f\x98\x80", u8"\U0002000b-\U0001F600"},
      {"a whole folder", "J\xc3\xbcrgen-\xe7\x94\xa8\xe6\x88\xb7/AppData/Roaming",
       u8"J\u00fcrgen-\u7528\u6237/AppData/Roaming"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path path = base::utf8::to_path(row.text);
    EXPECT_EQ(path, std::filesystem::path(row.expected));
    EXPECT_EQ(path.u8string(), row.expected);
    // This path does not come from to_path, so path_text is tested on its own before the round
    // trip below.
    EXPECT_EQ(base::utf8::path_text(std::filesystem::path(row.expected)), row.text);
    EXPECT_EQ(base::utf8::path_text(path), row.text);
  }
}

// The system sees the name the text spells: a file made through the pair is
// listed under that same text.
TEST(Utf8PathTest, AFileNamedThroughThePairIsListedUnderItsText) {
  const std::string name = "J\xc3\xbcrgen-\xe7\x94\xa8\xe6\x88\xb7-\xe6\x97\xa5\xe6\x9c\xac.txt";
  testing_support::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // the directory is listed.
  std::ofstream(dir.path() / base::utf8::to_path(name)) << "x";
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    listed.push_back(base::utf8::path_text(entry.path().filename()));
  }
  // Comparing the whole list also catches a second entry under another name, and relies on the
  // directory starting out empty.
  EXPECT_EQ(listed, std::vector<std::string>{name});
  // Looks the file up by a path made without to_path, so a wrong name that merely survives the
  // round trip would fail here.
  EXPECT_TRUE(std::filesystem::exists(
      dir.path() / std::filesystem::path(u8"J\u00fcrgen-\u7528\u6237-\u65e5\u672c.txt")));
}

}  // namespace
