#pragma once

// Streams JSON text in the stores' pretty form or in compact form. The caller
// opens and closes containers and writes keys before member values; the
// writer places commas, line breaks and indentation.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace base::json {

enum class Style { Pretty, Compact };

class Writer {
 public:
  explicit Writer(Style style) : style_(style) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);

  void null() { scalar("null"); }
  void boolean(bool value) { scalar(value ? "true" : "false"); }
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void number(double value);
  void string(std::string_view text);
  void value(const Value& value);

  std::string take() { return std::move(out_); }
  const std::string& text() const { return out_; }

 private:
  void open(char bracket);
  void close(char bracket);
  void before_item();
  void scalar(std::string_view text);
  void indent();

  Style style_;
  std::string out_;
  std::string has_items_;  // Per open container: '1' once it has an item.
  bool after_key_ = false;
};

// Appends `text` as a JSON string literal.
void append_quoted(std::string& out, std::string_view text);

}  // namespace base::json
