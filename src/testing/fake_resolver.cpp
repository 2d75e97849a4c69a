/*
 * Each lookup is recorded under one mutex, then failed on the calling thread or parked until
 * destruction. Callbacks run after the mutex is released, so they may call back into this object.
 */
#include "testing/fake_resolver.h"

#include <utility>

namespace testing_support {

FakeResolver::~FakeResolver() {
  std::vector<platform::LookupCallback> waiting;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the shared list, so the callbacks can run below without the lock.
    waiting.swap(waiting_);
  }
  for (platform::LookupCallback& done : waiting) done(Error{"resolver shut down"});
}

void FakeResolver::resolve(std::string host, std::uint16_t,
                           std::chrono::steady_clock::time_point deadline,
                           platform::LookupCallback done) {
  {
    std::lock_guard lock(mutex_);
    hosts_.push_back(std::move(host));
    deadlines_.push_back(deadline);
    // The callback is moved away only when no failure is set, so it is still whole for the call
    // below.
    if (!failure_) waiting_.push_back(std::move(done));
    asked_.notify_all();
  }
  if (failure_) done(Error{*failure_});
}

std::vector<std::string> FakeResolver::hosts() const {
  std::lock_guard lock(mutex_);
  return hosts_;
}

std::optional<std::chrono::steady_clock::time_point> FakeResolver::first_deadline() const {
  std::lock_guard lock(mutex_);
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.front();
}

bool FakeResolver::await_lookups(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return asked_.wait_for(lock, std::chrono::seconds(20), [&] { return hosts_.size() >= count; });
}

}  // namespace testing_support
