#pragma once

// What the tunnel helper's sources share: locating and checking it
// (tun2proxy_locate.cpp), its spawn and watch (tun2proxy_runner.cpp) and its
// stop (tun2proxy_stop.cpp). The child slot and the device watch are the ones
// of the process.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/child_threads.h"
#include "core/tunnel/hidden_console_child.h"
#include "platform/tun_mode.h"
#include "runtime/services.h"

namespace core::tun2proxy_runner {

namespace hcc = core::hidden_console_child;

inline constexpr std::string_view LOG_TARGET = "tessal_lib::core::tun2proxy_runner";

// Set once a spawn's stderr reader has reached the end of the stream.
class ReaderDone {
 public:
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// The running child together with the generation of its spawn, so that a
// watchdog never acts on a child it was not installed for.
struct Running {
  // Keeps the launcher the child's gentle stop needs alive.
  std::shared_ptr<const base::Services> services;
  hcc::HiddenConsoleChild child;
  std::uint64_t generation = 0;
  std::chrono::milliseconds stop_wait{4000};
  std::shared_ptr<ReaderDone> reader_done;
  // The child's stderr reader and its watchdog. Letting go of the record
  // joins them (and kills a child that still runs), so a record is never
  // dropped under HANDLE_MUTEX, which the watchdog takes.
  std::shared_ptr<core::ChildThreads> tasks;
};

// TUN2PROXY_HANDLE: the lock around the one running child.
inline std::mutex HANDLE_MUTEX;
inline std::optional<Running> TUN2PROXY_HANDLE;
// Under HANDLE_MUTEX: the threads of a child whose watchdog saw it end, left
// here because the watchdog (one of them) cannot wait for itself; the next
// start or stop joins them.
inline std::shared_ptr<core::ChildThreads> ENDED_TASKS;

// What a caller took out of the slots, let go of once the lock is released.
struct Released {
  std::optional<Running> running;
  std::shared_ptr<core::ChildThreads> ended;
};

// How the latest spawn's device is found, and the index a device of that name
// had before it (not the spawn's own). Emptied by stop under its lock, so
// ready_now never sets READY after a stop cleared it.
struct DeviceWatch {
  std::function<std::optional<platform::tun_mode::TunnelDevice>(std::string_view)> find;
  std::optional<std::uint32_t> earlier_index;
  std::uint64_t generation = 0;
};
inline std::mutex WATCH_MUTEX;
inline std::optional<DeviceWatch> DEVICE_WATCH;

}  // namespace core::tun2proxy_runner
