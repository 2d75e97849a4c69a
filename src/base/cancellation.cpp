/*
 * Copies of a Cancellation hold one shared State, whose mutex guards the flag, the id counter and
 * the map of wake-ups. on_cancel stores a wake-up under a fresh id or, once the signal has fired,
 * runs it on the spot; cancel runs what is stored and empties the map. A Registration carries the
 * State and its id, and its reset erases that entry.
 */
#include "base/cancellation.h"

#include <map>
#include <mutex>
#include <utility>

namespace base {

struct Cancellation::State {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> wakes;
};

Cancellation::Cancellation() : state_(std::make_shared<State>()) {}

void Cancellation::cancel() const {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  state_->cancelled = true;
  // Run under the lock: a registration ending meanwhile waits for its
  // wake-up instead of leaving it to run on what its owner has freed.
  for (auto& [id, wake] : state_->wakes) wake();
  state_->wakes.clear();
}

bool Cancellation::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

Cancellation::Registration Cancellation::on_cancel(std::function<void()> wake) const {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled) {
    // Unlocked first, so a late wake-up runs without the mutex, unlike those run by cancel.
    lock.unlock();
    wake();
    return {};
  }
  const std::uint64_t id = state_->next_id++;
  state_->wakes.emplace(id, std::move(wake));
  return Registration(state_, id);
}

Cancellation::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Cancellation::Registration& Cancellation::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Cancellation::Registration::reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // After cancel has cleared the map, this finds no entry and changes nothing.
    state_->wakes.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

}  // namespace base
