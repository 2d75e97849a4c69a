#pragma once

// UTF-8 and UTF-16 conversions for the Win32 calls of this folder. Invalid
// sequences in either direction become U+FFFD.

#include <windows.h>

#include <cwchar>
#include <string>
#include <string_view>

namespace platform::wide_text {

inline std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
  return out;
}

inline std::string narrow(const wchar_t* text, std::size_t length) {
  if (text == nullptr || length == 0) return {};
  const int count = static_cast<int>(length);
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, count, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, count, out.data(), size, nullptr, nullptr);
  return out;
}

// A NUL-terminated text; a null pointer reads as the empty text.
inline std::string narrow(const wchar_t* text) {
  return text == nullptr ? std::string() : narrow(text, std::wcslen(text));
}

}  // namespace platform::wide_text
