/*
 * Holds the direct pretty printer to the output of the general Writer, which serves as the
 * reference. A table of records with difficult strings, numbers and empty containers is printed
 * both ways and the texts must match byte for byte. Invalid UTF-8 must make both report the same
 * message, and the fast UTF-8 check is tried on its own with boundary cases.
 */
#include "base/json_writer.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace {

namespace json = base::json;

enum class Kind { Plain, Other };

// Its last field may be left out, so the comma after `text` depends on the data.
struct Leaf {
  std::string text;
  std::optional<std::string> note;  // written only when present

  static constexpr std::string_view JSON_NAME = "Leaf";
  static constexpr auto json_fields() {
    return std::make_tuple(json::field("text", &Leaf::text),
                           json::field_omitted_when_absent("note", &Leaf::note));
  }
};

// With its only field absent the object has no members, so whether it opens onto a new line is
// known only at run time.
struct Empty {
  std::optional<std::string> only;

  static constexpr std::string_view JSON_NAME = "Empty";
  static constexpr auto json_fields() {
    return std::make_tuple(json::field_omitted_when_absent("only", &Empty::only));
  }
};

// One member for each kind of value the printers handle, including lists of lists and a generic
// value inside a record. A new member is compared automatically once it is listed in the field
// table.
struct Awkward {
  std::string name;
  std::optional<std::string> maybe;
  std::uint64_t big = 0;
  std::int64_t signed_number = 0;
  std::uint16_t port = 0;
  bool flag = false;
  std::optional<bool> tri;
  Kind kind = Kind::Plain;
  std::vector<std::string> words;
  std::vector<Leaf> leaves;
  std::vector<std::vector<Leaf>> nested;
  Empty empty;
  json::Value extra;

  static constexpr std::string_view JSON_NAME = "Awkward";
  static constexpr auto json_fields() {
    return std::make_tuple(
        json::field("name", &Awkward::name), json::field("maybe", &Awkward::maybe),
        json::field("big", &Awkward::big), json::field("signed", &Awkward::signed_number),
        json::field("port", &Awkward::port), json::field("flag", &Awkward::flag),
        json::field("tri", &Awkward::tri), json::field("kind", &Awkward::kind),
        json::field("words", &Awkward::words), json::field("leaves", &Awkward::leaves),
        json::field("nested", &Awkward::nested), json::field("empty", &Awkward::empty),
        json::field("extra", &Awkward::extra));
  }
};

}  // namespace

template <>
struct base::json::EnumWords<Kind> {
  static constexpr std::string_view name = "Kind";
  // The second word contains quotes, so enum words need escaping just like strings.
  static constexpr std::pair<Kind, std::string_view> words[] = {{Kind::Plain, "plain"},
                                                                {Kind::Other, "other \"kind\""}};
};

namespace {

// Every byte below 0x20, the two escaped printable ones, DEL, and runs longer
// than the eight-byte scan with the escape at each offset.
std::vector<std::string> awkward_texts() {
  // The text with the embedded NUL is given its length of 10, since it would otherwise end at the
  // NUL. The last entry puts its escape at offset 40, after several clean blocks.
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "\"",
                                    "\\",
                                    "\"\\\"\\",
                                    "tab\there",
                                    "\x7f del",
                                    "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\n",
                                    std::string("nul\0inside", 10),
                                    std::string(40, 'x') + "\x1f" + std::string(3, 'y')};
  std::string controls;
  // Collects the 32 control characters 0x00 to 0x1f into one string, where each needs an escape.
  for (char c = 0; c < 0x20; ++c) controls.push_back(c);
  texts.push_back(controls);
  // Seventeen bytes are two blocks of eight and one left over. The escape visits each offset: 7
  // ends the first block, 8 starts the second, 16 is the odd byte. Quotes at even offsets grow to
  // two characters, 0x01 at odd ones to six.
  for (std::size_t at = 0; at < 17; ++at) {
    std::string text(17, 'a');
    text[at] = at % 2 == 0 ? '"' : '\x01';
    texts.push_back(text);
  }
  return texts;
}

// Builds the table of records. The last one must hold only valid text, because the UTF-8 test
// below takes it as the clean base for its faults.
std::vector<Awkward> awkward_records() {
  std::vector<Awkward> records;
  records.emplace_back();  // Every default: empty strings and lists, a null Value.
  for (const std::string& text : awkward_texts()) {
    Awkward a;
    a.name = text;
    a.maybe = text;
    // Doubling the text moves its second copy to another alignment: an escape at offset 7 of 17
    // bytes recurs at 24, the start of a block.
    a.words = {text, "", text + text};
    // One leaf without its note, and one with an empty text and a note.
    a.leaves = {{text, std::nullopt}, {"", text}};
    // The text is used as a key and as a value, so both go through escaping in the generic path.
    a.extra = json::Value::object({{text, json::Value::array({text, 1})}});
    records.push_back(std::move(a));
  }
  Awkward numbers;
  // The largest unsigned and the smallest signed value are both twenty characters long, the most a
  // 64-bit integer can need.
  numbers.big = std::numeric_limits<std::uint64_t>::max();
  numbers.signed_number = std::numeric_limits<std::int64_t>::min();
  numbers.port = 65535;
  numbers.flag = true;
  numbers.tri = false;
  numbers.kind = Kind::Other;
  numbers.nested = {{}, {{"a", "b"}}, {{"", std::nullopt}, {"c", ""}}};
  numbers.empty.only = "present";
  numbers.extra =
      json::parse(R"({"b":[1.5,-0,1e300,{},[],null,true,{"deep":[[]]}],"a":-7})").value();
  records.push_back(numbers);
  Awkward empties;
  // A list holding one empty list, as opposed to an empty list.
  empties.nested = {{}};
  empties.extra = json::Value::array();
  records.push_back(empties);
  return records;
}

