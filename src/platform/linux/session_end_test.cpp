#include "platform/session_end.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/process.h"
#include "testing/standin.h"

namespace {

constexpr std::array<int, 3> SESSION_SIGNALS = {SIGTERM, SIGHUP, SIGINT};

// Sets each signal's disposition for the test and puts the earlier ones back.
class Dispositions {
 public:
  Dispositions() {
    for (std::size_t i = 0; i < SESSION_SIGNALS.size(); ++i) {
      ::sigaction(SESSION_SIGNALS[i], nullptr, &earlier_[i]);
    }
  }
  ~Dispositions() {
    for (std::size_t i = 0; i < SESSION_SIGNALS.size(); ++i) {
      ::sigaction(SESSION_SIGNALS[i], &earlier_[i], nullptr);
    }
  }
  static void set(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigaction(signal, &action, nullptr);
  }
  static void (*handler(int signal))(int) {
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    return now.sa_handler;
  }

 private:
  std::array<struct sigaction, SESSION_SIGNALS.size()> earlier_{};
};

// The signals reach the handler on the watch's thread, by name; one ignored
// when the watch began (nohup, a script's background job) stays ignored; a
// second watch is refused; once the watch is gone each signal's earlier
// handling is back.
TEST(SessionEndWatchTest, TheSignalsReachTheHandlerAndTheirEarlierHandlingComesBack) {
  Dispositions kept;
  Dispositions::set(SIGTERM, SIG_DFL);
  Dispositions::set(SIGINT, SIG_DFL);
  Dispositions::set(SIGHUP, SIG_IGN);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> heard;
  {
    auto watch = platform::watch_session_end([&](std::string_view what) {
      std::lock_guard lock(mutex);
      heard.emplace_back(what);
      changed.notify_all();
    });
    ASSERT_TRUE(watch) << watch.error().message;
    auto second = platform::watch_session_end([](std::string_view) {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "the session's end is watched already");

    for (int signal : {SIGHUP, SIGTERM, SIGINT}) ASSERT_EQ(::kill(::getpid(), signal), 0);
    std::unique_lock lock(mutex);
    // A bound against a hang only: the handler's thread wakes at once.
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return heard.size() >= 2; }));
    EXPECT_THAT(heard, ::testing::UnorderedElementsAre("SIGTERM", "SIGINT"));
  }
  EXPECT_EQ(Dispositions::handler(SIGTERM), SIG_DFL);
  EXPECT_EQ(Dispositions::handler(SIGINT), SIG_DFL);
  EXPECT_EQ(Dispositions::handler(SIGHUP), SIG_IGN);
  // A watch may begin again once the first is gone.
  auto again = platform::watch_session_end([&](std::string_view what) {
    std::lock_guard lock(mutex);
    heard.emplace_back(what);
  });
  ASSERT_TRUE(again) << again.error().message;
}

// The tunnel helper's gentle stop is a SIGINT: a child started while the
// watch runs (here with SIGINT ignored in this process too) has each of the
// session's signals at its default, none held back.
TEST(SessionEndWatchTest, ChildrenStartWithTheSignalsAtTheirDefaults) {
  Dispositions kept;
  Dispositions::set(SIGINT, SIG_IGN);
  auto watch = platform::watch_session_end([](std::string_view) {});
  ASSERT_TRUE(watch) << watch.error().message;

  auto launcher = platform::make_process_launcher();
  auto child = launcher->launch({.program = "/bin/cat",
                                 .arguments = {"/proc/self/status"},
                                 .stdout_mode = platform::StreamMode::Pipe});
  ASSERT_TRUE(child) << child.error().message;
  auto out = (*child)->take_stdout();
  const std::string status = testing_support::read_to_end(*out);
  ASSERT_TRUE((*child)->wait());
  for (const char* line : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
    const std::size_t at = status.find(line);
    ASSERT_NE(at, std::string::npos) << status;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    for (int signal : SESSION_SIGNALS) {
      EXPECT_EQ(mask & (1ULL << (signal - 1)), 0u) << line << " holds signal " << signal;
    }
  }
}

}  // namespace
