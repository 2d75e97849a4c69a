#pragma once

// The interim executor of the task commands: a few worker threads over one
// queue, standing in for the asynchronous runtime until the application has
// one. Task commands reach it only through lib::start_task (command_table.cpp),
// so moving them to the runtime changes that one call. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lib {

class TaskPool {
 public:
  // Starts with no thread; a job that finds every worker busy starts a new
  // one, up to `max_threads`, so slow jobs do not hold up quick ones.
  explicit TaskPool(std::size_t max_threads = 16);
  // Drops the jobs still queued (destroying them, which answers their calls
  // as dropped) and waits for the running ones.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `job`; returns at once.
  void post(std::function<void()> job);

 private:
  void work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace lib
