/*
 * Checks whether this process runs with an elevated token, and starts an elevated copy of a
 * program through the shell. The copy learns the id of this process from its command line, and
 * this process keeps running after the launch. The origin is only stored and handed back.
 */
#include "platform/elevation.h"

#include <windows.h>

#include <string>

#include <shellapi.h>

#include "platform/os_error.h"

namespace platform {
namespace {

class WindowsElevation final : public Elevation {
 public:
  explicit WindowsElevation(ElevatedCopy origin) : origin_(origin) {}

  bool is_elevated() override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const BOOL read =
        GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size);
    CloseHandle(token);
    return read && elevation.TokenIsElevated != 0;
  }

  Result<void> relaunch_elevated(const std::filesystem::path& executable) override {
    // The path goes in as it is: lpFile takes no quotes.
    const std::wstring file = executable.wstring();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    // Kept in a named variable because info stores just the pointer, which must stay valid through
    // the call. Process 1234 gives "--elevated --replacing 1234".
    const std::wstring parameters =
        L"--elevated --replacing " + std::to_wstring(GetCurrentProcessId());
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    // Declining the consent prompt also counts as a failure here.
    if (!ShellExecuteExW(&info)) return Error{last_error_message("ShellExecuteExW")};
    return {};
  }

  ElevatedCopy origin() const override { return origin_; }

 private:
  const ElevatedCopy origin_;
};

}  // namespace

std::unique_ptr<Elevation> make_elevation(ElevatedCopy origin) {
  return std::make_unique<WindowsElevation>(origin);
}

}  // namespace platform
