#pragma once

// What the tunnel helper's sources share: locating and checking it
// (tun2proxy_locate.cpp), its spawn and watch (tun2proxy_runner.cpp) and its
// stop (tun2proxy_stop.cpp).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/child_threads.h"
#include "core/tunnel/hidden_console_child.h"
#include "core/tunnel/tun2proxy_runner.h"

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

// What a caller took out of the slots, let go of once the lock is released.
struct Released {
  std::optional<Running> running;
  std::shared_ptr<core::ChildThreads> ended;
};

// The test's RunnerSettings registered on `app`, else the defaults.
RunnerSettings settings_of(const base::AppHandle& app);

// Undoes the routes of the latest spawn (HELPER_ROUTES), whose child has
// ended; each once. Their record goes once they are undone; a failed undo
// leaves it for the next start (or until the next spawn records its own).
void undo_routes_of_ended_child(Runner& runner);

// Where `app` records a helper's routes; empty without a data folder.
std::filesystem::path routes_record_of(const base::AppHandle& app);

// Writes the whole plan of `planned` (the routes its helper adds and those it
// deletes) to its record; a plan that changes nothing removes the record. A
// failure is logged: the helper starts all the same. Under ROUTES_MUTEX, with
// HELPER_ROUTES set to `planned` in the same hold.
void record_routes(const SpawnRoutes& planned);

}  // namespace core::tun2proxy_runner
