#pragma once

// Helpers shared by the readers of the subscription formats (formats*.cpp).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/json_reader.h"
#include "subscription/formats.h"

namespace subscription::formats::detail {

using base::json::Value;

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Decimal digits only (no sign, no white space), at most `max`.
inline std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// --- JSON readers shared by vmess, SIP008 and sing-box ---

inline const Value* member(const Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

inline const Value* path(const Value& value, std::initializer_list<std::string_view> keys) {
  const Value* at = &value;
  for (std::string_view key : keys) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

inline std::optional<std::string> text_at(const Value& value,
                                          std::initializer_list<std::string_view> keys) {
  const Value* at = path(value, keys);
  if (at == nullptr || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// A non-negative JSON integer no larger than `max`; anything else (a fraction,
// a negative number, a number out of range, another kind) is nothing. Out of
// range is refused rather than narrowed, so 70000 never becomes port 4464.
inline std::optional<std::uint64_t> unsigned_at(const Value& value, std::string_view key,
                                                std::uint64_t max) {
  const Value* at = member(value, key);
  if (at == nullptr || !at->is_number_unsigned()) return std::nullopt;
  auto number = at->get<std::uint64_t>();
  if (number > max) return std::nullopt;
  return number;
}

constexpr std::uint64_t PORT_MAX = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t ALTER_ID_MAX = std::numeric_limits<std::uint32_t>::max();

inline std::uint16_t port_at(const Value& value, std::string_view key) {
  return static_cast<std::uint16_t>(unsigned_at(value, key, PORT_MAX).value_or(0));
}

// --- Pull readers over base::json::TextReader, for documents read without
// the value tree. A value of another kind than the one asked for is skipped
// and counts as missing, as a lookup in the tree would find nothing. ---

using base::json::TextReader;
using base::json::Token;

// The value as text when it is a JSON string, else nothing (and skipped).
inline Result<std::optional<std::string>> read_text(TextReader& reader) {
  if (reader.peek() == Token::String) {
    auto text = reader.read_string();
    if (!text) return text.error();
    return std::optional<std::string>(std::move(*text));
  }
  if (auto skipped = reader.skip_value(); !skipped) return skipped.error();
  return std::optional<std::string>();
}

// A non-negative integer no larger than `max`, else nothing.
inline Result<std::optional<std::uint64_t>> read_unsigned(TextReader& reader, std::uint64_t max) {
  if (reader.peek() == Token::Number) {
    auto number = reader.read_number();
    if (!number) return number.error();
    if (number->kind == base::json::Number::Kind::Unsigned && number->unsigned_value <= max) {
      return std::optional<std::uint64_t>(number->unsigned_value);
    }
    return std::optional<std::uint64_t>();
  }
  if (auto skipped = reader.skip_value(); !skipped) return skipped.error();
  return std::optional<std::uint64_t>();
}

inline Result<std::optional<bool>> read_boolean(TextReader& reader) {
  if (reader.peek() == Token::Bool) {
    auto value = reader.read_bool();
    if (!value) return value.error();
    return std::optional<bool>(*value);
  }
  if (auto skipped = reader.skip_value(); !skipped) return skipped.error();
  return std::optional<bool>();
}

// Calls `member(key)` for each member of an object, which must read or skip
// the value. A value that is not an object is skipped and `reset()` called,
// as a lookup inside it would find nothing.
template <class Member, class Reset>
Result<void> read_object(TextReader& reader, Member&& member, Reset&& reset) {
  reset();
  if (reader.peek() != Token::Object) return reader.skip_value();
  if (auto begun = reader.begin_object(); !begun) return begun;
  std::string key;
  while (true) {
    auto more = reader.next_key(key);
    if (!more) return more.error();
    if (!*more) return {};
    if (auto read = member(key); !read) return read;
  }
}

// The member of `object` that `key` names in a table of names and members,
// or null.
template <class Object, class Member, std::size_t N>
Member* named_member(Object& object, std::string_view key,
                     const std::pair<std::string_view, Member Object::*> (&names)[N]) {
  for (const auto& [name, member] : names) {
    if (key == name) return &(object.*member);
  }
  return nullptr;
}

// Reads a value with `reader_call` into `target`, returning its error.
#define TESSAL_READ_INTO(target, reader_call) \
  do {                                        \
    auto value_ = (reader_call);              \
    if (!value_) return value_.error();       \
    (target) = std::move(*value_);            \
  } while (false)

// --- Links read into a record the caller gives, so that a list's records are
// built in their place: the parse_*_url functions without the record's moves.
// A read writes the fields its link sets and never reads one it has not
// written, so a fresh record comes out as parse_*_url's answer. A hysteria2
// link may start "hy2://". ---

Result<void> read_ss_link(std::string_view link, ParsedServer& server);
Result<void> read_vmess_link(std::string_view link, ParsedServer& server);
Result<void> read_vless_link(std::string_view link, ParsedServer& server);
Result<void> read_trojan_link(std::string_view link, ParsedServer& server);
Result<void> read_tuic_link(std::string_view link, ParsedServer& server);
Result<void> read_hysteria2_link(std::string_view link, ParsedServer& server);

// Room reserved up front for a document's servers: a little above the
// subscription cap, so that a normal feed never regrows its list.
constexpr std::size_t RESERVE_LIMIT = 1024;

// Whether `kept` takes one more server, at `address` and named `name`, into a
// list that holds `size`: not when its rule refuses the address (counted and,
// the first time, noted), nor when the list is full (counted as dropped). The
// rule comes first, so that a refused server past the cap is counted as
// refused.
inline bool takes(KeptServers& kept, std::size_t size, std::string_view address,
                  std::string_view name) {
  if (kept.refuse != nullptr) {
    if (std::optional<Error> refusal = kept.refuse(address)) {
      if (kept.refused.count++ == 0) {
        kept.refused.first_name = std::string(name);
        kept.refused.first_reason = std::move(refusal->message);
      }
      return false;
    }
  }
  if (size < kept.keep) return true;
  ++kept.dropped;
  return false;
}

}  // namespace subscription::formats::detail
