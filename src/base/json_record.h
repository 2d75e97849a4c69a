#pragma once

// The record layer: records with fixed fields read from and written to JSON by
// one set of rules.
//
// Reading: keys in any order; unknown keys skipped with their values; a key
// given twice fails with "duplicate field `{}`"; a missing required key with
// "missing field `{}`"; no conversion between JSON kinds ("invalid type: {},
// expected {}", "invalid value: {}, expected {}"); a record may also be given
// as an array of its values in declaration order ("invalid length {}, expected
// struct X with N elements" when values are missing, "invalid length {},
// expected fewer elements in array" when there are too many). Errors from text
// name the position.
//
// Writing: members in declaration order, absent optionals as null unless the
// field says to leave them out.
//
// A record describes itself with a static `json_fields()` returning a tuple of
// json::field(...) entries and a static `JSON_NAME` ("Server").

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace base::json {

// What a reader does when a field's key is not there.
enum class Missing {
  Required,  // "missing field" in objects, "invalid length" in arrays
  Absent,    // value-initialised in objects; still required in arrays
  Default,   // the field's default in objects and at the end of arrays
};

template <class Record, class V>
struct Field {
  std::string_view name;
  V Record::*member;
  Missing missing = Missing::Required;
  // The value a missing key takes under Missing::Default; null means V{}.
  V (*make_default)() = nullptr;
  // Leave an absent optional out instead of writing null.
  bool omit_when_absent = false;
};

template <class Record, class V>
constexpr Field<Record, V> field(std::string_view name, V Record::*member,
                                 Missing missing = Missing::Required,
                                 V (*make_default)() = nullptr) {
  return Field<Record, V>{name, member, missing, make_default, false};
}

template <class Record, class V>
constexpr Field<Record, V> field_omitted_when_absent(std::string_view name, V Record::*member) {
  return Field<Record, V>{name, member, Missing::Absent, nullptr, true};
}

// Enumerations written as words: specialise EnumWords<E> with a static
// `words` array of {E, "word"} pairs and a static `name` ("RoutingMode").
template <class E>
struct EnumWords;

template <class T>
concept JsonRecord = requires {
  T::json_fields();
  T::JSON_NAME;
};

template <class T>
concept JsonEnum = std::is_enum_v<T> && requires {
  EnumWords<T>::words;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---------------------------------------------------------------------------
// Reading

template <class T>
Result<void> read_into(TextReader& reader, T& out);

inline Error invalid_type(TextReader& reader, std::string_view expected) {
  const Token token = reader.peek();
  if (token == Token::End || token == Token::Invalid) return reader.skip_value().error();
  std::string found = reader.describe_next();
  (void)reader.skip_value();
  return reader.error(fmt::format("invalid type: {}, expected {}", found, expected));
}

template <class T>
std::string expected_text() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', 8 * sizeof(T));
  } else if constexpr (JsonRecord<T>) {
    return fmt::format("struct {}", T::JSON_NAME);
  } else if constexpr (JsonEnum<T>) {
    return fmt::format("enum {}", EnumWords<T>::name);
  } else if constexpr (IsVector<T>::value) {
    return "a sequence";
  } else {
    return "a value";
  }
}

template <class T>
requires std::is_integral_v<T> &&
    (!std::is_same_v<T, bool>)Result<void> read_integer(TextReader& reader, T& out) {
  if (reader.peek() != Token::Number) return invalid_type(reader, expected_text<T>());
  auto number = reader.read_number();
  if (!number) return number.error();
  auto invalid_value = [&] {
    return reader.error(fmt::format("invalid value: {}, expected {}",
                                    reader.describe_number(*number), expected_text<T>()));
  };
  switch (number->kind) {
    case Number::Kind::Unsigned:
      if (number->unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return invalid_value();
      }
      out = static_cast<T>(number->unsigned_value);
      return {};
    case Number::Kind::Negative:
      if constexpr (std::is_signed_v<T>) {
        if (number->negative_value >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          out = static_cast<T>(number->negative_value);
          return {};
        }
      }
      return invalid_value();
    case Number::Kind::Float:
      return reader.error(fmt::format("invalid type: {}, expected {}",
                                      reader.describe_number(*number), expected_text<T>()));
  }
  return {};
}

