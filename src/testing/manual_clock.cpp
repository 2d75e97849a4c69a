#include "testing/manual_clock.h"

#include <vector>

namespace testing_support {

ManualClock::ManualClock()
    : now_(std::chrono::steady_clock::now()), start_(now_), start_utc_(platform::utc_now()) {}

ManualClock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

platform::UtcTime ManualClock::utc_now() const {
  std::lock_guard lock(mutex_);
  return start_utc_ + std::chrono::duration_cast<std::chrono::nanoseconds>(now_ - start_);
}

base::runtime::Task<bool> ManualClock::wait_until(TimePoint deadline) {
  auto shot = std::make_shared<Shot>(false);
  std::pair<TimePoint, std::uint64_t> key;
  {
    std::lock_guard lock(mutex_);
    if (deadline <= now_) co_return true;
    key = {deadline, next_id_++};
    sleepers_.emplace(key, shot);
  }
  changed_.notify_all();
  auto [reached] = co_await shot->async_wait(
      asio::experimental::as_tuple(asio::use_awaitable_t<base::runtime::Executor>()));
  {
    std::lock_guard lock(mutex_);
    sleepers_.erase(key);  // already gone when advance() ended it
  }
  changed_.notify_all();
  co_return reached;
}

void ManualClock::advance(Duration step) {
  std::vector<std::shared_ptr<Shot>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += step;
    auto end = sleepers_.upper_bound({now_, UINT64_MAX});
    for (auto entry = sleepers_.begin(); entry != end; ++entry) due.push_back(entry->second);
    sleepers_.erase(sleepers_.begin(), end);
  }
  for (const auto& shot : due) shot->complete(true);
  changed_.notify_all();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

bool ManualClock::await_sleepers(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_limit, [&] { return sleepers_.size() == count; });
}

}  // namespace testing_support
