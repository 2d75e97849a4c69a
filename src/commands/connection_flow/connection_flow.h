#pragma once

// The managed connection state and its single-operation guard. Connect,
// disconnect, switch-server and reload each hold an OpGuard for their whole
// run, so two of them never interleave; a second caller is refused at once,
// never made to wait. The wrapper is registered once at start-up and lives
// for the process; background tasks find it through the application handle.
// Any thread.

#include <atomic>
#include <memory>
#include <optional>

#include "base/app_handle.h"
#include "core/activity/connection.h"

namespace commands::connection_flow {

// Proof that its holder owns the single-operation flag; destroying it releases
// the flag. Move-only: a moved-from guard releases nothing.
class OpGuard {
 public:
  explicit OpGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  OpGuard(OpGuard&& other) noexcept = default;
  OpGuard& operator=(OpGuard&& other) noexcept {
    if (this != &other) {
      release();
      flag_ = std::move(other.flag_);
    }
    return *this;
  }
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;
  ~OpGuard() { release(); }

 private:
  void release() {
    if (flag_) flag_->store(false, std::memory_order_release);
    flag_.reset();
  }

  std::shared_ptr<std::atomic<bool>> flag_;
};

struct ConnectionStateWrapper {
  // Shared with the guards, which may outlive a wrapper.
  std::shared_ptr<std::atomic<bool>> op_in_progress = std::make_shared<std::atomic<bool>>(false);
  core::connection::ConnectionManager manager;

  // Takes the flag when it is free; nothing when another operation holds it
  // (the flag and the state are then untouched).
  std::optional<OpGuard> try_acquire_op() {
    bool expected = false;
    if (!op_in_progress->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      return std::nullopt;
    }
    return OpGuard(op_in_progress);
  }
};

// The connection record of the wrapper the application keeps, sharing the
// wrapper's life; null before start-up registered one. What the traffic
// poller watches.
inline std::shared_ptr<core::connection::ConnectionManager> connection_of(
    const base::AppHandle& app) {
  auto wrapper = app.state<ConnectionStateWrapper>();
  if (!wrapper || !*wrapper) return nullptr;
  return {*wrapper, &(*wrapper)->manager};
}

}  // namespace commands::connection_flow
