#pragma once

// A pull parser over JSON text that knows where it is: every error names the
// line and column where reading stopped (unless positions are switched off for
// text that did not come from a file). Nesting deeper than json::MAX_DEPTH is
// refused. Used by the record layer (json_record.h) and by json::parse.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace base::json {

enum class Token { Null, Bool, Number, String, Array, Object, End, Invalid };

struct Number {
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
};

// Shortest round-trip text of a double, with ".0" added to integral values.
std::string format_float(double value);

// Whether error messages may show the values they are about. Text whose values
// are secrets (stored passwords, access tokens) is read with Values::Hidden:
// "invalid type: integer, expected a string" instead of quoting the number.
enum class Values { Shown, Hidden };

class TextReader {
 public:
  TextReader(std::string_view text, bool with_positions = true, Values values = Values::Shown)
      : text_(text), with_positions_(with_positions), values_(values) {}

  bool shows_values() const { return values_ == Values::Shown; }

  // The kind of the next value, after skipping white space. Invalid when the
  // next character starts no value; End at the end of the text.
  Token peek();

  Result<void> read_null();
  Result<bool> read_bool();
  Result<Number> read_number();
  Result<std::string> read_string();
  // The same into `out`, whose room is reused.
  Result<void> read_string_into(std::string& out);

  // Objects: begin_object(), then next_key() until it yields false; after each
  // key, read or skip the member's value.
  Result<void> begin_object();
  Result<bool> next_key(std::string& key);

  // Arrays: begin_array(), then next_element() until it yields false; after each
  // true, read or skip the element.
  Result<void> begin_array();
  Result<bool> next_element();

  Result<void> skip_value();
  Result<Value> read_value();

  // Fails with "trailing characters" unless only white space is left.
  Result<void> finish();

  // Bytes read so far and left to read; how many containers are open.
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return text_.size() - pos_; }
  int depth() const { return depth_; }

  // An error carrying the current position ("... at line 3 column 7").
  Error error(std::string message) const;

  // How a value of the next token looks in an "invalid type" message:
  // `string "x"`, `integer `5``, `floating point `1.5``, `boolean `true``,
  // `null`, `map`, `sequence`; with hidden values only the kind ("string").
  // Reads nothing.
  std::string describe_next();
  // The same for a number already read.
  std::string describe_number(const Number& number) const;

 private:
  void skip_white_space();
  bool at_end() const { return pos_ >= text_.size(); }
  char current() const { return text_[pos_]; }
  void advance() { ++pos_; }
  Result<void> read_literal(std::string_view word);
  Result<void> enter();
  Result<bool> after_container_item(char close, const char* expected, const char* eof);
  Result<std::string> scan_string();
  Result<void> scan_string_into(std::string& out);

  std::string_view text_;
  bool with_positions_;
  Values values_;
  // Line and column are worked out from the position when an error needs them.
  std::size_t pos_ = 0;
  int depth_ = 0;
  // Per open container: whether the next item is its first.
  std::string first_item_;
};

}  // namespace base::json
