#pragma once

// The system's own description of a Win32 error code or HRESULT, without the
// line break FormatMessageW ends it with; empty when the system has none.

#include <windows.h>

#include <string>

#include "platform/windows/wide_text.h"

namespace platform::windows {

inline std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    DWORD end = length;
    // The system's messages end with "\r\n" (sometimes after a space).
    while (end > 0 &&
           (buffer[end - 1] == L'\r' || buffer[end - 1] == L'\n' || buffer[end - 1] == L' '))
      --end;
    text = wide_text::narrow(buffer, end);
  }
  if (buffer != nullptr) LocalFree(buffer);
  return text;
}

}  // namespace platform::windows
