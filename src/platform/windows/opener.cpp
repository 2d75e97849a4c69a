#include "platform/opener.h"

#include <windows.h>

#include <shellapi.h>

#include "platform/os_error.h"

namespace platform {
namespace {

std::wstring widen(const std::string& text) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  }
  return wide;
}

class ShellOpener : public Opener {
 public:
  Result<void> open_url(const std::string& url) override {
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) return Error{"opening " + url + ": " + error_text(static_cast<int>(result))};
    return {};
  }
};

}  // namespace

std::unique_ptr<Opener> make_opener() { return std::make_unique<ShellOpener>(); }

}  // namespace platform
