/*
 * Turns launch at login on and off for the current user through two registry values that share one
 * name: the command under the run key, and Explorer's note under the startup_approved key.
 * Enabling writes the first and deletes the second, disabling deletes both, and the query reads
 * both. Nothing is cached, so each call sees the registry as it is then.
 */
#include "platform/autostart.h"

#include <windows.h>

#include "platform/os_error.h"
#include "platform/windows/shell.h"
#include "platform/windows/wide_text.h"

namespace platform::windows {
namespace {

class RunKeyAutostart : public Autostart {
 public:
  RunKeyAutostart(std::string name, std::filesystem::path executable, RunKeyPaths keys)
      : name_(wide_text::widen(name)), executable_(std::move(executable)), keys_(std::move(keys)) {}

  Result<void> enable() override {
    HKEY key = nullptr;
    // Opens the key, or creates it if it is absent. The handle is good for setting values only.
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, keys_.run.c_str(), 0, nullptr, 0,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return failure("enabling launch at login", status);
    // Quoted, so that a path with spaces names the program and nothing else.
    const std::wstring command = L"\"" + executable_.wstring() + L"\"";
    // The size is in bytes and counts the terminating null: C:\a.exe is 8 characters, 10 with
    // quotes, 11 with the null, so 22 bytes.
    status = RegSetValueExW(key, name_.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(command.c_str()),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    // Closed before the status is checked, so the handle is released on failure too.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return failure("enabling launch at login", status);
    // An entry the user once switched off in Task Manager would stay off.
    return forget_switched_off("enabling launch at login");
  }

  Result<void> disable() override {
    const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, keys_.run.c_str(), name_.c_str());
    // A value that is already absent counts as success, so disabling twice is harmless.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      return failure("disabling launch at login", status);
    }
    return forget_switched_off("disabling launch at login");
  }

  Result<bool> is_enabled() override {
    // No buffer is passed, since only the presence and type of the value matter; the stored
    // command is not compared with executable_. RRF_RT_REG_EXPAND_SZ needs RRF_NOEXPAND beside it.
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, keys_.run.c_str(), name_.c_str(),
                                  RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                                  nullptr, nullptr);
    if (status == ERROR_FILE_NOT_FOUND) return false;
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) {
      return failure("reading launch at login", status);
    }
    // Explorer's note: the first byte is odd for an entry switched off.
    BYTE note[12] = {};
    DWORD size = sizeof(note);
    status = RegGetValueW(HKEY_CURRENT_USER, keys_.startup_approved.c_str(), name_.c_str(),
                          RRF_RT_REG_BINARY, nullptr, note, &size);
    // A first byte of 3 means off and 2 means on. A note that is missing or cannot be read leaves
    // the answer at true.
    if (status == ERROR_SUCCESS && size > 0 && (note[0] & 1) != 0) return false;
    return true;
  }

 private:
  // Deletes the whole note rather than editing it, because is_enabled takes a missing note as
  // switched on. The what text names the caller's operation in the error.
  Result<void> forget_switched_off(const char* what) {
    const LSTATUS status =
        RegDeleteKeyValueW(HKEY_CURRENT_USER, keys_.startup_approved.c_str(), name_.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return failure(what, status);
    return {};
  }

  static Error failure(const char* what, LSTATUS status) {
    return Error{std::string(what) + ": " + error_text(static_cast<int>(status))};
  }

  std::wstring name_;
  std::filesystem::path executable_;
  RunKeyPaths keys_;
};

}  // namespace

std::unique_ptr<Autostart> make_run_key_autostart(std::string name,
                                                  std::filesystem::path executable,
                                                  RunKeyPaths keys) {
  return std::make_unique<RunKeyAutostart>(std::move(name), std::move(executable), std::move(keys));
}

}  // namespace platform::windows

namespace platform {

std::unique_ptr<Autostart> make_autostart(std::string name, std::filesystem::path executable) {
  // The empty braces leave RunKeyPaths at its defaults; make_run_key_autostart lets a caller
  // choose other keys.
  return windows::make_run_key_autostart(std::move(name), std::move(executable), {});
}

}  // namespace platform