// The direct printer writes what the pretty Writer writes, for every record
// of the table alone, in a list, and as a generic value.
TEST(JsonPrettyPrinterTest, WritesTheWritersText) {
  const std::vector<Awkward> records = awkward_records();
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    auto direct = json::to_valid_pretty_text(records[i]);
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_EQ(*direct, json::to_pretty_text(records[i]));
  }
  // The result must equal the Writer's text exactly, so nothing of the string passed last may show
  // up in it.
  auto list = json::to_valid_pretty_text(records, 16, "left over");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(*list, json::to_pretty_text(records));
  const json::Value tree = json::to_value(records);
  // A generic value inside an open container, indented as the Writer does.
  std::string out;
  json::TextCursor cursor(out);
  // Depth 1 indents the lines after the first as if one array were open. The first line gets no
  // indentation from the call, which is why the comparison adds the bracket, line break and two
  // spaces itself.
  json::put_pretty(cursor, tree, 1);
  // Until this call the string's size is the room made, not the text written, so it must come
  // before `out` is read.
  cursor.finish();
  EXPECT_EQ("[\n  " + out + "\n]", json::to_pretty(json::Value::array({tree})));
}

// A key or string that is not UTF-8 anywhere fails with the Writer's own
// description of it.
TEST(JsonPrettyPrinterTest, RefusesTextThatIsNotUtf8AsTheWriterDoes) {
  struct Case {
    const char* where;
    // The lambdas capture nothing and so convert to a plain function pointer.
    void (*spoil)(Awkward&);
    const char* message;
  };
  // A sequence cut short at the end of the text is called incomplete: 0xe9 announces three bytes
  // but is the last one, at index 3 of "caf". Bytes that could never continue correctly are called
  // invalid.
  const Case cases[] = {
      {"name", [](Awkward& a) { a.name = "caf\xe9"; },
       "incomplete utf-8 byte sequence from index 3 in the string under `name`"},
      {"optional", [](Awkward& a) { a.maybe = "\xc0\xaf"; },
       "invalid utf-8 sequence of 1 bytes from index 0 in the string under `maybe`"},
      {"list",
       [](Awkward& a) {
         // The encoding of a surrogate, which UTF-8 forbids. An element of a list is reported
         // under the key of the list.
         a.words = {"ok", "\xed\xa0\x80"};
       },
       "invalid utf-8 sequence of 1 bytes from index 0 in the string under `words`"},
      {"nested record",
       [](Awkward& a) {
         // The innermost key is named, `note` and not `leaves`.
         a.leaves = {{"ok", "x\x80"}};
       },
       "invalid utf-8 sequence of 1 bytes from index 1 in the string under `note`"},
      {"generic key",
       [](Awkward& a) {
         // A bad key is described without a name, as its own content must not appear.
         a.extra = json::Value::object({{"\xff", 1}});
       },
       "invalid utf-8 sequence of 1 bytes from index 0 in a key"},
      {"last byte", [](Awkward& a) { a.empty.only = "\xf0\x9f\x98"; },
       "incomplete utf-8 byte sequence from index 0 in the string under `only`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // A fresh copy for each case, so the fault just added is the only one.
    Awkward record = awkward_records().back();
    c.spoil(record);
    json::Writer writer(json::Style::Pretty);
    json::write_value(writer, record);
    // The Writer carries on after bad text and only records the first fault, so its error has to
    // be asked for; the direct printer returns the error in place of a text.
    ASSERT_TRUE(writer.error());
    EXPECT_EQ(*writer.error(), c.message);
    auto direct = json::to_valid_pretty_text(record);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message, c.message);
  }
}

TEST(JsonPrettyPrinterTest, Utf8CheckAgreesWithTheValidator) {
  // Includes the last code point, U+10FFFF, and a multi-byte character behind 100 ASCII bytes,
  // beyond the first blocks of a check that takes many bytes at a time.
  const std::string valid[] = {"",
                               "ascii",
                               "\xc3\xa9",
                               "\xef\xbf\xbf",
                               "\xf4\x8f\xbf\xbf",
                               std::string(100, 'a') + "\xe2\x82\xac"};
  // A stray continuation byte, an overlong form, a surrogate, the first value above U+10FFFF, a
  // truncated character, and a bad byte after a long valid run.
  const std::string invalid[] = {"\x80",         "\xc0\xaf",
                                 "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                 "\xe2\x82",     std::string(100, 'a') + "\xff"};
  for (const std::string& text : valid) EXPECT_TRUE(json::is_utf8(text)) << text;
  for (const std::string& text : invalid) EXPECT_FALSE(json::is_utf8(text)) << text;
}

}  // namespace
