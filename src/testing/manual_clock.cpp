#include "testing/manual_clock.h"

#include <vector>

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

namespace testing_support {
namespace {

using Shot = base::runtime::OneShot<bool>;

// The waits on manual clocks of one pool's tasks. A wait that still sleeps
// when the pool goes is ended there, unanswered: the pool then destroys its
// task with the rest of what it never ran, as it destroys a task waiting on
// one of its own timers, instead of leaving it to the wait, which the task
// itself holds.
class SleepingWaits final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit SleepingWaits(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<Shot>& shot) {
    std::lock_guard lock(mutex_);
    std::erase_if(waits_, [](const std::weak_ptr<Shot>& wait) { return wait.expired(); });
    waits_.push_back(shot);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Shot>> waits;
    {
      std::lock_guard lock(mutex_);
      waits.swap(waits_);
    }
    for (const std::weak_ptr<Shot>& wait : waits) {
      if (std::shared_ptr<Shot> shot = wait.lock()) shot->cancel();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Shot>> waits_;
};

}  // namespace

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
  const base::runtime::Executor executor = co_await asio::this_coro::executor;
  asio::use_service<SleepingWaits>(asio::query(executor, asio::execution::context)).add(shot);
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
