#pragma once

// Streams JSON text in the stores' pretty form or in compact form. The caller
// opens and closes containers and writes keys before member values; the
// writer places commas, line breaks and indentation.

#include <cstdint>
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

}  // namespace base::json
