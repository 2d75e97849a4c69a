#include "platform/opener.h"

#include <windows.h>

#include <cctype>

#include <shellapi.h>

#include "platform/os_error.h"
#include "platform/windows/shell.h"
#include "platform/windows/wide_text.h"

namespace platform::windows {
namespace {

// "https://" (in any letter case) and a host, and nothing the shell could read
// as more than one address: no spaces, quotes or control characters.
bool is_https_address(std::string_view url) {
  constexpr std::string_view SCHEME = "https://";
  if (url.size() <= SCHEME.size()) return false;
  for (std::size_t i = 0; i < SCHEME.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != SCHEME[i]) return false;
  }
  if (std::string_view("/\\?#@:").find(url[SCHEME.size()]) != std::string_view::npos) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>') return false;
  }
  return true;
}

class ShellOpener : public Opener {
 public:
  explicit ShellOpener(ShellOpen open) : open_(std::move(open)) {}

  Result<void> open_url(const std::string& url) override {
    if (!is_https_address(url)) {
      return Error{"opening \"" + url + "\" is not allowed: only https addresses open"};
    }
    return open_(wide_text::widen(url));
  }

 private:
  ShellOpen open_;
};

Result<void> shell_execute(const std::wstring& address) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are errors; most are Win32 error codes.
  if (result <= 32) {
    return Error{"opening " + wide_text::narrow(address.c_str()) + ": " +
                 error_text(static_cast<int>(result))};
  }
  return {};
}

}  // namespace

std::unique_ptr<Opener> make_shell_opener(ShellOpen open) {
  return std::make_unique<ShellOpener>(std::move(open));
}

}  // namespace platform::windows

namespace platform {

std::unique_ptr<Opener> make_opener() { return windows::make_shell_opener(windows::shell_execute); }

}  // namespace platform
