#pragma once

// A runtime clock that moves only when a test tells it to. Waits sleep until
// advance() passes their deadline; a test thread can wait, in real time, for
// coroutines to reach their sleep before it moves the clock. For tests only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/runtime.h"

namespace testing_support {

class ManualClock final : public base::runtime::Clock {
 public:
  // Starts at the real steady and UTC times of its construction.
  ManualClock();

  TimePoint now() const override;
  platform::UtcTime utc_now() const override;
  base::runtime::Task<bool> wait_until(TimePoint deadline) override;

  // Moves the clock forward by `step` and ends, in deadline order, every wait
  // that is due by then.
  void advance(Duration step);

  // The waits sleeping now.
  std::size_t sleepers() const;
  // Blocks the calling thread until exactly `count` waits sleep; false when
  // `real_limit` (real time) passes first.
  bool await_sleepers(std::size_t count,
                      std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 private:
  using Shot = base::runtime::OneShot<bool>;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  TimePoint now_;
  const TimePoint start_;
  const platform::UtcTime start_utc_;
  std::uint64_t next_id_ = 0;
  // Keyed by deadline, then by arrival, so that equal deadlines end in order.
  std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<Shot>> sleepers_;
};

}  // namespace testing_support
