#pragma once

// The Windows opener and launch at login (platform/opener.h,
// platform/autostart.h) with the parts tests replace: the shell call that
// opens an address, and the registry keys of the Run entry.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/autostart.h"
#include "platform/opener.h"

namespace platform::windows {

// Hands an address to the shell (ShellExecuteW "open").
using ShellOpen = std::function<Result<void>(const std::wstring& address)>;

// An opener that passes only https addresses to `open`: the shell would as
// readily start a program or open a local file.
std::unique_ptr<Opener> make_shell_opener(ShellOpen open);

// Where launch at login lives, under HKEY_CURRENT_USER.
struct RunKeyPaths {
  // The entry: a value named after the program, holding its quoted path.
  std::wstring run = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  // Where Explorer notes entries the user switched off (Task Manager's
  // "Startup apps"); such an entry does not start.
  std::wstring startup_approved =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
};

std::unique_ptr<Autostart> make_run_key_autostart(std::string name,
                                                  std::filesystem::path executable,
                                                  RunKeyPaths keys);

}  // namespace platform::windows
