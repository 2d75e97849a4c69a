#pragma once

// The one place where errno and GetLastError() become text.

#include <string>
#include <string_view>

namespace platform {

// The system's description of an error code (errno on Linux, a Win32 error code
// on Windows), without a trailing line break.
std::string error_text(int code);

// The description of the calling thread's last error.
std::string last_error_text();

// "<context>: <description of the last error>".
std::string last_error_message(std::string_view context);

}  // namespace platform
