/*
 * Turns Win32 error codes, passed in or taken from GetLastError, into message text that ends with
 * the number.
 */
#include "platform/os_error.h"

#include <windows.h>

#include "platform/windows/system_message.h"

namespace platform {

std::string error_text(int code) {
  std::string text = windows::system_message(static_cast<DWORD>(code));
  if (text.empty()) text = "Unknown error";
  return text + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() { return error_text(static_cast<int>(GetLastError())); }

std::string last_error_message(std::string_view context) {
  // Read before any string is built, since allocating could overwrite the thread's last error.
  const DWORD code = GetLastError();
  return std::string(context) + ": " + error_text(static_cast<int>(code));
}

}  // namespace platform
