#include <mutex>
#include <utility>

#include "base/log.h"
#include "core/tunnel/tun2proxy_internal.h"
#include "core/tunnel/tun2proxy_runner.h"

namespace core::tun2proxy_runner {
namespace {

// Ctrl-Break, then the wait, then the forced end when either fails.
void graceful_stop_or_kill(Running& running) {
  hcc::HiddenConsoleChild& child = running.child;
  bool force = false;
  if (auto sent = child.send_ctrl_break(); !sent) {
    base::log::warn(LOG_TARGET,
                    "[tun2proxy] GenerateConsoleCtrlEvent(CTRL_BREAK, pid={}) failed ({}); falling "
                    "back to TerminateProcess (this WILL leak a wintun handle)",
                    child.pid(), sent.error().message);
    force = true;
  } else if (auto exited = child.wait_timeout(running.stop_wait); !exited) {
    base::log::warn(LOG_TARGET, "[tun2proxy] wait_timeout failed for pid={}: {}; forcing kill",
                    child.pid(), exited.error().message);
    force = true;
  } else if (!*exited) {
    base::log::warn(LOG_TARGET,
                    "[tun2proxy] pid={} did not exit within {} s after CTRL_BREAK — forcing kill "
                    "(this WILL leak a wintun handle)",
                    child.pid(), running.stop_wait.count() / 1000);
    force = true;
  }
  if (force) {
    // Best effort: the record is dropped whatever these answer.
    (void)child.terminate_force();
    (void)child.wait();
  }
}

}  // namespace

void stop(Runner& runner) {
  runner.STOP_REQUESTED.exchange(true);
  runner.ALIVE.exchange(false);
  {
    std::lock_guard lock(runner.WATCH_MUTEX);
    runner.DEVICE_WATCH.reset();
    runner.READY.exchange(false);
  }
  // Out of the slot first, so that its watchdog finds the slot empty and
  // stays silent; the stop itself runs without the lock.
  Released taken;
  {
    std::lock_guard lock(runner.HANDLE_MUTEX);
    taken.running = std::move(runner.TUN2PROXY_HANDLE);
    runner.TUN2PROXY_HANDLE.reset();
    taken.ended = std::exchange(runner.ENDED_TASKS, nullptr);
  }
  if (taken.running) graceful_stop_or_kill(*taken.running);
  undo_routes_of_ended_child(runner);
}

}  // namespace core::tun2proxy_runner
