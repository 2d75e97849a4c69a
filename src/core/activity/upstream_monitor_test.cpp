#include "core/activity/upstream_monitor.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/manual_clock.h"
#include "testing/test_app.h"

namespace {

using testing_support::eventually;

using namespace std::chrono_literals;
using core::upstream_monitor::Grace;
using core::upstream_monitor::Monitor;

// Waits, in real time and at most 10 s, for `condition`; the limit only keeps
// a broken build from hanging.
class UpstreamMonitorTest : public ::testing::Test {
 protected:
  UpstreamMonitorTest() : app_(testing_support::TestApp::Options{.clock = clock_}) {}
  ~UpstreamMonitorTest() override { retire_watchers(monitor_, app_, *clock_); }

  // Ends every watcher before the runtime goes: a reset retires them, and
  // they end at their next check.
  static void retire_watchers(Monitor& monitor, testing_support::TestApp& app,
                              testing_support::ManualClock& clock) {
    monitor.reset(app.handle(), Grace::Off);
    if (monitor.running_watchers() == 0) return;
    EXPECT_TRUE(clock.await_sleepers(1));
    clock.advance(core::upstream_monitor::WATCHER_INTERVAL);
    EXPECT_TRUE(eventually([&] { return monitor.running_watchers() == 0; }));
  }

  // The payloads of upstream-status-changed so far, in order.
  std::vector<std::string> statuses() const {
    std::vector<std::string> words;
    for (const auto& event : app_.events()) {
      if (event.name == core::upstream_monitor::UPSTREAM_STATUS_EVENT) {
        words.push_back(event.payload.get<std::string>());
      }
    }
    return words;
  }

  void fail() { monitor_.note_outbound_failure(app_.handle()); }
  void succeed() { monitor_.note_outbound_success(app_.handle()); }

  // Moves the clock by one watcher interval and waits until the watcher has
  // checked: it sleeps again, or it has ended.
  void watcher_step() {
    ASSERT_TRUE(clock_->await_sleepers(1));
    clock_->advance(core::upstream_monitor::WATCHER_INTERVAL);
    ASSERT_TRUE(
        eventually([&] { return clock_->sleepers() == 1 || monitor_.running_watchers() == 0; }));
  }

  std::shared_ptr<testing_support::ManualClock> clock_ =
      std::make_shared<testing_support::ManualClock>();
  Monitor monitor_;
  testing_support::TestApp app_;
};

TEST_F(UpstreamMonitorTest, ThreeFailuresWithinTheWindowMakeTheStatusDown) {
  struct Row {
    const char* name;
    // The clock's step before each failure.
    std::vector<std::chrono::milliseconds> steps;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"three in a row", {0ms, 0ms, 0ms}, {"down"}},
      {"a fourth sends nothing more", {0ms, 10s, 10s, 1s}, {"down"}},
      {"first and third exactly 30 s apart", {0ms, 15s, 15s}, {"down"}},
      {"the first two have aged out", {0ms, 0ms, 30001ms}, {}},
      {"two only", {0ms, 29s}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto clock = std::make_shared<testing_support::ManualClock>();
    Monitor monitor;
    testing_support::TestApp app(testing_support::TestApp::Options{.clock = clock});
    for (auto step : row.steps) {
      clock->advance(step);
      monitor.note_outbound_failure(app.handle());
    }
    std::vector<std::string> words;
    for (const auto& event : app.events()) words.push_back(event.payload.get<std::string>());
    EXPECT_EQ(words, row.expected);
    EXPECT_EQ(monitor.snapshot().down, !row.expected.empty());
    retire_watchers(monitor, app, *clock);
  }
}

// The change to "down" has left the lock but not yet sent its event when a
// reset makes the status "ok" and sends that: the older event must not come
// last, or the tray stays red while the status is "ok".
TEST_F(UpstreamMonitorTest, RacingChangesNeverEndOnAnOlderStatus) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> transitions{0};
  monitor_.set_transition_hook([&] {
    if (transitions.fetch_add(1) != 0) return;
    entered.set_value();
    released.wait();
  });
  fail();
  fail();
  std::thread failing([&] { fail(); });
  entered.get_future().wait();
  monitor_.reset(app_.handle(), Grace::Off);
  release.set_value();
  failing.join();
  EXPECT_FALSE(monitor_.snapshot().down);
  ASSERT_FALSE(statuses().empty());
  EXPECT_EQ(statuses().back(), "ok");
}

TEST_F(UpstreamMonitorTest, AGraceIgnoresFailuresForFiveSeconds) {
  monitor_.reset(app_.handle(), Grace::On);
  fail();
  clock_->advance(4999ms);
  fail();
  EXPECT_TRUE(monitor_.snapshot().failures.empty());
  clock_->advance(1ms);
  fail();
  EXPECT_EQ(monitor_.snapshot().failures.size(), 1u);
  EXPECT_FALSE(monitor_.snapshot().grace_until.has_value());
  fail();
  fail();
  EXPECT_EQ(statuses(), std::vector<std::string>{"down"});

  // A reset without grace cancels one still running.
  monitor_.reset(app_.handle(), Grace::On);
  monitor_.reset(app_.handle(), Grace::Off);
  EXPECT_FALSE(monitor_.snapshot().grace_until.has_value());
}