template <JsonEnum E>
Result<void> read_enum(TextReader& reader, E& out) {
  auto from_word = [&](const std::string& word) -> Result<void> {
    for (const auto& [value, text] : EnumWords<E>::words) {
      if (word == text) {
        out = value;
        return {};
      }
    }
    std::string expected;
    for (const auto& [value, text] : EnumWords<E>::words) {
      if (!expected.empty()) expected += ", ";
      expected += fmt::format("`{}`", text);
    }
    if (!reader.shows_values()) {
      return reader.error(fmt::format("unknown variant, expected one of {}", expected));
    }
    return reader.error(fmt::format("unknown variant `{}`, expected one of {}", word, expected));
  };
  const Token token = reader.peek();
  if (token == Token::String) {
    auto word = reader.read_string();
    if (!word) return word.error();
    return from_word(*word);
  }
  if (token == Token::Object) {
    // {"word": null}: the externally tagged form of a unit variant.
    if (auto r = reader.begin_object(); !r) return r;
    std::string word;
    auto more = reader.next_key(word);
    if (!more) return more.error();
    if (!*more) return reader.error("invalid value: empty map, expected a variant name");
    if (auto r = from_word(word); !r) return r;
    if (reader.peek() != Token::Null) return invalid_type(reader, "unit variant");
    if (auto r = reader.read_null(); !r) return r;
    more = reader.next_key(word);
    if (!more) return more.error();
    if (*more) return reader.error("invalid type: map, expected string");
    return {};
  }
  return invalid_type(reader, expected_text<E>());
}

// Reads the value of field I of R: one entry of the table that read_record
// dispatches a key's value through.
template <JsonRecord R, std::size_t I>
Result<void> read_field(TextReader& reader, R& out) {
  static constexpr auto FIELDS = R::json_fields();
  return read_into(reader, out.*(std::get<I>(FIELDS).member));
}

template <JsonRecord R, std::size_t... I>
constexpr auto field_readers(std::index_sequence<I...>) {
  return std::array<Result<void> (*)(TextReader&, R&), sizeof...(I)>{&read_field<R, I>...};
}

// Gives each field of `out` whose key an object did not hold (`seen`, in
// declaration order) its value for a missing key; the name of the first
// required one instead, if any (the fields after it are left as they are).
template <JsonRecord R>
std::optional<std::string_view> fill_missing(R& out, const bool* seen) {
  static constexpr auto FIELDS = R::json_fields();
  std::optional<std::string_view> missing;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... fields) {
        (
            [&] {
              const std::size_t index = i++;
              if (missing || seen[index]) return;
              using V = std::remove_reference_t<decltype(out.*(fields.member))>;
              if (fields.missing == Missing::Required) {
                missing = fields.name;
              } else if (fields.make_default != nullptr) {
                out.*(fields.member) = fields.make_default();
              } else {
                out.*(fields.member) = V{};
              }
            }(),
            ...);
      },
      FIELDS);
  return missing;
}

