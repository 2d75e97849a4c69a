#pragma once

// Helpers shared by the readers of the subscription formats (formats*.cpp).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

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

// Room reserved up front for a document's servers: a little above the
// subscription cap, so that a normal feed never regrows its list.
constexpr std::size_t RESERVE_LIMIT = 1024;

}  // namespace subscription::formats::detail
