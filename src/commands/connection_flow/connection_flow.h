#pragma once

// The managed connection state and its single-operation guard. Connect,
// disconnect, switch-server and reload each hold an OpGuard for their whole
// run, so two of them never interleave; a second caller is refused at once,
// never made to wait. The wrapper is registered once at start-up and lives
// for the process; background tasks find it through the application handle.
// Any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/app_handle.h"
#include "core/activity/connection.h"
#include "runtime/runtime.h"

namespace commands::connection_flow {

// The tasks waiting for the single-operation flag to come free (the quit's).
class OpWaiters {
 public:
  using Freed = base::runtime::OneShot<std::error_code>;
  void add(std::shared_ptr<Freed> waiter) {
    std::lock_guard lock(mutex_);
    waiters_.push_back(std::move(waiter));
  }
  void wake() {
    std::vector<std::shared_ptr<Freed>> woken;
    {
      std::lock_guard lock(mutex_);
      woken.swap(waiters_);
    }
    for (const std::shared_ptr<Freed>& waiter : woken) waiter->complete({});
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Freed>> waiters_;
};

// Proof that its holder owns the single-operation flag; destroying it releases
// the flag. Move-only: a moved-from guard releases nothing.
class OpGuard {
 public:
  explicit OpGuard(std::shared_ptr<std::atomic<bool>> flag,
                   std::shared_ptr<OpWaiters> waiters = nullptr)
      : flag_(std::move(flag)), waiters_(std::move(waiters)) {}
  OpGuard(OpGuard&& other) noexcept = default;
  OpGuard& operator=(OpGuard&& other) noexcept {
    if (this != &other) {
      release();
      flag_ = std::move(other.flag_);
      waiters_ = std::move(other.waiters_);
    }
    return *this;
  }
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;
  ~OpGuard() { release(); }

 private:
  void release() {
    if (flag_) flag_->store(false, std::memory_order_release);
    if (flag_ && waiters_) waiters_->wake();
    flag_.reset();
    waiters_.reset();
  }

  std::shared_ptr<std::atomic<bool>> flag_;
  std::shared_ptr<OpWaiters> waiters_;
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
    return OpGuard(op_in_progress, waiters);
  }

  // Takes the flag once the operation that holds it has ended; the waiting
  // task holds no thread meanwhile and goes on on its own executor.
  base::runtime::Task<OpGuard> acquire_op() {
    for (;;) {
      if (std::optional<OpGuard> guard = try_acquire_op()) co_return std::move(*guard);
      auto freed = std::make_shared<OpWaiters::Freed>(asio::error::operation_aborted);
      waiters->add(freed);
      // Freed between the look and the registration: no wake will come.
      if (std::optional<OpGuard> guard = try_acquire_op()) co_return std::move(*guard);
      auto [error] = co_await freed->async_wait(
          asio::experimental::as_tuple(asio::use_awaitable_t<base::runtime::Executor>()));
      if (error) throw std::system_error(error);
    }
  }

  std::shared_ptr<OpWaiters> waiters = std::make_shared<OpWaiters>();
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
