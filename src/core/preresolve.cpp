/*
 * Turns the host names in a server list into numeric addresses, with lookups running side by side
 * on a bounded set of detached threads. The caller queues one job per host name, sleeps until all
 * have answered or one shared deadline passes, marks the batch abandoned, takes the answers and
 * writes them into the list itself. Jobs share ownership of the batch and the resolver and copy
 * the rest, so one that outlives the call touches nothing of the caller's. The pool's mutex guards
 * the queue and counters, the batch's mutex the answers, and the two are not held together.
 */
#include "core/preresolve.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/ip_address.h"
#include "base/log.h"
#include "platform/resolver.h"

namespace core::preresolve {

using server::Server;

namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::core::preresolve";

// An absent field and an empty one count the same.
bool non_empty(const std::optional<std::string>& field) { return field && !field->empty(); }

bool is_ip_literal(std::string_view text) { return base::ip::parse(text).has_value(); }

}  // namespace

// ---------------------------------------------------------------------------
// Lookup pool

struct LookupPool::Shared {
  // Guards all the fields below. Each worker co-owns this struct, so it outlives the pool while a
  // lookup still runs.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::size_t max_threads = 1;
  std::size_t threads = 0;
  // Workers inside the wait, including those already notified that have not yet got the lock back.
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

void run_worker(const std::shared_ptr<LookupPool::Shared>& shared) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(shared->mutex);
      ++shared->idle;
      shared->wake.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
      --shared->idle;
      // Past the wait, an empty queue can only mean that the pool is stopping.
      if (shared->jobs.empty()) {
        --shared->threads;
        return;
      }
      job = std::move(shared->jobs.front());
      shared->jobs.pop_front();
    }
    // Runs without the lock, so other workers and submit() go on. An exception leaving a job would
    // end the process; look_up catches what a resolver throws.
    job();
  }
}

}  // namespace

LookupPool::LookupPool(std::size_t threads) : shared_(std::make_shared<Shared>()) {
  // With a limit of 0 no worker would ever start and jobs would stay queued.
  shared_->max_threads = threads == 0 ? 1 : threads;
}

LookupPool::~LookupPool() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  // Queued jobs are dropped unrun; a busy worker finishes its own, finds the queue empty and ends.
  shared_->jobs.clear();
  shared_->wake.notify_all();
}

void LookupPool::submit(std::function<void()> job) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->stopping) return;
  shared_->jobs.push_back(std::move(job));
  // Compares with the queue length because a notified worker still counts as idle: with one idle
  // worker and two quick submits, 1 < 2 starts a second thread.
  if (shared_->idle < shared_->jobs.size() && shared_->threads < shared_->max_threads) {
    try {
      // Detached: a thread stuck in a lookup must never hold up its owner.
      std::thread([shared = shared_] { run_worker(shared); }).detach();
      // Counted only once the thread exists. The new worker cannot lower the count first, as it
      // needs the lock held here.
      ++shared_->threads;
    } catch (const std::system_error& error) {
      // The job stays queued for a running worker, and the next submit() may try again to start
      // one.
      base::log::warn(LOG_TARGET, "[preresolve] could not start a lookup thread: {}", error.what());
    }
  }
  shared_->wake.notify_one();
}

LookupPool& shared_lookup_pool() {
  // Never destroyed: at exit a thread may still sit in a lookup.
  static LookupPool* pool = new LookupPool(16);
  return *pool;
}

// ---------------------------------------------------------------------------
// Pre-resolution

namespace {

class SystemResolver final : public Resolver {
 public:
  Result<std::vector<std::string>> resolve(
      const std::string& host, std::uint16_t port,
      std::chrono::steady_clock::time_point deadline) override {
    // A little past the caller's deadline, so that the caller's own time-out
    // is the one that decides.
    return platform::resolve_host(host, port, deadline + std::chrono::milliseconds(500));
  }
};

// Holds an address, or an error text, with `job_failed` set if the resolver threw. A host that
// timed out has no Outcome at all.
struct Outcome {
  std::optional<std::string> address;
  std::string error;
  std::uint64_t elapsed_ms = 0;
  bool job_failed = false;
};

// What the caller and the lookup jobs share. Once `abandoned` is set, jobs
// neither start lookups nor store answers.
struct Batch {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Outcome>> outcomes;
  // Jobs that have not stored an answer; the caller wakes early when it reaches 0.
  std::size_t pending = 0;
  bool abandoned = false;
};

std::uint64_t milliseconds_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

Outcome look_up(Resolver& resolver, const std::string& host, std::uint16_t port,
                std::chrono::steady_clock::time_point deadline) {
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome;
  try {
    auto answer = resolver.resolve(host, port, deadline);
    if (!answer) {
      outcome.error = "resolver error: " + answer.error().message;
    } else {
      // The first address of each family is kept, so an IPv4 one wins even when listed after an
      // IPv6 one.
      std::optional<base::ip::Address> v4;
      std::optional<base::ip::Address> v6;
      for (const std::string& text : *answer) {
        auto address = base::ip::parse(base::ip::strip_brackets(text));
        // Text that is no address is skipped; a list of nothing else ends as "no records".
        if (!address) continue;
        if (address->is_v4() && !v4) v4 = address;
        if (address->is_v6() && !v6) v6 = address;
      }
      if (v4 || v6) {
        outcome.address = base::ip::to_string(v4 ? *v4 : *v6);
      } else {
        outcome.error = "NXDOMAIN / no A/AAAA records";
      }
    }
  } catch (const std::exception& error) {
    outcome.job_failed = true;
    outcome.error = error.what();
  } catch (...) {
    outcome.job_failed = true;
    outcome.error = "unknown failure";
  }
  outcome.elapsed_ms = milliseconds_since(start);
  return outcome;
}

// Whole seconds are shortened: 3000 gives "3s", 1500 gives "1500ms".
std::string timeout_text(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return fmt::format("timeout after {}s", timeout.count() / 1000);
  return fmt::format("timeout after {}ms", timeout.count());
}

}  // namespace

