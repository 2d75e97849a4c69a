// The threads of one child: joined when their owner lets go, also when the
// last owner was one of them.

#include "core/child_threads.h"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/fake_process.h"
#include "testing/process_counts.h"

namespace {

using testing_support::eventually;
using testing_support::idle_thread_count;
using testing_support::thread_count;

std::shared_ptr<platform::ChildProcess> fake_child(testing_support::FakeProcessLauncher& launcher) {
  auto launched = launcher.launch({});
  EXPECT_TRUE(launched);
  return launched ? std::shared_ptr<platform::ChildProcess>(std::move(*launched)) : nullptr;
}

// A thread that drops the last owner of its own set cannot wait for itself:
// it is handed over, and joined once it has finished when the next such
// thread comes; none is left behind.
TEST(ChildThreadsTest, AThreadThatLetsGoOfItsOwnSetIsJoinedLater) {
  testing_support::FakeProcessLauncher launcher;
  base::OwnedThreads& outlived = core::ChildThreads::outlived_sets();
  const std::size_t idle = idle_thread_count();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto set = std::make_shared<core::ChildThreads>(fake_child(launcher));
    std::promise<void> gate;
    set->start([own = set, opened = gate.get_future()](std::stop_token) { opened.wait(); });
    set.reset();
    gate.set_value();
    ASSERT_TRUE(eventually([&] { return thread_count() <= idle; }))
        << thread_count() << " threads, " << idle << " before the set";
    // Held, not detached; the first is joined as the second comes.
    if (round == 0) {
      EXPECT_GE(outlived.size(), 1u);
    }
  }
  EXPECT_EQ(outlived.size(), 1u);
}

// The usual case: the owner's end() stops and joins every thread, and kills
// a child that still runs.
TEST(ChildThreadsTest, EndStopsJoinsAndKillsARunningChild) {
  testing_support::FakeProcessLauncher launcher;
  auto state = launcher.expect({.exit_code = std::nullopt});
  const std::size_t idle = idle_thread_count();
  core::ChildThreads threads(fake_child(launcher));
  bool stopped = false;
  threads.start([&](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait(lock, stop, [] { return false; });
    stopped = stop.stop_requested();
  });
  threads.end();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(state->killed());
  EXPECT_TRUE(eventually([&] { return thread_count() <= idle; }));
}

}  // namespace
