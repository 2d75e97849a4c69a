#pragma once

// The threads that serve one child process (its output readers, its exit
// watcher), owned together with the child and joined when the owner lets go:
// none of them is ever detached, so none outlives the child's record. Each
// thread gets a stop token, which end() raises, for the waits it makes between
// looks at the child. Thread-safe.

#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace core {

class ChildThreads {
 public:
  // `process` is the child the threads serve; it is killed by end() when it
  // still runs, since a reader waits for the end of its stream.
  explicit ChildThreads(std::shared_ptr<platform::ChildProcess> process)
      : process_(std::move(process)) {}
  ChildThreads(const ChildThreads&) = delete;
  ChildThreads& operator=(const ChildThreads&) = delete;
  ~ChildThreads() { end(); }

  // Starts `body(std::stop_token)` on a thread of this child's.
  template <class Body>
  void start(Body&& body) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::forward<Body>(body));
  }

  // Drops the child (it has ended, or cannot be asked any more): end() then
  // only joins.
  void let_go_of_child() {
    std::lock_guard lock(mutex_);
    process_.reset();
  }

  // Asks every thread to stop, waits for each to end, and lets go of the
  // child; a child that still runs is killed first. Called on one of its own
  // threads (the last owner was that thread) it leaves that thread to finish
  // on its own, since a thread cannot wait for itself.
  void end() {
    std::vector<std::jthread> threads;
    std::shared_ptr<platform::ChildProcess> process;
    {
      std::lock_guard lock(mutex_);
      threads = std::exchange(threads_, {});
      process = std::exchange(process_, nullptr);
    }
    for (std::jthread& thread : threads) thread.request_stop();
    if (process) {
      if (auto exit = process->try_wait(); !exit || !exit->has_value()) (void)process->kill();
    }
    for (std::jthread& thread : threads) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else if (thread.joinable()) {
        thread.join();
      }
    }
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<platform::ChildProcess> process_;
  std::vector<std::jthread> threads_;
};

}  // namespace core