template <JsonRecord R>
Result<void> read_record(TextReader& reader, R& out) {
  static constexpr auto FIELDS = R::json_fields();
  constexpr std::size_t COUNT = std::tuple_size_v<std::decay_t<decltype(FIELDS)>>;
  const Token token = reader.peek();

  if (token == Token::Object) {
    static constexpr auto NAMES = std::apply(
        [](const auto&... fields) { return std::array<std::string_view, COUNT>{fields.name...}; },
        FIELDS);
    if (auto r = reader.begin_object(); !r) return r;
    bool seen[COUNT] = {};
    std::string key;
    // Files are written in declaration order, so the field after the last
    // one matched is tried first.
    std::size_t next = 0;
    while (true) {
      auto more = reader.next_key(key);
      if (!more) return more.error();
      if (!*more) break;
      std::size_t index = next;
      if (index >= COUNT || NAMES[index] != key) {
        index = 0;
        while (index < COUNT && NAMES[index] != key) ++index;
      }
      if (index == COUNT) {
        if (auto r = reader.skip_value(); !r) return r;
        continue;
      }
      next = index + 1;
      if (seen[index]) return reader.error(fmt::format("duplicate field `{}`", key));
      seen[index] = true;
      static constexpr auto READERS = field_readers<R>(std::make_index_sequence<COUNT>());
      if (auto r = READERS[index](reader, out); !r) return r;
    }
    if (auto missing = fill_missing(out, seen)) {
      return reader.error(fmt::format("missing field `{}`", *missing));
    }
    return {};
  }

  if (token == Token::Array) {
    if (auto r = reader.begin_array(); !r) return r;
    const auto expected =
        fmt::format("struct {} with {} element{}", R::JSON_NAME, COUNT, COUNT == 1 ? "" : "s");
    Result<void> outcome;
    bool ended = false;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... fields) {
          (
              [&] {
                const std::size_t index = i++;
                if (!outcome) return;
                using V = std::remove_reference_t<decltype(out.*(fields.member))>;
                if (!ended) {
                  auto more = reader.next_element();
                  if (!more) {
                    outcome = more.error();
                    return;
                  }
                  ended = !*more;
                }
                if (!ended) {
                  outcome = read_into(reader, out.*(fields.member));
                } else if (fields.missing == Missing::Default) {
                  out.*(fields.member) = fields.make_default ? fields.make_default() : V{};
                } else {
                  outcome =
                      reader.error(fmt::format("invalid length {}, expected {}", index, expected));
                }
              }(),
              ...);
        },
        FIELDS);
    if (!outcome || ended) return outcome;
    std::size_t length = COUNT;
    while (true) {
      auto more = reader.next_element();
      if (!more) return more.error();
      if (!*more) break;
      ++length;
      if (auto r = reader.skip_value(); !r) return r;
    }
    if (length > COUNT) {
      return reader.error(
          fmt::format("invalid length {}, expected fewer elements in array", length));
    }
    return {};
  }

  return invalid_type(reader, expected_text<R>());
}

template <class T>
Result<void> read_into(TextReader& reader, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (reader.peek() != Token::String) return invalid_type(reader, "a string");
    return reader.read_string_into(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (reader.peek() != Token::Bool) return invalid_type(reader, "a boolean");
    auto value = reader.read_bool();
    if (!value) return value.error();
    out = *value;
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(reader, out);
  } else if constexpr (IsOptional<T>::value) {
    if (reader.peek() == Token::Null) {
      out.reset();
      return reader.read_null();
    }
    // Read in place; an error leaves the record unusable anyway.
    return read_into(reader, out.emplace());
  } else if constexpr (IsVector<T>::value) {
    if (reader.peek() != Token::Array) return invalid_type(reader, "a sequence");
    if (auto r = reader.begin_array(); !r) return r;
    out.clear();
    const std::size_t start = reader.position();
    while (true) {
      auto more = reader.next_element();
      if (!more) return more.error();
      if (!*more) return {};
      // Read in place: records can be large, and a moved copy costs as much
      // as a read string.
      if (auto r = read_into(reader, out.emplace_back()); !r) return r;
      if constexpr (JsonRecord<typename T::value_type>) {
        // A store's own list (the document, or a member of its root) takes
        // most of the text: room for as many records as the first one's size
        // says are left saves growing a large list step by step.
        if (out.size() == 1 && reader.depth() <= 2) {
          const std::size_t used = reader.position() - start;
          const std::size_t expected = 1 + reader.remaining() / std::max<std::size_t>(used, 1);
          out.reserve(expected + expected / 16 + 1);  // And room for a few additions.
        }
      }
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    auto value = reader.read_value();
    if (!value) return value.error();
    out = std::move(*value);
    return {};
  } else if constexpr (JsonEnum<T>) {
    return read_enum(reader, out);
  } else {
    static_assert(JsonRecord<T>, "no JSON form for this type");
    return read_record(reader, out);
  }
}

// Reads one T from JSON text (a file's content): white space may surround it,
// anything else after it is an error. Errors name the position.
template <class T>
Result<T> from_text(std::string_view text, Values values = Values::Shown) {
  TextReader reader(text, /*with_positions=*/true, values);
  T out{};
  if (auto r = read_into(reader, out); !r) return r.error();
  if (auto r = reader.finish(); !r) return r.error();
  return out;
}

// Reads one T from a generic value (a command argument). The value tree holds
// each key once, in byte order; errors carry no position.
template <class T>
Result<T> from_value(const Value& value) {
  const std::string text = to_compact(value);
  TextReader reader(text, /*with_positions=*/false);
  T out{};
  if (auto r = read_into(reader, out); !r) return r.error();
  return out;
}

// ---------------------------------------------------------------------------
// Writing

template <class T>
void write_value(Writer& writer, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    writer.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    writer.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    writer.number(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    writer.number(static_cast<std::int64_t>(value));
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      write_value(writer, *value);
    } else {
      writer.null();
    }
  } else if constexpr (IsVector<T>::value) {
    writer.begin_array();
    for (const auto& element : value) write_value(writer, element);
    writer.end_array();
  } else if constexpr (std::is_same_v<T, Value>) {
    writer.value(value);
  } else if constexpr (JsonEnum<T>) {
    for (const auto& [item, text] : EnumWords<T>::words) {
      if (item == value) {
        writer.string(text);
        return;
      }
    }
    writer.null();
  } else {
    static_assert(JsonRecord<T>, "no JSON form for this type");
    static constexpr auto FIELDS = T::json_fields();
    writer.begin_object();
    std::apply(
        [&](const auto&... fields) {
          (
              [&] {
                const auto& member = value.*(fields.member);
                if constexpr (IsOptional<std::decay_t<decltype(member)>>::value) {
                  if (fields.omit_when_absent && !member) return;
                }
                writer.field_name(fields.name);
                write_value(writer, member);
              }(),
              ...);
        },
        FIELDS);
    writer.end_object();
  }
}

