/*
 * Reads JSON text one value at a time over a single byte offset that moves forward as text is
 * consumed. The caller looks at the next token with peek() and then calls the matching reader.
 * Containers are walked by a begin call followed by repeated next_key() or next_element() calls,
 * which all share after_container_item() for commas and closing brackets. skip_value() and
 * read_value() are recursive drivers over those same calls, so they accept the same grammar. An
 * open container is tracked by depth_ and one flag in first_item_, so begin and next calls must
 * stay paired. A failure returns an Error built at the current offset, and the reader is not
 * rewound.
 */
#include "base/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/utf8.h"

namespace base::json {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the number `text` (JSON's grammar) is below one in magnitude: its
// first significant digit stands after the decimal point once the exponent is
// applied. A number out of a double's range that is below one is too small.
bool below_one(std::string_view text) {
  // The sign plays no part in magnitude. Without this step the "-" would be taken for the first
  // significant digit.
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const std::size_t mark = text.find_first_of("eE");
  const std::string_view digits = text.substr(0, mark);
  // The place of the first significant digit: 1 for "1.5", 0 for "0.5", -1
  // for "0.05"; the value is below one when that place plus the exponent is
  // 0 or less.
  const std::size_t point = std::min(digits.find('.'), digits.size());
  // Skips zeros and the point together, so for "0.05" the point is at 1, the first significant
  // digit at 3, and the place is -(3 - 1 - 1) = -1.
  const std::size_t first = digits.find_first_not_of("0.");
  // With no significant digit the exponent cannot matter: "0e999" is still zero.
  if (first == std::string_view::npos) return true;  // a zero
  long long place = first < point ? static_cast<long long>(point - first)
                                  : -static_cast<long long>(first - point - 1);
  long long exponent = 0;
  if (mark != std::string_view::npos) {
    std::string_view power = text.substr(mark + 1);
    bool minus = false;
    if (!power.empty() && (power.front() == '+' || power.front() == '-')) {
      minus = power.front() == '-';
      power.remove_prefix(1);
    }
    // Digits beyond any double's reach need not be read exactly.
    constexpr long long FAR = 1'000'000'000;
    // Once capped, the value stays at FAR whatever digits follow, and the product before the cap
    // is at most about ten times FAR, so a very long exponent cannot overflow the long long.
    for (const char digit : power) {
      exponent = std::min(FAR, exponent * 10 + (digit - '0'));
    }
    if (minus) exponent = -exponent;
  }
  // Two cases: "12e-400" gives 2 - 400 = -398 and is below one, while "0.001e3" gives -2 + 3 = 1
  // and is not, its value being exactly 1.
  return place + exponent <= 0;
}

}  // namespace

// The shortest form of a double needs at most 24 characters, so the buffer always suffices. A
// value such as 1.0 comes out as "1" and gets ".0" so that it reads back as a float. The "n" in
// the search set keeps "nan" and "inf" from getting that suffix.
std::string format_float(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

void TextReader::skip_white_space() {
  while (!at_end() && is_json_space(current())) advance();
}

Error TextReader::error(std::string message) const {
  if (with_positions_) {
    // Lines count from 1; the column is the number of bytes since the last
    // line break before the position.
    const std::string_view before = text_.substr(0, std::min(pos_, text_.size()));
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_break = before.rfind('\n');
    const std::size_t column =
        last_break == std::string_view::npos ? before.size() : before.size() - last_break - 1;
    message += fmt::format(" at line {} column {}", line, column);
  }
  return Error{std::move(message)};
}

// Decides by the first byte alone, so a Number or Bool token may still fail when it is read. White
// space is consumed for good, but the token's own bytes are not.
Token TextReader::peek() {
  skip_white_space();
  if (at_end()) return Token::End;
  switch (current()) {
    case 'n':
      return Token::Null;
    case 't':
    case 'f':
      return Token::Bool;
    case '"':
      return Token::String;
    case '[':
      return Token::Array;
    case '{':
      return Token::Object;
    default:
      return (current() == '-' || is_digit(current())) ? Token::Number : Token::Invalid;
  }
}

// Checks only the letters of the word, not what follows. In "nullx" the null is read and the "x"
// is left for the enclosing container or finish() to refuse.
Result<void> TextReader::read_literal(std::string_view word) {
  for (char expected : word) {
    if (at_end()) return error("EOF while parsing a value");
    if (current() != expected) {
      advance();
      return error("expected ident");
    }
    advance();
  }
  return {};
}

Result<void> TextReader::read_null() {
  skip_white_space();
  return read_literal("null");
}

Result<bool> TextReader::read_bool() {
  skip_white_space();
  if (!at_end() && current() == 't') {
    if (auto r = read_literal("true"); !r) return r.error();
    return true;
  }
  // Anything that does not start with "t" is tried as "false", so a wrong byte or the end of the
  // text gets its error from read_literal().
  if (auto r = read_literal("false"); !r) return r.error();
  return false;
}

// Walks the JSON grammar first to find where the number ends, then converts that exact range. The
// walk is needed because from_chars accepts forms JSON does not, such as leading zeros.
Result<Number> TextReader::read_number() {
  skip_white_space();
  const std::size_t start = pos_;
  bool negative = false;
  bool integral = true;
  if (!at_end() && current() == '-') {
    negative = true;
    advance();
  }
  if (at_end()) return error("EOF while parsing a value");
  // A leading zero stands alone: "01" yields 0 and leaves the "1" unread, which then fails as a
  // missing comma or as trailing characters.
  if (current() == '0') {
    advance();
  } else if (is_digit(current())) {
    while (!at_end() && is_digit(current())) advance();
  } else {
    advance();
    return error("invalid number");
  }
  if (!at_end() && current() == '.') {
    integral = false;
    advance();
    if (at_end() || !is_digit(current())) {
      if (!at_end()) advance();
      return error("invalid number");
    }
    while (!at_end() && is_digit(current())) advance();
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    integral = false;
    advance();
    if (!at_end() && (current() == '+' || current() == '-')) advance();
    if (at_end() || !is_digit(current())) {
      if (!at_end()) advance();
      return error("invalid number");
    }
    while (!at_end() && is_digit(current())) advance();
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  Number number;
  if (integral) {
    // Unsigned values reach 18446744073709551615. One more than that fails the conversion here and
    // falls through to the double below, as does a negative integer under -9223372036854775808.
    if (!negative) {
      auto [ptr, ec] = std::from_chars(first, last, number.unsigned_value);
      if (ec == std::errc() && ptr == last) return number;
    } else {
      auto [ptr, ec] = std::from_chars(first, last, number.negative_value);
      if (ec == std::errc() && ptr == last) {
        number.kind = Number::Kind::Negative;
        return number;
      }
    }
  }
  // Fractions, exponents and integers too large for 64 bits become doubles;
  // one too small for a double is a zero of its sign, as simdjson reads it.
  auto [ptr, ec] = std::from_chars(first, last, number.float_value);
  // from_chars reports the same error for too large and too small, so the text has to tell them
  // apart: "1e-400" becomes a zero, "1e400" is refused.
  if (ec == std::errc::result_out_of_range && below_one(std::string_view(first, last))) {
    number.float_value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || !std::isfinite(number.float_value)) {
    return error("number out of range");
  }
  number.kind = Number::Kind::Float;
  return number;
}

Result<std::string> TextReader::scan_string() {
  std::string out;
  if (auto r = scan_string_into(out); !r) return r.error();
  return out;
}

// Alternates between copying a run of plain bytes in one go and handling the single byte that
// ended it: the closing quote, a backslash or a control character. The text is appended as it is
// decoded, so on failure `out` holds a partial string.
Result<void> TextReader::scan_string_into(std::string& out) {
  // At the opening quote.
  advance();
  out.clear();
  while (true) {
    const std::size_t run_start = pos_;
    pos_ += plain_string_run(text_.substr(pos_));
    // Strings and keys are UTF-8 text, as simdjson (the stores' fast reader)
    // requires too. A run ends at ASCII bytes, so it never cuts a sequence.
    const std::string_view run = text_.substr(run_start, pos_ - run_start);
    if (const std::size_t valid = base::utf8::valid_prefix(run); valid != run.size()) {
      // Puts the offset just past the first bad byte, as advance() does for other errors, so the
      // column names that byte and not the end of the run.
      pos_ = run_start + valid + 1;
      return error("invalid unicode code point");
    }
    out.append(run);
    if (at_end()) return error("EOF while parsing a string");
    const char c = current();
    if (c == '"') {
      advance();
      return {};
    }
    if (c != '\\') {
      advance();
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    advance();
    if (at_end()) return error("EOF while parsing a string");
    const char escape = current();
    advance();
    switch (escape) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        // Reads exactly four hex digits, so the result is at most 0xFFFF. Characters above that
        // arrive as two escapes and are joined below.
        auto read_hex4 = [this]() -> Result<char32_t> {
          char32_t value = 0;
          for (int i = 0; i < 4; ++i) {
            if (at_end()) return error("EOF while parsing a string");
            const int digit = base::hex_value(current());
            advance();
            if (digit < 0) return error("invalid escape");
            value = value * 16 + static_cast<char32_t>(digit);
          }
          return value;
        };
        auto first = read_hex4();
        if (!first) return first.error();
        char32_t cp = *first;
        // A low surrogate with no high one before it stands for no character and has no valid
        // UTF-8 form.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return error("lone leading surrogate in hex escape");
          }
          advance();
          advance();
          auto second = read_hex4();
          if (!second) return second.error();
          if (*second < 0xDC00 || *second > 0xDFFF)
            return error("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        base::utf8::append(out, cp);
        break;
      }
      default:
        return error("invalid escape");
    }
  }
}

// Expects peek() to have returned Token::String: only the end of the text is checked here, and the
// current byte is taken as the opening quote.
Result<std::string> TextReader::read_string() {
  skip_white_space();
  if (at_end()) return error("EOF while parsing a value");
  return scan_string();
}

Result<void> TextReader::read_string_into(std::string& out) {
  skip_white_space();
  if (at_end()) return error("EOF while parsing a value");
  return scan_string_into(out);
}

// Counts the container before testing, so exactly MAX_DEPTH may be open at once. This also bounds
// the recursion of skip_value() and read_value(), which go one call deeper per container.
Result<void> TextReader::enter() {
  if (++depth_ > MAX_DEPTH) return error("recursion limit exceeded");
  first_item_.push_back('1');
  return {};
}

// The brace is stepped over without a check, so the caller must have seen Token::Object from
// peek(). The same holds for begin_array() and Token::Array.
Result<void> TextReader::begin_object() {
  skip_white_space();
  advance();  // '{'
  return enter();
}

Result<void> TextReader::begin_array() {
  skip_white_space();
  advance();  // '['
  return enter();
}

// Moves to the next item, or closes the container. True leaves the offset on the item's first
// byte; false means the closing bracket was consumed and the container's flag and depth were
// dropped. It needs an open container, since it reads the last flag.
Result<bool> TextReader::after_container_item(char close, const char* expected, const char* eof) {
  skip_white_space();
  if (at_end()) return error(eof);
  const bool first = first_item_.back() == '1';
  if (current() == close) {
    advance();
    first_item_.pop_back();
    --depth_;
    return false;
  }
  // A first item needs no comma, and one found there is not consumed: in "[,1]" this returns true
  // and the value's reader then fails on the comma.
  if (!first) {
    if (current() != ',') {
      advance();
      return error(expected);
    }
    advance();
    skip_white_space();
    if (at_end()) return error(eof);
    // The closing bracket is legal before a comma but not after one, so "[1,]" fails here while
    // "[]" and "[1]" closed above.
    if (current() == close) {
      advance();
      return error("trailing comma");
    }
  }
  first_item_.back() = '0';
  return true;
}

Result<bool> TextReader::next_key(std::string& key) {
  auto more = after_container_item('}', "expected `,` or `}`", "EOF while parsing an object");
  // Passes on both an error and the end of the object, so callers must test the result before the
  // flag inside it.
  if (!more || !*more) return more;
  if (current() != '"') {
    advance();
    return error("key must be a string");
  }
  if (auto text = scan_string_into(key); !text) return text.error();
  skip_white_space();
  if (at_end()) return error("EOF while parsing an object");
  if (current() != ':') {
    advance();
    return error("expected `:`");
  }
  // The colon is consumed, so the next call must read or skip the value. White space after it is
  // left to that call.
  advance();
  return true;
}

Result<bool> TextReader::next_element() {
  return after_container_item(']', "expected `,` or `]`", "EOF while parsing a list");
}

// Parses what it skips in full, so a malformed number, escape or nested container in an ignored
// member still fails the text.
Result<void> TextReader::skip_value() {
  switch (peek()) {
    case Token::Null:
      return read_null();
    case Token::Bool: {
      auto r = read_bool();
      if (!r) return r.error();
      return {};
    }
    case Token::Number: {
      auto r = read_number();
      if (!r) return r.error();
      return {};
    }
    case Token::String: {
      auto r = read_string();
      if (!r) return r.error();
      return {};
    }
    case Token::Array: {
      if (auto r = begin_array(); !r) return r;
      while (true) {
        auto more = next_element();
        if (!more) return more.error();
        if (!*more) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
    case Token::Object: {
      if (auto r = begin_object(); !r) return r;
      // One string serves all keys of this object, as each next_key() call overwrites it.
      std::string key;
      while (true) {
        auto more = next_key(key);
        if (!more) return more.error();
        if (!*more) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
    case Token::End:
      return error("EOF while parsing a value");
    case Token::Invalid:
      break;
  }
  advance();
  return error("expected value");
}

Result<Value> TextReader::read_value() {
  switch (peek()) {
    case Token::Null: {
      if (auto r = read_null(); !r) return r.error();
      return Value(nullptr);
    }
    case Token::Bool: {
      auto r = read_bool();
      if (!r) return r.error();
      return Value(*r);
    }
    case Token::Number: {
      auto r = read_number();
      if (!r) return r.error();
      // Keeps the kind that read_number() settled on, so 5 is stored as unsigned, -5 as signed and
      // 5.0 as a double.
      switch (r->kind) {
        case Number::Kind::Unsigned:
          return Value(r->unsigned_value);
        case Number::Kind::Negative:
          return Value(r->negative_value);
        case Number::Kind::Float:
          return Value(r->float_value);
      }
      return Value();
    }
    case Token::String: {
      auto r = read_string();
      if (!r) return r.error();
      return Value(std::move(*r));
    }
    case Token::Array: {
      if (auto r = begin_array(); !r) return r.error();
      Value array = Value::array();
      while (true) {
        auto more = next_element();
        if (!more) return more.error();
        if (!*more) return array;
        auto element = read_value();
        if (!element) return element.error();
        array.push_back(std::move(*element));
      }
    }
    case Token::Object: {
      if (auto r = begin_object(); !r) return r.error();
      Value object = Value::object();
      std::string key;
      while (true) {
        auto more = next_key(key);
        if (!more) return more.error();
        if (!*more) return object;
        auto member = read_value();
        if (!member) return member.error();
        object[key] = std::move(*member);  // A repeated key keeps its later value.
      }
    }
    case Token::End:
      return error("EOF while parsing a value");
    case Token::Invalid:
      break;
  }
  advance();
  return error("expected value");
}

// Call this after the outermost value. The readers stop at the end of their value, so "1 2" is
// only refused here.
Result<void> TextReader::finish() {
  skip_white_space();
  if (!at_end()) {
    advance();
    return error("trailing characters");
  }
  return {};
}

std::string TextReader::describe_number(const Number& number) const {
  if (!shows_values()) return number.kind == Number::Kind::Float ? "floating point" : "integer";
  switch (number.kind) {
    case Number::Kind::Unsigned:
      return fmt::format("integer `{}`", number.unsigned_value);
    case Number::Kind::Negative:
      return fmt::format("integer `{}`", number.negative_value);
    case Number::Kind::Float:
      break;
  }
  return fmt::format("floating point `{}`", format_float(number.float_value));
}

// A string or number must really be read to be quoted, so the offset is saved after peek() and put
// back at the end, leaving the value for the caller to read or skip. Containers are named without
// being entered.
std::string TextReader::describe_next() {
  const Token token = peek();
  const std::size_t pos = pos_;
  const int depth = depth_;
  std::string description;
  switch (token) {
    case Token::Null:
      description = "null";
      break;
    case Token::Bool:
      description = !shows_values()    ? "boolean"
                    : current() == 't' ? "boolean `true`"
                                       : "boolean `false`";
      break;
    case Token::String: {
      auto text = scan_string();
      // A string that fails to scan is described by its kind alone. Its error is dropped here and
      // comes up again when the caller reads the value.
      description = text && shows_values() ? fmt::format("string \"{}\"", *text) : "string";
      break;
    }
    case Token::Number: {
      auto number = read_number();
      description = number ? describe_number(*number) : "number";
      break;
    }
    case Token::Array:
      description = "sequence";
      break;
    case Token::Object:
      description = "map";
      break;
    case Token::End:
    case Token::Invalid:
      description = "value";
      break;
  }
  pos_ = pos;
  depth_ = depth;
  return description;
}

}  // namespace base::json
