/*
 * Checks the simdjson reader against json::from_text, the usual reader, on small record types that
 * cover the kinds of field it tells apart. fast_agrees reads one text with both and compares the
 * values. The tests feed it texts the fast reader must take, texts it must leave alone, and cut or
 * altered copies of FULL. The rule behind them is that the fast reader may refuse a text but may
 * never read it differently.
 */
#include "config/fast_read.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace {

namespace json = base::json;

enum class Mode { Global, Rule };

// The signed weight takes the int64 branch of read_integer, and as an optional it also covers
// null.
struct Item {
  std::string label;
  std::optional<std::int32_t> weight;

  friend bool operator==(const Item&, const Item&) = default;
  static constexpr std::string_view JSON_NAME = "Item";
  static constexpr auto json_fields() {
    return std::make_tuple(json::field("label", &Item::label),
                           json::field("weight", &Item::weight, json::Missing::Absent));
  }
};

std::string default_note() { return "n/a"; }

struct Record {
  std::string id;
  std::uint16_t port = 0;
  std::optional<std::string> tag;
  // Starts as true, while a missing key reads as false, so a reader that left the member untouched
  // would be noticed.
  bool flag = true;
  std::optional<std::uint32_t> count;
  std::uint64_t big = 0;
  std::vector<Item> items;
  std::vector<std::string> words;
  Mode mode = Mode::Global;
  // Differs on purpose from the "n/a" of default_note: "unset" in a result would mean that the
  // missing key was never filled in.
  std::string note = "unset";

  friend bool operator==(const Record&, const Record&) = default;
  static constexpr std::string_view JSON_NAME = "Record";
  static constexpr auto json_fields() {
    using json::Missing;
    return std::make_tuple(json::field("id", &Record::id), json::field("port", &Record::port),
                           json::field("tag", &Record::tag, Missing::Absent),
                           json::field("flag", &Record::flag, Missing::Default),
                           json::field("count", &Record::count, Missing::Default),
                           json::field("big", &Record::big, Missing::Default),
                           json::field("items", &Record::items, Missing::Default),
                           json::field("words", &Record::words, Missing::Default),
                           json::field("mode", &Record::mode, Missing::Default),
                           json::field("note", &Record::note, Missing::Default, &default_note));
  }
};

struct Document {
  std::vector<Record> records;

  friend bool operator==(const Document&, const Document&) = default;
  static constexpr std::string_view JSON_NAME = "Document";
  static constexpr auto json_fields() {
    return std::make_tuple(json::field("records", &Document::records));
  }
};

}  // namespace

// The specialization must stand in a namespace that encloses base::json, so the unnamed one is
// closed around it. It also has to come before FULL, whose initializer already needs the words of
// Mode.
template <>
struct base::json::EnumWords<Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::pair<Mode, std::string_view> words[] = {{Mode::Global, "global"},
                                                                {Mode::Rule, "rule"}};
};

