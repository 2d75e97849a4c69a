/*
 * Checks the text forms of a connection state, the manager's record with its fallbacks on a broken
 * lock, and the guard that admits one connection operation at a time. Each manager test builds its
 * own manager, so no state passes between tests. The guard tests use try_acquire_op(), which
 * yields a guard or nothing, and read the shared flag op_in_progress to see whether a guard is
 * held.
 */
#include "core/activity/connection.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/connection_flow/connection_flow.h"

namespace core::connection {
namespace {

using Kind = ConnectionState::Kind;

TEST(ConnectionStateTest, TextForms) {
  struct Row {
    ConnectionState state;
    const char* word;
    const char* debug;
    const char* json;
  };
  const Row rows[] = {
      {DISCONNECTED, "Disconnected", "Disconnected", R"("Disconnected")"},
      {CONNECTING, "Connecting", "Connecting", R"("Connecting")"},
      {CONNECTED, "Connected", "Connected", R"("Connected")"},
      {DISCONNECTING, "Disconnecting", "Disconnecting", R"("Disconnecting")"},
      {ConnectionState::error("sing-box process died"), "Error",
       R"(Error("sing-box process died"))", R"({"Error":"sing-box process died"})"},
      {ConnectionState::error("say \"hi\"\\\n\x01"), "Error", R"(Error("say \"hi\"\\\n\u{1}"))",
       R"({"Error":"say \"hi\"\\\n\u0001"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.debug);
    EXPECT_EQ(row.state.word(), row.word);
    EXPECT_EQ(row.state.debug_text(), row.debug);
    EXPECT_EQ(base::json::to_compact(row.state.to_json()), row.json);
  }
}

TEST(ConnectionManagerTest, NewRecordIsDisconnectedAndEmpty) {
  ConnectionManager manager;
  EXPECT_EQ(manager.get_state(), DISCONNECTED);
  EXPECT_FALSE(manager.get_active_server());
  EXPECT_FALSE(manager.get_started_at());
  EXPECT_EQ(manager.get_speed(), TrafficFigures{});
  EXPECT_EQ(manager.get_traffic(), TrafficFigures{});
}

TEST(ConnectionManagerTest, SamplesSumIntoTotalsAndResetKeepsTheStartTime) {
  ConnectionManager manager;
  // Set before the samples, so that the last check can show that the reset leaves it alone.
  manager.set_started_at("2026-01-01T00:00:00Z");
  manager.update_traffic(10, 20);
  manager.update_traffic(5, 5);
  EXPECT_EQ(manager.get_speed(), (TrafficFigures{5, 5}));
  EXPECT_EQ(manager.get_traffic(), (TrafficFigures{15, 25}));
  manager.reset_traffic();
  EXPECT_EQ(manager.get_speed(), TrafficFigures{});
  EXPECT_EQ(manager.get_traffic(), TrafficFigures{});
  EXPECT_EQ(manager.get_started_at(), "2026-01-01T00:00:00Z");
}

TEST(ConnectionManagerTest, TotalsWrapAround) {
  ConnectionManager manager;
  // UINT64_MAX + 2 wraps to 1, while the download side stays at 1 + 0 = 1.
  manager.update_traffic(UINT64_MAX, 1);
  manager.update_traffic(2, 0);
  EXPECT_EQ(manager.get_traffic(), (TrafficFigures{1, 1}));
}

TEST(ConnectionManagerTest, BrokenLockFallsBackInEveryOperation) {
  ConnectionManager manager;
  // The fields get real values first, so the empty answers further down must come from the
  // fallbacks and not from a fresh record.
  server::Server server;
  server.id = "a";
  manager.set_active_server(server);
  manager.set_started_at("t");
  manager.update_traffic(1, 2);
  // The exception has two effects, both checked here: it reaches the caller and it leaves the lock
  // broken.
  EXPECT_THROW(manager.modify([](ConnectionStateInternal&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  ASSERT_TRUE(manager.is_broken());

  EXPECT_EQ(manager.get_state(), ConnectionState::error("lock poisoned"));
  EXPECT_EQ(base::json::to_compact(manager.get_state().to_json()), R"({"Error":"lock poisoned"})");
  EXPECT_FALSE(manager.get_active_server());
  EXPECT_FALSE(manager.get_started_at());
  EXPECT_EQ(manager.get_traffic(), TrafficFigures{});
  EXPECT_EQ(manager.get_speed(), TrafficFigures{});
  // Writers do nothing and do not throw.
  manager.set_state(CONNECTED);
  manager.update_traffic(5, 5);
  EXPECT_EQ(manager.get_state().kind(), Kind::Error);
}

TEST(OpGuardTest, OneHolderAtATimeAndEveryWayOutReleases) {
  commands::connection_flow::ConnectionStateWrapper wrapper;
  {
    auto first = wrapper.try_acquire_op();
    // Must stop the test on failure, since the guard is dereferenced below.
    ASSERT_TRUE(first);
    EXPECT_FALSE(wrapper.try_acquire_op());
    // Moving the guard keeps the flag taken; only the last holder releases.
    auto moved = std::move(*first);
    // Destroys the moved-from guard, which must not clear the flag that `moved` now holds.
    first.reset();
    EXPECT_TRUE(wrapper.op_in_progress->load());
  }
  EXPECT_FALSE(wrapper.op_in_progress->load());
  EXPECT_TRUE(wrapper.try_acquire_op());
  // A guard that outlives its wrapper still releases its flag.
  std::optional<commands::connection_flow::OpGuard> survivor;
  std::shared_ptr<std::atomic<bool>> flag;
  {
    commands::connection_flow::ConnectionStateWrapper short_lived;
    // A second owner of the flag, so that it can still be read once the wrapper is gone.
    flag = short_lived.op_in_progress;
    survivor = short_lived.try_acquire_op();
  }
  survivor.reset();
  EXPECT_FALSE(flag->load());
}

TEST(OpGuardTest, HundredRacingCallersGetExactlyOneGuard) {
  commands::connection_flow::ConnectionStateWrapper wrapper;
  std::atomic<int> granted{0};
  std::atomic<bool> go{false};
  // One slot per thread lets the threads store their results without a lock. The winner's guard
  // also stays alive here until after the joins; released earlier, it would let a second caller
  // succeed and the count could exceed 1.
  std::vector<std::optional<commands::connection_flow::OpGuard>> guards(100);
  std::vector<std::thread> threads;
  for (int i = 0; i < 100; ++i) {
    // `i` is copied because the loop goes on changing it. The other locals are captured by
    // reference, which holds because every thread is joined before they go out of scope.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      guards[i] = wrapper.try_acquire_op();
      if (guards[i]) ++granted;
    });
  }
  // The threads spin until this store, so all 100 exist before the first one tries.
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), 1);
}

}  // namespace
}  // namespace core::connection
