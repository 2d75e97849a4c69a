#include "platform/paths.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <optional>
#include <string>

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/os_error.h"
#include "platform/windows/wide_text.h"

namespace platform {
namespace {

// The variable's value from the process's own environment block. The C
// runtime's _wgetenv answers from a copy of its own, which in a program with a
// narrow main() may be made from the ANSI environment (a letter outside the
// ANSI code page comes back as '?') and misses what SetEnvironmentVariableW
// set since.
std::optional<std::wstring> wide_environment_variable(const std::wstring& name) {
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();  // set and empty
    }
    // Too small: the length asked for counts the terminating NUL.
    if (length >= value.size()) {
      value.resize(length);
      continue;
    }
    value.resize(length);
    return value;
  }
}

}  // namespace

Result<std::filesystem::path> user_data_root() {
  // The roaming application-data folder as the shell knows it; the APPDATA
  // variable (which normally names the same folder) when the shell cannot say.
  wchar_t* known = nullptr;
  const HRESULT status =
      SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DONT_VERIFY, nullptr, &known);
  if (SUCCEEDED(status) && known != nullptr && known[0] != L'\0') {
    std::filesystem::path root(known);
    CoTaskMemFree(known);
    if (root.is_absolute()) return root;
  } else if (known != nullptr) {
    CoTaskMemFree(known);
  }
  if (std::optional<std::wstring> appdata = wide_environment_variable(L"APPDATA");
      appdata && !appdata->empty()) {
    std::filesystem::path root(*appdata);
    if (root.is_absolute()) return root;
  }
  return Error{
      "no application-data folder: the roaming AppData folder is unknown and APPDATA is not set"};
}

Result<std::filesystem::path> app_data_dir(std::string_view app_identifier) {
  auto root = user_data_root();
  if (!root) return root.error();
  // The identifier is UTF-8 text; u8path-style conversion keeps non-ASCII intact.
  return *root / std::u8string(app_identifier.begin(), app_identifier.end());
}

std::string_view null_device() { return "NUL"; }

Result<std::filesystem::path> current_exe() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return Error{last_error_message("GetModuleFileNameW")};
    // A full buffer means the name was cut: try again with more room.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return Error{"GetModuleFileNameW: the executable path is too long"};
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> own_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 1; wide != nullptr && i < count; ++i) {
    out.push_back(wide_text::narrow(wide[i]));
  }
  if (wide != nullptr) LocalFree(wide);
  return out;
}

std::optional<std::string> environment_variable(std::string_view name) {
  std::optional<std::wstring> value = wide_environment_variable(wide_text::widen(name));
  if (!value) return std::nullopt;
  return wide_text::narrow(value->data(), value->size());
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

bool process_exists(std::uint32_t pid) {
  if (pid == 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  // A process that has ended but whose handle someone still holds stays
  // openable; its exit code tells. One that really exits with STILL_ACTIVE
  // (259) is taken for running, which errs on the safe side.
  const bool running = !GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

Result<bool> wait_for_process_end(std::uint32_t pid, std::chrono::milliseconds bound) {
  if (pid == 0) return true;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) {
    // Another user's process; otherwise none has the id (any more).
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) return Error{error_text(static_cast<int>(error))};
    return true;
  }
  const DWORD waited = WaitForSingleObject(
      process, static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(
                   std::max<std::chrono::milliseconds::rep>(bound.count(), 0), INFINITE - 1)));
  CloseHandle(process);
  return waited == WAIT_OBJECT_0;
}

}  // namespace platform
