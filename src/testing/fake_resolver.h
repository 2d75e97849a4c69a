#pragma once

// A resolver for tests that asks no name server: every lookup is recorded
// (host and deadline) and is either failed at once with a fixed text or left
// unanswered, deadline or not, until the resolver goes ("resolver shut down").
// An unanswered lookup stands for name servers that never reply; the failing
// kind shows that a caller asked no lookup at all. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/resolver.h"

namespace testing_support {

class FakeResolver final : public platform::Resolver {
 public:
  // Answers every lookup at once, on the caller's thread, with `failure`;
  // nothing: never answers.
  explicit FakeResolver(std::optional<std::string> failure = std::nullopt)
      : failure_(std::move(failure)) {}
  ~FakeResolver() override;

  void resolve(std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
               platform::LookupCallback done) override;

  // The hosts asked for so far, in order.
  std::vector<std::string> hosts() const;
  // The deadline of the first lookup asked for (none before one).
  std::optional<std::chrono::steady_clock::time_point> first_deadline() const;
  // Waits until `count` lookups have been asked for, up to 20 s of real time.
  bool await_lookups(std::size_t count) const;

 private:
  const std::optional<std::string> failure_;
  mutable std::mutex mutex_;
  mutable std::condition_variable asked_;
  std::vector<std::string> hosts_;
  std::vector<std::chrono::steady_clock::time_point> deadlines_;
  std::vector<platform::LookupCallback> waiting_;
};

}  // namespace testing_support
