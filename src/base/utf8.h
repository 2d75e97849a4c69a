#pragma once

// UTF-8 checks and repair. Error texts: "invalid utf-8 sequence of {n} bytes
// from index {i}" and "incomplete utf-8 byte sequence from index {i}".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base::utf8 {

// The validator's description of the first fault, or nothing when `bytes` is
// valid UTF-8 (overlong forms, surrogates and values above U+10FFFF are faults).
std::optional<std::string> find_error(std::string_view bytes);

inline bool is_valid(std::string_view bytes) { return !find_error(bytes).has_value(); }

// The length of the valid start of `bytes`: all of it for valid text.
std::size_t valid_prefix(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD (the
// Unicode "substitution of maximal subparts"). Valid input comes back unchanged.
std::string to_lossy(std::string_view bytes);

// The same for text the caller gives up: valid text comes back without a copy.
std::string to_lossy_owned(std::string bytes);

// Appends the UTF-8 form of a code point.
void append(std::string& out, char32_t code_point);

// Text and paths meet only in this pair: on Windows a path made from narrow
// text reads the bytes one letter each, and a narrow name from
// path::string() invites a narrow system call, which reads it in the ANSI code
// page; either way a name with letters outside ASCII becomes another file.
// The Windows tree refuses every other conversion (cmake/TessalNarrowPathGuard.cmake).

// A path as UTF-8 text, for messages, documents and child command lines.
inline std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// UTF-8 text as a path.
inline std::filesystem::path to_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace base::utf8
