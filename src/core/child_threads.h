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

#include "base/owned_threads.h"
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
    auto [thread, finished] = base::OwnedThreads::launch(std::forward<Body>(body));
    std::lock_guard lock(mutex_);
    threads_.push_back({std::move(thread), std::move(finished)});
  }

  // Drops the child (it has ended, or cannot be asked any more): end() then
  // only joins.
  void let_go_of_child() {
    std::lock_guard lock(mutex_);
    process_.reset();
  }

  // Asks every thread to stop, waits for each to end, and lets go of the
  // child; a child that still runs is killed first. Called on one of its own
  // threads (the last owner was that thread), it hands that thread over to
  // the threads that outlived their set, since a thread cannot wait for
  // itself.
  void end() {
    std::vector<Owned> threads;
    std::shared_ptr<platform::ChildProcess> process;
    {
      std::lock_guard lock(mutex_);
      threads = std::exchange(threads_, {});
      process = std::exchange(process_, nullptr);
    }
    for (Owned& owned : threads) owned.thread.request_stop();
    if (process) {
      if (auto exit = process->try_wait(); !exit || !exit->has_value()) (void)process->kill();
    }
    for (Owned& owned : threads) {
      if (owned.thread.get_id() == std::this_thread::get_id()) {
        outlived_sets().adopt(std::move(owned.thread), std::move(owned.finished));
      } else if (owned.thread.joinable()) {
        owned.thread.join();
      }
    }
  }

  // Threads that let go of the last owner of their own set, each somewhere
  // in the rest of its work: joined once finished when another one comes, the
  // others at this process's exit. Never destroyed, so one that comes after
  // that join still has a place (and goes with the process).
  static base::OwnedThreads& outlived_sets() {
    static base::OwnedThreads* const threads = new base::OwnedThreads;
    static const struct AtExit {
      ~AtExit() { threads->join(); }
    } at_exit;
    return *threads;
  }

 private:
  struct Owned {
    std::jthread thread;
    base::ThreadFinished finished;
  };

  std::mutex mutex_;
  std::shared_ptr<platform::ChildProcess> process_;
  std::vector<Owned> threads_;
};

}  // namespace core