template <class T>
std::string to_pretty_text(const T& value) {
  Writer writer(Style::Pretty);
  write_value(writer, value);
  return writer.take();
}

// A run of text fixed at compile time: a record member's comma, line break,
// indentation and key, or the line break and bracket that close a container.
template <std::size_t N>
struct Piece {
  std::array<char, N> bytes{};
  std::size_t size = 0;

  constexpr Piece& operator+=(std::string_view text) {
    for (char c : text) bytes[size++] = c;
    return *this;
  }
  constexpr Piece& indent(std::size_t depth) {
    for (std::size_t i = 0; i < 2 * depth; ++i) bytes[size++] = ' ';
    return *this;
  }
  constexpr std::string_view view() const { return {bytes.data(), size}; }
};

// The pieces of T's pretty form inside `Depth` open containers: before each
// member ",\n", the indentation and "\"key\": " (the first member without the
// comma), and after the last the line break and indentation of the closing
// brace.
template <JsonRecord T, std::size_t Depth>
struct RecordPieces {
  static constexpr auto FIELDS = T::json_fields();
  static constexpr std::size_t COUNT = std::tuple_size_v<std::decay_t<decltype(FIELDS)>>;
  static constexpr std::size_t LONGEST_NAME = std::apply(
      [](const auto&... fields) {
        return std::max({std::size_t{0}, fields.name.size()...});
      },
      FIELDS);
  static constexpr std::size_t SIZE = 2 + 2 * (Depth + 1) + LONGEST_NAME + 4;
  static constexpr auto MEMBERS = std::apply(
      [](const auto&... fields) {
        return std::array<Piece<SIZE>, COUNT>{
            ((((Piece<SIZE>() += ",\n").indent(Depth + 1) += "\"") += fields.name) += "\": ")...};
      },
      FIELDS);
  static constexpr Piece<2 + 2 * Depth> CLOSE = (Piece<2 + 2 * Depth>() += "\n").indent(Depth) +=
      "}";
};

template <std::size_t Depth>
struct ListPieces {
  static constexpr Piece<2 + 2 * (Depth + 1)> ITEM =
      (Piece<2 + 2 * (Depth + 1)>() += ",\n").indent(Depth + 1);
  static constexpr Piece<2 + 2 * Depth> CLOSE = (Piece<2 + 2 * Depth>() += "\n").indent(Depth) +=
      "]";
};

