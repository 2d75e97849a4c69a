/*
 * Pins down how records and generic values become JSON text and how text becomes either of them.
 * One sample record mixes the rules for missing fields, and its field table drives both
 * directions: writing pretty or compact text, and reading back from text or from an already parsed
 * value. Most failing inputs are compared with the complete error message, so wording, line and
 * column are held fixed together. A change to the record's fields therefore shifts expected texts
 * in several tests.
 */
#include "base/json.h"

#include <cmath>
#include <span>

#include <gtest/gtest.h>

#include "base/json_record.h"

namespace {

namespace json = base::json;

// Red has the value 0, which is what a missing `color` key yields.
enum class Color { Red, DarkBlue };

struct Inner {
  std::string label;
  static constexpr std::string_view JSON_NAME = "Inner";
  static constexpr auto json_fields() {
    return std::make_tuple(json::field("label", &Inner::label));
  }
};

// Supplies `note` when its key is missing. The text differs from the member's initializer "unset",
// so a test can tell which of the two ended up in the record.
std::string default_note() { return "n/a"; }

struct Sample {
  std::string id;
  std::uint16_t port = 0;
  // When empty this is written as `null`, whereas an empty `hidden` leaves its key out altogether.
  std::optional<std::string> tag;
  // Starts as true so that the false given by a missing key cannot be mistaken for an untouched
  // member.
  bool flag = true;
  std::optional<std::uint32_t> count;
  std::vector<Inner> items;
  Color color = Color::Red;
  std::string note = "unset";
  std::optional<std::string> hidden;  // written only when present

  // Shows up in messages such as `expected struct Sample`, so renaming it changes the expected
  // errors.
  static constexpr std::string_view JSON_NAME = "Sample";
  static constexpr auto json_fields() {
    using json::Missing;
    // The order here is both the order of the written keys and the position of each value in the
    // array form: `id` is first, `note` ninth. A field without a rule, such as `id` or `port`,
    // must be present. The number of entries also appears in the message `with 9 elements`.
    return std::make_tuple(json::field("id", &Sample::id), json::field("port", &Sample::port),
                           json::field("tag", &Sample::tag, Missing::Absent),
                           json::field_omitted_when_absent("hidden", &Sample::hidden),
                           json::field("flag", &Sample::flag, Missing::Default),
                           json::field("count", &Sample::count, Missing::Default),
                           json::field("items", &Sample::items, Missing::Default),
                           json::field("color", &Sample::color, Missing::Default),
                           json::field("note", &Sample::note, Missing::Default, &default_note));
  }
};

}  // namespace

// A specialization has to sit in a namespace that encloses the template, so the unnamed namespace
// is closed before it and reopened after it.
template <>
struct base::json::EnumWords<Color> {
  static constexpr std::string_view name = "Color";
  // Used both ways: DarkBlue is written as `dark_blue`, and the error for an unknown word lists
  // the words in this order.
  static constexpr std::pair<Color, std::string_view> words[] = {{Color::Red, "red"},
                                                                 {Color::DarkBlue, "dark_blue"}};
};

