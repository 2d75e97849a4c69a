#pragma once

// Streams JSON text in the stores' pretty form or in compact form. The caller
// opens and closes containers and writes keys before member values; the
// writer places commas, line breaks and indentation.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace base::json {

enum class Style { Pretty, Compact };

class Writer {
 public:
  explicit Writer(Style style) : style_(style) {}

  // Room for `bytes` of text up front, when the caller knows about how much
  // it will write: growing a text of megabytes step by step copies it over
  // and over.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);
  // A key known to be ASCII that needs no escaping: a record's field name.
  void field_name(std::string_view name);

  void null() { scalar("null"); }
  void boolean(bool value) { scalar(value ? "true" : "false"); }
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void number(double value);
  void string(std::string_view text);
  void value(const Value& value);

  std::string take() { return std::move(out_); }
  const std::string& text() const { return out_; }

  // The first string or key that was not valid UTF-8, described by the key it
  // stood under and where its fault lies (never by its content). Such text is
  // written as it came, so a caller that stores the text must refuse it.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void open(char bracket);
  void close(char bracket);
  void before_item();
  void scalar(std::string_view text);
  void indent();

  void check_utf8(std::string_view text, bool is_key);

  Style style_;
  std::string out_;
  std::optional<std::string> error_;
  std::string last_key_;   // Copied: a caller may pass a temporary.
  std::string has_items_;  // Per open container: '1' once it has an item.
  bool after_key_ = false;
};

// Appends `text` as a JSON string literal.
void append_quoted(std::string& out, std::string_view text);

// Text appended to a string at a cursor, for printers of megabytes: each
// piece makes room for itself first, then is copied in without a check of
// its own. The string holds what was written once finish() is called.
class TextCursor {
 public:
  // The string's room grows by at least `step` bytes at a time (the new room
  // is zero-filled first, best while in cache).
  explicit TextCursor(std::string& text, std::size_t step = 64 * 1024)
      : TextCursor(text, text.size(), step) {}

  // Writes over `text` from its start, its content dropped: all of its
  // allocated room is used before it grows (and only the room beyond its old
  // content is zero-filled).
  static TextCursor over(std::string& text) {
    text.resize(text.capacity());
    return TextCursor(text, 0, 64 * 1024);
  }

  // Room for `bytes` more.
  void room(std::size_t bytes) {
    if (bytes > text_.size() - size_) grow(bytes);
  }
  void put(char c) { text_[size_++] = c; }
  void put(std::string_view piece) {
    std::memcpy(text_.data() + size_, piece.data(), piece.size());
    size_ += piece.size();
  }
  // Where the next byte goes, and the count written there directly.
  char* tail() { return text_.data() + size_; }
  void wrote(std::size_t bytes) { size_ += bytes; }

  // A line break and the indentation of `depth` open containers (room made).
  void line_break(std::size_t depth);
  // `text` as a JSON string literal (room made).
  void quoted(std::string_view text);

  void finish() { text_.resize(size_); }

 private:
  TextCursor(std::string& text, std::size_t at, std::size_t step)
      : text_(text), size_(at), step_(step) {}
  void grow(std::size_t bytes);

  std::string& text_;
  std::size_t size_;  // Written so far; the string's size is the room.
  std::size_t step_;
};

// Writes `value` in the pretty form, as a Writer that has `depth` containers
// open around it writes it.
void put_pretty(TextCursor& out, const Value& value, std::size_t depth);

// Whether all of `text` is valid UTF-8 (utf8::is_valid's answer), checked many
// bytes at a time. A pretty or compact text is valid exactly when each of its
// keys and strings is, as the quotes and escapes around them are ASCII.
bool is_utf8(std::string_view text);

}  // namespace base::json