// The text write_value gives through a pretty Writer, written at `out` inside
// `Depth` open containers: no per-item state, the fixed runs made at compile
// time, and strings copied without a UTF-8 check, which the caller makes on
// the whole text. Store files of megabytes are written this way.
template <std::size_t Depth = 0, class T>
void put_pretty(TextCursor& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    out.quoted(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.room(5);
    out.put(value ? std::string_view("true") : std::string_view("false"));
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::size_t DIGITS = 24;
    out.room(DIGITS);
    const auto [end, ec] = std::to_chars(out.tail(), out.tail() + DIGITS, value);
    out.wrote(static_cast<std::size_t>(end - out.tail()));
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      put_pretty<Depth>(out, *value);
    } else {
      out.room(4);
      out.put("null");
    }
  } else if constexpr (IsVector<T>::value) {
    out.room(2);
    if (value.empty()) {
      out.put("[]");
      return;
    }
    out.put('[');
    using Pieces = ListPieces<Depth>;
    constexpr std::string_view ITEM = Pieces::ITEM.view();
    bool first = true;
    for (const auto& element : value) {
      out.room(ITEM.size());
      out.put(first ? ITEM.substr(1) : ITEM);
      first = false;
      put_pretty<Depth + 1>(out, element);
    }
    out.room(Pieces::CLOSE.size);
    out.put(Pieces::CLOSE.view());
  } else if constexpr (std::is_same_v<T, Value>) {
    base::json::put_pretty(out, value, Depth);
  } else if constexpr (JsonEnum<T>) {
    for (const auto& [item, text] : EnumWords<T>::words) {
      if (item == value) {
        out.quoted(text);
        return;
      }
    }
    out.room(4);
    out.put("null");
  } else {
    static_assert(JsonRecord<T>, "no JSON form for this type");
    using Pieces = RecordPieces<T, Depth>;
    out.room(1);
    out.put('{');
    bool first = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            constexpr auto& FIELD = std::get<I>(Pieces::FIELDS);
            const auto& member = value.*(FIELD.member);
            if constexpr (IsOptional<std::decay_t<decltype(member)>>::value) {
              if (FIELD.omit_when_absent && !member) return;
            }
            constexpr std::string_view PIECE = Pieces::MEMBERS[I].view();
            out.room(PIECE.size());
            out.put(first ? PIECE.substr(1) : PIECE);
            first = false;
            put_pretty<Depth + 1>(out, member);
          }(),
          ...);
    }
    (std::make_index_sequence<Pieces::COUNT>());
    if (first) {
      out.room(1);
      out.put('}');
    } else {
      out.room(Pieces::CLOSE.size);
      out.put(Pieces::CLOSE.view());
    }
  }
}

// The pretty text, or the writer's description of a string or key that is not
// valid UTF-8 (text holding it could not be read back). `size_hint`: about how
// long the text will be (a store's file as it was before the change);
// `buffer`: room to write into, whose content is dropped. A buffer with room
// for all but a sixteenth of the hint is used as it is (its pages are in
// memory already), a smaller one replaced by a string of that room.
template <class T>
Result<std::string> to_valid_pretty_text(const T& value, std::size_t size_hint = 0,
                                         std::string buffer = {}) {
  if (buffer.capacity() < size_hint - size_hint / 16) {
    buffer = std::string();
    buffer.reserve(size_hint);
  }
  TextCursor cursor = TextCursor::over(buffer);
  put_pretty(cursor, value);
  cursor.finish();
  if (is_utf8(buffer)) return buffer;
  // Only text that cannot be stored pays for the writer, which names the
  // first string at fault and the key it stood under.
  Writer writer(Style::Pretty);
  write_value(writer, value);
  if (writer.error()) return Error{*writer.error()};
  return writer.take();
}

template <class T>
std::string to_compact_text(const T& value) {
  Writer writer(Style::Compact);
  write_value(writer, value);
  return writer.take();
}

// The record as a generic value (keys then sorted by name).
template <class T>
Value to_value(const T& value) {
  auto parsed = parse(to_compact_text(value));
  return parsed ? std::move(*parsed) : Value();
}

}  // namespace base::json