namespace {

TEST(JsonWriterTest, PrettyFormatMatchesStoreLayout) {
  Sample sample;
  sample.id = "a\"b\\c\n\t\x01\x1f\xc3\xa9";
  sample.port = 443;
  sample.items = {{"x"}, {"y"}};
  sample.color = Color::DarkBlue;
  // `hidden` is unset here and has no line at all, while the equally unset `tag` and `count`
  // appear as null.
  EXPECT_EQ(json::to_pretty_text(sample),
            "{\n"
            "  \"id\": \"a\\\"b\\\\c\\n\\t\\u0001\\u001f\xc3\xa9\",\n"
            "  \"port\": 443,\n"
            "  \"tag\": null,\n"
            "  \"flag\": true,\n"
            "  \"count\": null,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"label\": \"x\"\n"
            "    },\n"
            "    {\n"
            "      \"label\": \"y\"\n"
            "    }\n"
            "  ],\n"
            "  \"color\": \"dark_blue\",\n"
            "  \"note\": \"unset\"\n"
            "}");
  sample.items.clear();
  // Present but empty: the key must now be written, right after `tag` as in the field table.
  sample.hidden = "";
  const std::string compact = json::to_compact_text(sample);
  EXPECT_NE(compact.find("\"items\":[],"), std::string::npos) << compact;
  EXPECT_NE(compact.find("\"tag\":null,\"hidden\":\"\","), std::string::npos) << compact;
}

TEST(JsonWriterTest, GenericValuesAreSortedAndEmptyContainersInline) {
  // The keys arrive as b, a, c and must leave as a, b, c; the inner z and y swap as well.
  auto value = json::parse(R"({"b":{},"a":[],"c":[1,-2,1.5,{"z":null,"y":true}]})");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(json::to_pretty(*value),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    -2,\n    1.5,\n    {\n"
            "      \"y\": true,\n      \"z\": null\n    }\n  ]\n}");
  EXPECT_EQ(json::to_compact(*value), R"({"a":[],"b":{},"c":[1,-2,1.5,{"y":true,"z":null}]})");
}

TEST(JsonRecordTest, ReadsAnyKeyOrderSkipsUnknownAndAppliesMissingRules) {
  // `port` comes before `id`, the unknown key holds nested containers that must be skipped whole,
  // and 65535 is the largest value the port can hold.
  auto sample = json::from_text<Sample>(
      R"( {"unknown": {"deep": [1, {"x": null}]}, "port": 65535, "id": "s1"} )");
  ASSERT_TRUE(sample) << sample.error().message;
  EXPECT_EQ(sample->id, "s1");
  EXPECT_EQ(sample->port, 65535);
  EXPECT_FALSE(sample->tag);
  EXPECT_FALSE(sample->flag);  // Missing::Default without a maker: the type's zero value.
  // The maker's text, not the member initializer.
  EXPECT_EQ(sample->note, "n/a");
  EXPECT_EQ(sample->color, Color::Red);
}

TEST(JsonRecordTest, RoundTripKeepsEmptyVersusAbsent) {
  Sample sample;
  sample.id = "x";
  sample.tag = "";
  // The largest 32-bit unsigned value, to show that the upper limit itself is accepted.
  sample.count = 4294967295u;
  sample.hidden = "h";
  auto back = json::from_text<Sample>(json::to_pretty_text(sample));
  ASSERT_TRUE(back) << back.error().message;
  // An empty string must come back as a present value, not as an absent one.
  EXPECT_EQ(back->tag, std::optional<std::string>(""));
  EXPECT_EQ(back->count, 4294967295u);
  EXPECT_EQ(back->hidden, "h");
  // Comparing the texts also covers the members not checked one by one above, since the record
  // defines no equality of its own.
  EXPECT_EQ(json::to_pretty_text(*back), json::to_pretty_text(sample));
}

struct ErrorRow {
  const char* name;
  const char* text;
  const char* message;
};

// Reads each row's text as a record and compares the whole message. A failed ASSERT returns from
// this helper, so the rows after it are not run; the trace names the row at fault.
void expect_errors(std::span<const ErrorRow> rows, json::Values values) {
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = json::from_text<Sample>(row.text, values);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, row.message);
  }
}

TEST(JsonRecordTest, ErrorMessages) {
  // Columns count from 1 and usually name the last character consumed. In the `port too large` row
  // the number occupies columns 18 to 22, hence 22. A missing field is noticed only at the closing
  // brace, column 10 of `{"id":"a"}`. Empty input has consumed nothing and reports column 0.
  const ErrorRow rows[] = {
      {"missing required", R"({"id":"a"})", "missing field `port` at line 1 column 10"},
      {"first missing named", R"({})", "missing field `id` at line 1 column 2"},
      {"duplicate", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 15"},
      {"port too large", R"({"id":"a","port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 22"},
      {"port negative", R"({"id":"a","port":-1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 19"},
      {"port as string", R"({"id":"a","port":"443"})",
       "invalid type: string \"443\", expected u16 at line 1 column 22"},
      {"port as float", R"({"id":"a","port":443.0})",
       "invalid type: floating point `443.0`, expected u16 at line 1 column 22"},
      {"string as null", R"({"id":null})",
       "invalid type: null, expected a string at line 1 column 10"},
      {"bool as number", R"({"id":"a","port":1,"flag":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 27"},
      {"vector as map", R"({"id":"a","port":1,"items":{}})",
       "invalid type: map, expected a sequence at line 1 column 29"},
      {"enum word", R"({"id":"a","port":1,"color":"blue"})",
       "unknown variant `blue`, expected one of `red`, `dark_blue` at line 1 column 33"},
      {"not a record", R"(5)",
       "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"short array", R"(["a"])",
       "invalid length 1, expected struct Sample with 9 elements at line 1 column 5"},
      {"long array", R"(["a",1,null,null,true,null,[],"red","n",1])",
       "invalid length 10, expected fewer elements in array at line 1 column 42"},
      {"trailing value", R"({"id":"a","port":1} {})", "trailing characters at line 1 column 21"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"bom", "\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"second line", "{\n  \"id\": 5\n}",
       "invalid type: integer `5`, expected a string at line 2 column 9"},
  };
  expect_errors(rows, json::Values::Shown);
}

TEST(JsonRecordTest, HiddenValuesNameOnlyTheirKind) {
  // Input values disappear from these messages, while positions, field names and the accepted enum
  // words stay, because those words come from the table and not from the input.
  const ErrorRow rows[] = {
      {"port too large", R"({"id":"a","port":65536})",
       "invalid value: integer, expected u16 at line 1 column 22"},
      {"port as string", R"({"id":"a","port":"443"})",
       "invalid type: string, expected u16 at line 1 column 22"},
      {"port as float", R"({"id":"a","port":443.5})",
       "invalid type: floating point, expected u16 at line 1 column 22"},
      {"string as bool", R"({"id":true})",
       "invalid type: boolean, expected a string at line 1 column 10"},
      {"enum word", R"({"id":"a","port":1,"color":"blue"})",
       "unknown variant, expected one of `red`, `dark_blue` at line 1 column 33"},
      {"missing field", R"({"id":"a"})", "missing field `port` at line 1 column 10"},
  };
  expect_errors(rows, json::Values::Hidden);
}

TEST(JsonRecordTest, PositionalFormDefaultsTrailingFields) {
  // The two nulls fill `tag` and `hidden`; the five fields after them have defaults and may be
  // left off.
  auto sample = json::from_text<Sample>(R"(["a", 8, null, null])");
  ASSERT_TRUE(sample) << sample.error().message;
  EXPECT_EQ(sample->port, 8);
  EXPECT_FALSE(sample->flag);
  EXPECT_EQ(sample->note, "n/a");
  // "tag" is absent-when-missing in objects but required in arrays.
  auto short_one = json::from_text<Sample>(R"(["a", 8])");
  // With two elements the array ends before `tag`, so the length is refused.
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().message,
            "invalid length 2, expected struct Sample with 9 elements at line 1 column 8");
}

TEST(JsonRecordTest, EnumAcceptsUnitVariantObject) {
  // A word may also be given as an object with that word as its only key and null as its value.
  auto sample = json::from_text<Sample>(R"({"id":"a","port":1,"color":{"dark_blue":null}})");
  ASSERT_TRUE(sample) << sample.error().message;
  EXPECT_EQ(sample->color, Color::DarkBlue);
}

TEST(JsonRecordTest, ValuePathHasNoPositionAndLaterDuplicateWins) {
  // Parsing to a generic value keeps the later of two equal keys, whereas reading a record
  // straight from text reports the duplicate.
  auto value = json::parse(R"({"id":"first","id":"second","port":"x"})");
  ASSERT_TRUE(value);
  // A parsed value no longer knows where it stood in the text, so the message ends without a line
  // and column.
  auto result = json::from_value<Sample>(*value);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid type: string \"x\", expected u16");
  (*value)["port"] = 9;
  // With `port` replaced by a number the same value converts.
  auto sample = json::from_value<Sample>(*value);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->id, "second");
}

