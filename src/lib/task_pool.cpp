/*
 * Runs posted jobs on worker threads that take them from the front of one queue, in the order
 * posted. The queue, the idle count and the stop flag change only under mutex_, which is released
 * while a job runs.
 */
#include "lib/task_pool.h"

#include <exception>

#include "base/log.h"

namespace lib {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::lib::task_pool";

}  // namespace

TaskPool::TaskPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  queued_.notify_all();
  // Outside the lock: destroying a job may run code that posts again.
  dropped.clear();
  for (std::thread& thread : threads_) thread.join();
}

void TaskPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    // A notified worker counts as idle until it wakes, hence the comparison with the queue's
    // length: one idle worker and two queued jobs start another thread.
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { work(); });
      return;
    }
  }
  queued_.notify_one();
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    queued_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // Jobs answer their own failures; this only keeps the worker alive.
    try {
      job();
    } catch (const std::exception& error) {
      base::log::error(LOG_TARGET, "[command] task failed: {}", error.what());
    } catch (...) {
      base::log::error(LOG_TARGET, "[command] task failed");
    }
    // Destroys the job's captures before relocking, since their destructors may call post().
    job = nullptr;
    lock.lock();
  }
}

}  // namespace lib