TEST_F(UpstreamMonitorTest, FiveSuccessesAfterTheLastFailureMakeTheStatusOk) {
  // While ok, successes are not even recorded.
  succeed();
  EXPECT_TRUE(monitor_.snapshot().successes.empty());
  fail();
  fail();
  fail();
  for (int i = 0; i < 4; ++i) succeed();
  fail();  // clears the four
  for (int i = 0; i < 4; ++i) succeed();
  EXPECT_TRUE(monitor_.snapshot().down);
  EXPECT_EQ(statuses(), std::vector<std::string>{"down"});
  succeed();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"down", "ok"}));
  const auto state = monitor_.snapshot();
  EXPECT_FALSE(state.down);
  EXPECT_TRUE(state.failures.empty());
  EXPECT_TRUE(state.successes.empty());
  // The watcher of that "down" is retired and ends without a word.
  watcher_step();
  EXPECT_TRUE(eventually([&] { return monitor_.running_watchers() == 0; }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"down", "ok"}));
}

TEST_F(UpstreamMonitorTest, TheWatcherSendsOkBetweenThirtyAndThirtyFiveSecondsAfterTheLastFailure) {
  fail();
  fail();
  clock_->advance(2s);
  fail();  // the last failure, at 2 s
  ASSERT_EQ(statuses(), std::vector<std::string>{"down"});
  // Checks at 7, 12, ... 32 s: the failure of 2 s is still within the window
  // at 32 s (exactly 30 s old).
  for (int check = 0; check < 6; ++check) watcher_step();
  EXPECT_EQ(statuses(), std::vector<std::string>{"down"});
  watcher_step();  // 37 s
  EXPECT_TRUE(eventually([&] { return statuses().size() == 2; }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"down", "ok"}));
  EXPECT_TRUE(eventually([&] { return monitor_.running_watchers() == 0; }));
}

TEST_F(UpstreamMonitorTest, AFailureEveryTwentySecondsKeepsTheStatusDown) {
  fail();
  fail();
  fail();
  for (int round = 0; round < 12; ++round) {
    for (int check = 0; check < 4; ++check) watcher_step();
    fail();
  }
  EXPECT_EQ(statuses(), std::vector<std::string>{"down"});
  EXPECT_EQ(monitor_.running_watchers(), 1u);
}

TEST_F(UpstreamMonitorTest, AResetSendsOkOnlyWhenDownAndRetiresTheWatcher) {
  monitor_.reset(app_.handle(), Grace::Off);
  EXPECT_TRUE(statuses().empty());
  fail();
  fail();
  fail();
  monitor_.reset(app_.handle(), Grace::Off);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"down", "ok"}));
  watcher_step();
  EXPECT_TRUE(eventually([&] { return monitor_.running_watchers() == 0; }));
  clock_->advance(60s);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"down", "ok"}));
}

TEST_F(UpstreamMonitorTest, AFailedEmitKeepsTheChangeOfStatus) {
  app_.fail_emits("no window");
  fail();
  fail();
  fail();
  EXPECT_TRUE(monitor_.snapshot().down);
}

TEST(UpstreamLinesTest, RecognisesOutboundFailuresAndSuccesses) {
  struct Row {
    const char* name;
    const char* line;
    bool failure;
    bool success;
  };
  const Row rows[] = {
      {"refused dial",
       "connection: open connection to 1.2.3.4:443 using outbound/vless[s1]: dial tcp: connect: "
       "connection refused",
       true, false},
      {"timeout", "connection: open connection to x: i/o timeout", true, false},
      {"deadline", "connection: open connection to x: context deadline exceeded", true, false},
      {"open connection without a known reason",
       "connection: open connection to x using outbound/vless[s1]: outbound connection to x", false,
       true},
      {"reason without open connection", "dns: i/o timeout", false, false},
      {"case matters", "Connection: Open Connection to x: i/o timeout", false, false},
      {"vless success", "outbound/vless[s1]: outbound connection to 1.2.3.4:443", false, true},
      {"success shape with ERROR", "ERROR outbound/vless[s1]: outbound connection to x", false,
       false},
      {"other protocol", "outbound/trojan[s1]: outbound connection to x", false, false},
      {"no trailing blank", "outbound/vless[s1]: outbound connection to", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(core::upstream_monitor::line_indicates_outbound_failure(row.line), row.failure);
    EXPECT_EQ(core::upstream_monitor::line_indicates_outbound_success(row.line), row.success);
  }
}

}  // namespace