TEST(JsonParseTest, NestingLimitAndSyntaxErrors) {
  // Exactly 128 open containers are still accepted.
  EXPECT_TRUE(json::parse(std::string(128, '[') + std::string(128, ']')));
  // Column 129 shows that parsing stops at the first bracket over the limit instead of descending
  // through all 100000.
  auto deep = json::parse(std::string(100000, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 129");
  // The limit also holds inside an unknown key, whose value is skipped rather than stored.
  auto deep_record = json::from_text<Sample>(R"({"x":)" + std::string(200, '[') + "}");
  ASSERT_FALSE(deep_record);
  EXPECT_NE(deep_record.error().message.find("recursion limit exceeded"), std::string::npos);

  struct Row {
    const char* text;
    const char* message;
  };
  const Row rows[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      // Strings and keys are UTF-8 text, as the stores' fast reader requires.
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"[\"ok \xc3\xa9 \xed\xa0\x80\"]", "invalid unicode code point at line 1 column 9"},
      {"{\"a\xc3\":1}", "invalid unicode code point at line 1 column 4"},
      {"{\"a\":1,\"\xf0\x9f\x98\":2}", "invalid unicode code point at line 1 column 9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto result = json::parse(row.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, row.message);
  }
}

TEST(JsonParseTest, NumbersAndEscapes) {
  // The first number is the largest unsigned 64-bit value, the second the smallest signed one. The
  // third is one more than the first, fits neither type and becomes a double.
  auto value = json::parse(
      R"([18446744073709551615, -9223372036854775808, 18446744073709551616, "\u00e9\ud83d\ude00\/"])");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_TRUE((*value)[0].is_number_unsigned());
  EXPECT_EQ((*value)[0].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE((*value)[1].is_number_integer());
  EXPECT_TRUE((*value)[2].is_number_float());
  // The surrogate pair d83d, de00 joins into the single code point U+1F600, four bytes in UTF-8,
  // and `\/` is read as a plain slash.
  EXPECT_EQ((*value)[3].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80/");

  // Too small for a double: a zero of its sign, as simdjson reads it; too
  // large stays out of range (above).
  auto tiny = json::parse("[1e-400, -1e-400, 0.0000001e-999999999999999999999, 4.9e-324]");
  ASSERT_TRUE(tiny) << tiny.error().message;
  EXPECT_EQ((*tiny)[0].get<double>(), 0.0);
  // Zero compares equal to negative zero, so the sign needs a check of its own.
  EXPECT_FALSE(std::signbit((*tiny)[0].get<double>()));
  EXPECT_TRUE(std::signbit((*tiny)[1].get<double>()));
  EXPECT_EQ((*tiny)[2].get<double>(), 0.0);
  // 4.9e-324 is the smallest positive double and must not be flushed to zero.
  EXPECT_GT((*tiny)[3].get<double>(), 0.0);
  // 10000e-4 is simply 1, so the refusal comes from 1e309, which exceeds the largest double.
  EXPECT_FALSE(json::parse("[10000e-4, 1e309]"));
}

}  // namespace