namespace {

// Holds escapes, a non-ASCII letter, the largest u64 and the smallest int32. The latter is written
// as a subtraction because 2147483648 does not fit an int. The second record has the empty and
// null forms.
const std::string FULL = json::to_pretty_text(Document{{
    Record{"a\"\\\u00e9\t",
           443,
           "t",
           false,
           7,
           18446744073709551615ull,
           {{"x", -2147483647 - 1}, {"", std::nullopt}},
           {"w", ""},
           Mode::Rule,
           ""},
    Record{"b", 1, std::nullopt, true, std::nullopt, 0, {}, {}, Mode::Global, "n/a"},
}});

// The fast reader never gives another value than the usual one, and gives
// none where the usual reader fails, also when it reads over a value that
// held other records before. Returns whether it read the text.
bool fast_agrees(const std::string& text) {
  const auto fast = config::fast_read::from_text<Document>(text);
  const auto usual = json::from_text<Document>(text);
  // The target starts with three filled records, more than most texts hold, so any string, list
  // entry or optional left over from them shows up in the comparison below.
  Document over = json::from_text<Document>(FULL).value();
  over.records.push_back(over.records.front());
  const bool read_over = config::fast_read::read_text(text, over);
  EXPECT_EQ(read_over, fast.has_value()) << text;
  // A refusal is always allowed, whatever the usual reader makes of the text, since the caller
  // then turns to that reader.
  if (!fast) return false;
  EXPECT_TRUE(usual) << text << "\n" << usual.error().message;
  if (usual) {
    EXPECT_EQ(*fast, *usual) << text;
  }
  if (read_over) {
    // Compared only after a successful read: a failed one may leave the target half overwritten.
    EXPECT_EQ(over, *fast) << text;
  }
  return true;
}

TEST(FastReadTest, ReadsWellFormedStoresAsTheUsualReader) {
  // The third text gives port before id, which makes read_record search by name instead of taking
  // the next field. The fourth has a surrogate pair, a NUL inside a string and 65535, the largest
  // u16.
  const char* read[] = {
      R"({"records":[]})",
      R"(  {"records":[{"id":"a","port":1}]} )",
      R"({"records":[{"port":1,"id":"a","unknown":{"deep":[1,{"x":null}]},"note":"z"}]})",
      R"({"records":[{"id":"\u00e9\ud83d\ude00\n\u0000","port":65535,"tag":null,"count":null}]})",
      R"({"records":[{"id":"a","port":1,"items":[{"label":"l","weight":null}]}],"extra":1})",
      R"({"records":[{"id":"a","port":1,"mode":"rule","words":["","x"],"big":0}]})",
      // Too small for a double: a zero to both.
      R"({"records":[{"id":"a","port":1,"unknown":[1e-400,-1e-400]}],"extra":1e-400})",
  };
  EXPECT_TRUE(fast_agrees(FULL));
  for (const char* text : read) EXPECT_TRUE(fast_agrees(text)) << text;
}

// What the usual reader refuses or could read otherwise is left to it.
TEST(FastReadTest, LeavesToTheUsualReaderWhatItCouldReadOtherwise) {
  // The range rows are one past the limit: 65536 for a u16, 18446744073709551616 for a u64 and
  // 2147483648 for an int32.
  const char* left[] = {
      R"({"records":[{"id":"a","port":1,"id":"b"}]})",  // a key twice
      R"({"records":[{"port":1}]})",                    // missing required
      R"({"records":[{"id":"a","port":65536}]})",       // out of range
      R"({"records":[{"id":"a","port":-1}]})",          // negative unsigned
      R"({"records":[{"id":"a","port":-0}]})",          // negative zero
      R"({"records":[{"id":"a","port":1.0}]})",         // fraction
      R"({"records":[{"id":"a","port":1e2}]})",         // exponent
      R"({"records":[{"id":"a","port":1,"big":18446744073709551616}]})",
      R"({"records":[{"id":"a","port":1,"items":[{"label":"l","weight":2147483648}]}]})",
      R"({"records":[{"id":"a","port":"1"}]})",  // another kind
      R"({"records":[{"id":null,"port":1}]})",
      R"({"records":[{"id":"a","port":1,"mode":"other"}]})",        // unknown word
      R"({"records":[{"id":"a","port":1,"mode":{"rule":null}}]})",  // tagged form
      R"({"records":[["a",1]]})",                                   // array form
      R"({"records":[{"id":"a","port":1}]} x)",                     // trailing text
      "\xEF\xBB\xBF{\"records\":[]}",                               // byte-order mark
      R"({"records":[{"id":"\ud800","port":1}]})",                  // lone surrogate
      "{\"records\":[{\"id\":\"\xff\",\"port\":1}]}",               // not UTF-8
      R"({"records":{}})",
      R"([])",
      R"({})",
  };
  // False says only that the fast reader declined; the usual reader may still accept the text.
  for (const char* text : left) EXPECT_FALSE(fast_agrees(text)) << text;

  // Text that is not UTF-8, in a value or a key, is refused by both.
  for (const char* text : {"{\"records\":[{\"id\":\"\xff\",\"port\":1}]}",
                           "{\"records\":[{\"id\":\"a\",\"port\":1,\"\xc3\":1}]}"}) {
    EXPECT_FALSE(config::fast_read::from_text<Document>(text)) << text;
    EXPECT_FALSE(json::from_text<Document>(text)) << text;
  }
}

// Every cut of a store and every byte of it replaced by a few others.
TEST(FastReadTest, CutAndMutatedStoresAgree) {
  // Covers every proper prefix, the empty text included. The result is ignored because the
  // comparison happens inside fast_agrees.
  for (std::size_t length = 0; length < FULL.size(); ++length) {
    fast_agrees(FULL.substr(0, length));
  }
  int read = 0;
  for (std::size_t at = 0; at < FULL.size(); ++at) {
    // These characters break or shift quotes, brackets, numbers and escapes, and 80 is a UTF-8
    // continuation byte, invalid on its own.
    for (char replacement : {' ', '"', '0', '9', '-', '}', ']', ',', 'n', '\\', '\x80'}) {
      std::string text = FULL;
      text[at] = replacement;
      read += fast_agrees(text) ? 1 : 0;
    }
  }
  // Without a text that was read, the loop would have compared refusals only and no values.
  EXPECT_GT(read, 0);
}

}  // namespace