std::shared_ptr<Resolver> system_resolver() { return std::make_shared<SystemResolver>(); }

void preresolve_server_addresses(std::vector<Server>& servers, std::shared_ptr<Resolver> resolver,
                                 const PreresolveOptions& options) {
  struct Job {
    std::size_t index;
    std::string host;
  };
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    Server& server = servers[i];
    if (is_ip_literal(server.address)) continue;
    // An empty address is neither a literal nor bracketed, so it is queued like a host name.
    const std::string bare = std::string(base::ip::strip_brackets(server.address));
    if (bare != server.address) {
      server.address = bare;  // An IPv6 literal in brackets: no lookup needed.
      continue;
    }
    jobs.push_back({i, server.address});
  }
  if (jobs.empty()) return;

  const auto start = std::chrono::steady_clock::now();
  // One deadline for the whole batch: time spent in the queue counts too.
  const auto deadline = start + options.timeout;
  auto batch = std::make_shared<Batch>();
  // Sized before the first submit, as jobs write to their slot by index.
  batch->outcomes.resize(jobs.size());
  batch->pending = jobs.size();
  LookupPool& pool = options.pool != nullptr ? *options.pool : shared_lookup_pool();
  for (std::size_t slot = 0; slot < jobs.size(); ++slot) {
    // The job owns copies of what it needs; it never sees `servers`.
    pool.submit([batch, resolver, slot, host = jobs[slot].host,
                 port = servers[jobs[slot].index].port, deadline] {
      {
        std::lock_guard lock(batch->mutex);
        if (batch->abandoned) return;
      }
      Outcome outcome = look_up(*resolver, host, port, deadline);
      std::lock_guard lock(batch->mutex);
      // Checked again because the caller has by now moved `outcomes` away, and the slot may no
      // longer exist.
      if (batch->abandoned) return;
      batch->outcomes[slot] = std::move(outcome);
      --batch->pending;
      batch->changed.notify_all();
    });
  }

  std::vector<std::optional<Outcome>> outcomes;
  {
    std::unique_lock lock(batch->mutex);
    batch->changed.wait_until(lock, deadline, [&] { return batch->pending == 0; });
    // Set under the same lock as the move, so no job can store an answer in between.
    batch->abandoned = true;
    outcomes = std::move(batch->outcomes);
  }

  // Goes by list order, so warnings do not depend on which lookup ended first.
  for (std::size_t slot = 0; slot < jobs.size(); ++slot) {
    const Job& job = jobs[slot];
    Server& server = servers[job.index];
    if (!outcomes[slot]) {
      base::log::warn(LOG_TARGET,
                      "[preresolve] {} FAILED ({}ms): {}. Leaving hostname in outbound.", job.host,
                      milliseconds_since(start), timeout_text(options.timeout));
      continue;
    }
    const Outcome& outcome = *outcomes[slot];
    if (outcome.job_failed) {
      base::log::warn(LOG_TARGET, "[preresolve] join error: {}", outcome.error);
      continue;
    }
    if (!outcome.address) {
      base::log::warn(LOG_TARGET,
                      "[preresolve] {} FAILED ({}ms): {}. Leaving hostname in outbound.", job.host,
                      outcome.elapsed_ms, outcome.error);
      continue;
    }
    // Reached only on success, so a failed host leaves its server unchanged; a name already set is
    // kept.
    if (!non_empty(server.sni)) server.sni = job.host;
    server.address = *outcome.address;
  }
}

}  // namespace core::preresolve
