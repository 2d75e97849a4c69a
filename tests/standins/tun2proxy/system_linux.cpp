/*
 * SIGINT only sets a flag, which stop_requested reads back when polled.
 */
#include <atomic>

#include <signal.h>

#include "system.h"

namespace standin {
namespace {

std::atomic<bool> stop{false};
// C++ lets a signal handler use an atomic only if it is lock-free.
static_assert(std::atomic<bool>::is_always_lock_free);

void on_signal(int) { stop.store(true); }

}  // namespace

void watch_for_stop() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

bool stop_requested() { return stop.load(); }

}  // namespace standin
