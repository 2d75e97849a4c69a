#include "base/json.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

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
    const std::uint64_t found = ((word - ONES * 0x20) & ~word) | ((quote - ONES) & ~quote) |
                                ((backslash - ONES) & ~backslash);
    if (found & HIGHS) break;
    i += 8;
  }
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = plain_string_run(text); i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 15]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void Writer::indent() {
  out_.push_back('\n');
  out_.append(2 * has_items_.size(), ' ');
}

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
  has_items_.push_back('0');
}

void Writer::close(char bracket) {
  const bool had_items = has_items_.back() == '1';
  has_items_.pop_back();
  if (had_items && style_ == Style::Pretty) indent();
  out_.push_back(bracket);
}

void Writer::check_utf8(std::string_view text, bool is_key) {
  if (error_) return;
  auto fault = utf8::find_error(text);
  if (!fault) return;
  if (is_key) {
    error_ = *fault + " in a key";
  } else if (last_key_.empty()) {
    error_ = *fault + " in a string";
  } else {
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
