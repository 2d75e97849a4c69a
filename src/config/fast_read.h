#pragma once

// A store's records read from a simdjson element: the value json::from_text
// gives for the same text (read over a value given, whose every member is
// set), or false whenever the two could differ or the
// usual reader would fail (a key given twice, a missing required key, a value
// of another kind or out of range, a record in the array form, a generic
// value). The caller then reads the text the usual way, which names the
// fault. Include only where a store is read: the header is large.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json_fast.h"
#include "base/json_record.h"

namespace config::fast_read {

namespace dom = simdjson::dom;

template <class T>
bool read(dom::element element, T& out);

template <class T>
bool read_integer(dom::element element, T& out) {
  // A number with a fraction or an exponent fails here, as it does for the
  // usual reader; so does a negative one for an unsigned field.
  if constexpr (std::is_unsigned_v<T>) {
    std::uint64_t number = 0;
    if (element.get_uint64().get(number) != simdjson::SUCCESS) return false;
    if (number > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(number);
  } else {
    std::int64_t number = 0;
    if (element.get_int64().get(number) != simdjson::SUCCESS) return false;
    if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) {
      return false;
    }
    out = static_cast<T>(number);
  }
  return true;
}

// Reads field I of R: one entry of the table read_record dispatches through.
template <base::json::JsonRecord R, std::size_t I>
bool read_field(dom::element element, R& out) {
  static constexpr auto FIELDS = R::json_fields();
  return read(element, out.*(std::get<I>(FIELDS).member));
}

template <base::json::JsonRecord R, std::size_t... I>
constexpr auto field_readers(std::index_sequence<I...>) {
  return std::array<bool (*)(dom::element, R&), sizeof...(I)>{&read_field<R, I>...};
}

template <base::json::JsonRecord R>
bool read_record(dom::element element, R& out) {
  static constexpr auto FIELDS = R::json_fields();
  constexpr std::size_t COUNT = std::tuple_size_v<std::decay_t<decltype(FIELDS)>>;
  static constexpr auto NAMES = std::apply(
      [](const auto&... fields) { return std::array<std::string_view, COUNT>{fields.name...}; },
      FIELDS);
  dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) return false;
  bool seen[COUNT] = {};
  // Files are written in declaration order, so the field after the last one
  // matched is tried first.
  std::size_t next = 0;
  for (const dom::key_value_pair member : object) {
    std::size_t index = next;
    if (index >= COUNT || NAMES[index] != member.key) {
      index = 0;
      while (index < COUNT && NAMES[index] != member.key) ++index;
    }
    if (index == COUNT) continue;  // Unknown keys are skipped.
    if (seen[index]) return false;
    seen[index] = true;
    next = index + 1;
    static constexpr auto READERS = field_readers<R>(std::make_index_sequence<COUNT>());
    if (!READERS[index](member.value, out)) return false;
  }
  return !base::json::fill_missing(out, seen);
}

template <class T>
bool read(dom::element element, T& out) {
  using base::json::IsOptional;
  using base::json::IsVector;
  if constexpr (std::is_same_v<T, std::string>) {
    std::string_view text;
    if (element.get_string().get(text) != simdjson::SUCCESS) return false;
    out.assign(text);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    return element.get_bool().get(out) == simdjson::SUCCESS;
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(element, out);
  } else if constexpr (IsOptional<T>::value) {
    if (element.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return read(element, *out);
  } else if constexpr (IsVector<T>::value) {
    dom::array array;
    if (element.get_array().get(array) != simdjson::SUCCESS) return false;
    const std::size_t count = array.size();
    if constexpr (base::json::JsonRecord<typename T::value_type>) {
      // Room for a few additions too, as the usual reader leaves.
      if (out.capacity() < count + 1) out.reserve(count + count / 16 + 1);
    }
    out.resize(count);
    std::size_t index = 0;
    for (const dom::element item : array) {
      if (!read(item, out[index++])) return false;
    }
    return true;
  } else if constexpr (base::json::JsonEnum<T>) {
    std::string_view word;
    if (element.get_string().get(word) != simdjson::SUCCESS) return false;
    for (const auto& [value, text] : base::json::EnumWords<T>::words) {
      if (word == text) {
        out = value;
        return true;
      }
    }
    return false;
  } else if constexpr (base::json::JsonRecord<T>) {
    return read_record(element, out);
  } else {
    return false;  // Generic values are left to the usual reader.
  }
}

// Reads the T that `text` holds into `out`, whose strings and lists are
// reused (every member is set); false when the usual reader must read it
// (simdjson refuses it, it could read differently, or read above says no),
// with `out` then of no use. A text read here is valid UTF-8: simdjson checks
// all of it.
template <class T>
bool read_text(std::string_view text, T& out) {
  dom::parser parser;
  auto root = base::json::fast::parse(parser, text);
  return root && read(*root, out);
}

// The same into a new T, or nothing.
template <class T>
std::optional<T> from_text(std::string_view text) {
  std::optional<T> out(std::in_place);
  if (!read_text(text, *out)) return std::nullopt;
  return out;
}

}  // namespace config::fast_read
