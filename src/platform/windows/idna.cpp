/*
 * Converts a UTF-8 host name to its ASCII (Punycode) form with two IdnToAscii calls, the first to
 * learn the length and the second to fill the buffer.
 */
#include "platform/idna.h"

#include <windows.h>

#include <string>

#include "platform/os_error.h"
#include "platform/windows/wide_text.h"

namespace platform {

Result<std::string> idna_to_ascii(std::string_view host) {
  // Must come before the conversion, since an empty wide string is taken below as a sign of
  // invalid UTF-8.
  if (host.empty()) return std::string();
  const std::wstring wide = wide_text::widen(host);
  if (wide.empty()) return Error{"not UTF-8 text"};
  const int length = static_cast<int>(wide.size());
  const int size = IdnToAscii(0, wide.data(), length, nullptr, 0);
  if (size <= 0) return Error{last_error_message("IdnToAscii")};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  const int written = IdnToAscii(0, wide.data(), length, out.data(), size);
  if (written <= 0) return Error{last_error_message("IdnToAscii")};
  out.resize(static_cast<std::size_t>(written));
  return wide_text::narrow(out.data(), out.size());
}

}  // namespace platform
