// The thread count that tests compare against a count taken before: a thread
// is out of it once it has been joined, even while the system is still taking
// it down.

#include "testing/process_counts.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Threads that keep taking and giving back large blocks of memory, as a busy
// program's allocator does: the end of a joined thread waits for the address
// space meanwhile, so it is still listed well after its join. Free-running:
// most joins land in that window without the exiting threads left out.
TEST(ThreadCountTest, AJoinedThreadIsNotCountedWhileTheSystemEndsIt) {
  std::atomic<bool> done{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 3; ++i) {
    churn.emplace_back([&done] {
      while (!done.load()) {
        std::vector<char> block(32 << 20);
        for (std::size_t at = 0; at < block.size(); at += 4096) block[at] = 1;
      }
    });
  }
#ifdef _WIN32
  // A thread snapshot under wine costs far more than a listing of /proc.
  constexpr int ROUNDS = 200;
#else
  constexpr int ROUNDS = 2000;
#endif
  const std::size_t before = testing_support::thread_count();
  int miscounted = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    std::thread([] {}).join();
    if (testing_support::thread_count() != before) ++miscounted;
  }
  done.store(true);
  for (std::thread& thread : churn) thread.join();
  EXPECT_EQ(miscounted, 0);
}

}  // namespace
