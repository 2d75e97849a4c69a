#pragma once

// A process-wide mutex with a poisoned mark, for the stores' read-modify-write
// cycles. A cycle that ends by an escaping exception while holding the lock
// marks it poisoned for good; every later cycle then fails with
// "<name> lock poisoned: poisoned lock: another task failed inside".

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>

#include "base/result.h"

namespace base {

inline constexpr const char* POISONED_LOCK_TEXT = "poisoned lock: another task failed inside";

class PoisonLock {
 public:
  // `name` is the first word of the error: "servers", "config", ...
  explicit PoisonLock(std::string name) : prefix_(std::move(name) + " lock poisoned: ") {}

  // A lock whose error is `prefix` followed by POISONED_LOCK_TEXT.
  static PoisonLock with_prefix(std::string prefix) { return PoisonLock(std::move(prefix), 0); }

  bool is_poisoned() const { return poisoned_.load(); }

  // The error a cycle returns when the lock is poisoned.
  Error poisoned_error() const { return Error{prefix_ + POISONED_LOCK_TEXT}; }

  // Runs `body` (returning a Result) while holding the lock. An exception that
  // escapes `body` poisons the lock and goes on to the caller.
  template <class Body>
  auto run(Body&& body) -> std::invoke_result_t<Body> {
    std::lock_guard guard(mutex_);
    if (poisoned_.load()) return poisoned_error();
    try {
      return body();
    } catch (...) {
      poisoned_.store(true);
      throw;
    }
  }

 private:
  PoisonLock(std::string prefix, int) : prefix_(std::move(prefix)) {}

  std::string prefix_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace base
