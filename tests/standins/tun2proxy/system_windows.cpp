#include <windows.h>

#include <atomic>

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

void watch_for_stop() { SetConsoleCtrlHandler(on_event, TRUE); }

bool stop_requested() { return stop.load(); }

}  // namespace standin
