#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() { return error_text(errno); }

std::string last_error_message(std::string_view context) {
  const int code = errno;
  return std::string(context) + ": " + error_text(code);
}

}  // namespace platform
