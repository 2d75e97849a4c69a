// The test application's own order of going: its runtime outlives everything
// that still posts into it.

#include "testing/test_app.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "testing/manual_clock.h"

namespace {

// A lookup still waiting when the application goes is answered by the loopback
// network's resolver thread as it shuts down; that answer is posted into the
// runtime, which must still be there (it is dropped there, not run).
TEST(TestAppTest, TheRuntimeOutlivesTheLastAnswerOfTheLoopbackNetwork) {
  auto clock = std::make_shared<testing_support::ManualClock>();
  const std::weak_ptr<base::runtime::Clock> runtime_clock = clock;
  std::atomic<int> answered_with_runtime{0};
  std::atomic<int> answered_without_runtime{0};
  {
    testing_support::TestApp app({.clock = std::move(clock)});
    app.network().delay("slow.test", std::chrono::hours(1));
    app.services().resolver().resolve(
        "slow.test", 80, std::chrono::steady_clock::now() + std::chrono::hours(2),
        [&, executor = app.runtime().executor()](platform::LookupResult) {
          // Only the runtime holds the clock: it is there while the runtime is.
          if (runtime_clock.expired()) {
            ++answered_without_runtime;
            return;
          }
          ++answered_with_runtime;
          asio::post(executor, [] {});
        });
    ASSERT_EQ(app.network().lookups(), std::vector<std::string>{"slow.test"});
  }
  EXPECT_EQ(answered_without_runtime, 0);
  EXPECT_EQ(answered_with_runtime, 1);
}

}  // namespace
