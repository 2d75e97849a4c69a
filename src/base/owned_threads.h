#pragma once

// Threads that each do one piece of work, owned and joined, never detached: a
// thread that has finished is joined when the next one comes, the rest when
// the owner asks or goes away. A thread never waits for itself: one that asks
// its own owner to join stays for a later join, so the owner must not be
// destroyed on one of its threads. Thread-safe.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

// Set by a thread as the last thing it does, so that its join is known to be
// short.
using ThreadFinished = std::shared_ptr<std::atomic<bool>>;

class OwnedThreads {
 public:
  OwnedThreads() = default;
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;
  ~OwnedThreads() { join(); }

  // A thread running `work(std::stop_token)` (or `work()`), with the flag it
  // sets once the work and its captures are gone, for whoever owns it.
  template <class Work>
  static std::pair<std::jthread, ThreadFinished> launch(Work&& work) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([work = std::forward<Work>(work), finished](std::stop_token stop) mutable {
      {
        auto body = std::move(work);
        if constexpr (std::is_invocable_v<decltype(body)&, std::stop_token>) {
          body(std::move(stop));
        } else {
          body();
        }
      }
      finished->store(true);
    });
    return {std::move(thread), std::move(finished)};
  }

  // Runs `work()` on a thread of its own.
  template <class Work>
  void start(Work&& work) {
    auto [thread, finished] = launch(std::forward<Work>(work));
    adopt(std::move(thread), std::move(finished));
  }

  // Takes over `thread`, which sets `finished` as the last thing it does.
  void adopt(std::jthread thread, ThreadFinished finished) {
    std::vector<Owned> ended;
    {
      std::lock_guard lock(mutex_);
      auto running = std::partition(threads_.begin(), threads_.end(),
                                    [](const Owned& owned) { return owned.finished->load(); });
      ended.assign(std::make_move_iterator(threads_.begin()), std::make_move_iterator(running));
      threads_.erase(threads_.begin(), running);
      threads_.push_back({std::move(thread), std::move(finished)});
    }
    // Each has finished its work: none of them is the calling thread.
    for (Owned& owned : ended) owned.thread.join();
  }

  // Waits for every thread but the calling one, which stays here.
  void join() {
    std::vector<Owned> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (Owned& owned : threads) {
      if (owned.thread.get_id() == std::this_thread::get_id()) {
        std::lock_guard lock(mutex_);
        threads_.push_back(std::move(owned));
      } else if (owned.thread.joinable()) {
        owned.thread.join();
      }
    }
  }

  // The threads held: running, or finished but not joined yet.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  struct Owned {
    std::jthread thread;
    ThreadFinished finished;
  };

  mutable std::mutex mutex_;
  std::vector<Owned> threads_;
};

}  // namespace base
