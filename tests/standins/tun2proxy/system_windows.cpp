#include <windows.h>

#include <atomic>
#include <string>

#include <shellapi.h>

#include "system.h"

namespace standin {
namespace {

std::atomic<bool> stop{false};

// Runs on a thread the system starts for the event.
BOOL WINAPI on_event(DWORD event) {
  if (event != CTRL_BREAK_EVENT && event != CTRL_C_EVENT) return FALSE;
  stop.store(true);
  return TRUE;
}

}  // namespace

std::vector<std::string> arguments(int, char**) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 1; argv != nullptr && i < count; ++i) {
    const int length = static_cast<int>(wcslen(argv[i]));
    const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
      WideCharToMultiByte(CP_UTF8, 0, argv[i], length, text.data(), size, nullptr, nullptr);
    out.push_back(std::move(text));
  }
  if (argv != nullptr) LocalFree(argv);
  return out;
}

void watch_for_stop() { SetConsoleCtrlHandler(on_event, TRUE); }

bool stop_requested() { return stop.load(); }

}  // namespace standin
