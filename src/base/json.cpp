/*
 * Reads JSON text into a Value through TextReader and writes it back by two routes. Writer appends
 * to its own string and tracks the open containers in has_items_; its value method recurses over a
 * Value, and to_pretty and to_compact take the finished text. TextCursor writes into a string
 * grown beforehand, so room has to come before the matching put. The two meet in append_quoted,
 * which Writer calls for keys and strings, and in put_pretty, which indents to_pretty's text more
 * deeply.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <simdjson.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/utf8.h"

namespace base::json {

Result<Value> parse(std::string_view text) {
  TextReader reader(text);
  auto value = reader.read_value();
  if (!value) return value.error();
  if (auto end = reader.finish(); !end) return end.error();
  return value;
}

std::string to_pretty(const Value& value) {
  Writer writer(Style::Pretty);
  writer.value(value);
  return writer.take();
}

std::string to_compact(const Value& value) {
  Writer writer(Style::Compact);
  writer.value(value);
  return writer.take();
}

std::size_t plain_string_run(std::string_view text) {
  // Eight bytes at a time: a byte is found when it is below 0x20 or equal to
  // '"' or '\\' (the classic "has a zero byte" test on shifted words).
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
  const char* data = text.data();
  std::size_t i = 0;
  while (i + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    const std::uint64_t quote = word ^ (ONES * '"');
    const std::uint64_t backslash = word ^ (ONES * '\\');
    // A byte below the limit borrows into its high bit, and the masks drop bytes whose high bit
    // was already set, so non-ASCII text passes. A borrow may also mark the byte above a real hit,
    // but never a word without one.
    const std::uint64_t found = ((word - ONES * 0x20) & ~word) | ((quote - ONES) & ~quote) |
                                ((backslash - ONES) & ~backslash);
    if (found & HIGHS) break;
    i += 8;
  }
  // Handles the last bytes, fewer than eight, and finds the exact position in a word that had a
  // hit, since the test above tells only that there is one.
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

namespace {

// Line break and indentation of up to this many containers in one copy.
constexpr std::size_t INDENT_DEPTHS = 16;
constexpr std::string_view LINE_BREAKS =
    "\n                                ";  // 1 + 2 * INDENT_DEPTHS

}  // namespace

// Counts from size_, not from the string's present length, so space not yet written to is part of
// the new room.
void TextCursor::grow(std::size_t bytes) { text_.resize(size_ + std::max(bytes, step_)); }

void append_quoted(std::string& out, std::string_view text) {
  TextCursor cursor(out, 0);
  cursor.quoted(text);
  cursor.finish();
}

void TextCursor::line_break(std::size_t depth) {
  room(1 + 2 * depth);
  // Depth 16 needs 33 characters, the whole of LINE_BREAKS; from 17 on the spaces are filled in by
  // memset.
  if (depth <= INDENT_DEPTHS) {
    put(LINE_BREAKS.substr(0, 1 + 2 * depth));
  } else {
    put('\n');
    std::memset(tail(), ' ', 2 * depth);
    wrote(2 * depth);
  }
}

void TextCursor::quoted(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  // The worst case is reserved once, so the puts below need no further room: three bytes of text
  // reserve 20.
  room(2 + 6 * text.size());  // "\u00XX" is the longest escape.
  put('"');
  // Start of the text not yet copied. It stays 0 although the scan skips the plain prefix, so the
  // first put copies that prefix too.
  std::size_t run = 0;
  for (std::size_t i = plain_string_run(text); i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    put(text.substr(run, i - run));
    run = i + 1;
    put('\\');
    switch (c) {
      case '"':
      case '\\':
        put(static_cast<char>(c));
        break;
      case '\b':
        put('b');
        break;
      case '\t':
        put('t');
        break;
      case '\n':
        put('n');
        break;
      case '\f':
        put('f');
        break;
      case '\r':
        put('r');
        break;
      default:
        put("u00");
        put(HEX[c >> 4]);
        put(HEX[c & 15]);
    }
  }
  put(text.substr(run));
  put('"');
}

void put_pretty(TextCursor& out, const Value& value, std::size_t depth) {
  const std::string text = to_pretty(value);
  // Every line break of the text is the writer's own (strings hold theirs
  // escaped), so each gets the deeper indentation.
  std::size_t run = 0;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', run)) {
    // Covers this piece alone; line_break reserves its own space. The first line gets no
    // indentation, as it continues what already stands in out.
    out.room(at - run);
    out.put(std::string_view(text).substr(run, at - run));
    out.line_break(depth);
    run = at + 1;
  }
  out.room(text.size() - run);
  out.put(std::string_view(text).substr(run));
}

bool is_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

void Writer::indent() {
  out_.push_back('\n');
  out_.append(2 * has_items_.size(), ' ');
}

// Has to run before a key or value is written. After a key it only clears the flag, because the
// comma and line break came before the key; outside a container it writes nothing.
void Writer::before_item() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back() == '1') out_.push_back(',');
  has_items_.back() = '1';
  if (style_ == Style::Pretty) indent();
}

void Writer::open(char bracket) {
  before_item();
  out_.push_back(bracket);
  // One character for each open container, '0' until its first item and '1' after. Pushed after
  // before_item, so that the comma goes by the outer container.
  has_items_.push_back('0');
}

void Writer::close(char bracket) {
  const bool had_items = has_items_.back() == '1';
  // Popped before indent, so the closing bracket lines up with the outer level. A container
  // without items skips the line break and stays "{}" or "[]".
  has_items_.pop_back();
  if (had_items && style_ == Style::Pretty) indent();
  out_.push_back(bracket);
}

void Writer::check_utf8(std::string_view text, bool is_key) {
  // Only the first fault is kept. The callers still write their text after one.
  if (error_) return;
  auto fault = utf8::find_error(text);
  if (!fault) return;
  if (is_key) {
    error_ = *fault + " in a key";
  } else if (last_key_.empty()) {
    error_ = *fault + " in a string";
  } else {
    // A string in an array is named by the last key written before it, as elements have no key.
    error_ = fmt::format("{} in the string under `{}`", *fault, utf8::to_lossy(last_key_));
  }
}

void Writer::key(std::string_view name) {
  check_utf8(name, /*is_key=*/true);
  last_key_.assign(name);
  before_item();
  append_quoted(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

// Writes the name with neither a UTF-8 check nor escaping, so it must be text that needs none;
// other names go through key.
void Writer::field_name(std::string_view name) {
  last_key_.assign(name);
  before_item();
  out_.push_back('"');
  out_.append(name);
  out_ += style_ == Style::Pretty ? "\": " : "\":";
  after_key_ = true;
}

void Writer::scalar(std::string_view text) {
  before_item();
  out_.append(text);
}

void Writer::number(std::uint64_t value) {
  // The longest 64-bit value takes 20 characters, so the conversion cannot run out of space and ec
  // is left unread.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  scalar(std::string_view(buffer, end - buffer));
}

void Writer::number(std::int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  scalar(std::string_view(buffer, end - buffer));
}

void Writer::number(double value) { scalar(format_float(value)); }

void Writer::string(std::string_view text) {
  check_utf8(text, /*is_key=*/false);
  before_item();
  append_quoted(out_, text);
}

void Writer::value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      null();
      break;
    case Value::value_t::boolean:
      boolean(value.get<bool>());
      break;
    case Value::value_t::number_unsigned:
      number(value.get<std::uint64_t>());
      break;
    case Value::value_t::number_integer:
      number(value.get<std::int64_t>());
      break;
    case Value::value_t::number_float:
      number(value.get<double>());
      break;
    case Value::value_t::string:
      string(value.get_ref<const std::string&>());
      break;
    // Binary data has no JSON form and is written as null, like a discarded value.
    case Value::value_t::binary:
      null();
      break;
    case Value::value_t::array:
      begin_array();
      for (const Value& element : value) this->value(element);
      end_array();
      break;
    case Value::value_t::object:
      begin_object();
      for (const auto& [name, member] : value.items()) {
        key(name);
        this->value(member);
      }
      end_object();
      break;
  }
}

}  // namespace base::json
