#include "platform/os_error.h"

#include <windows.h>

#include "platform/windows/wide_text.h"

namespace platform {

std::string error_text(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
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
  if (text.empty()) text = "Unknown error";
  return text + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() { return error_text(static_cast<int>(GetLastError())); }

std::string last_error_message(std::string_view context) {
  const DWORD code = GetLastError();
  return std::string(context) + ": " + error_text(static_cast<int>(code));
}

}  // namespace platform
