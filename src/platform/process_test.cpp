// The process launcher of this system with real children: the tun2proxy
// stand-in, scripted through its environment. Every child is started here and
// ended here.

#include "platform/process.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using namespace std::chrono_literals;

std::vector<std::string> tun2proxy_args(const std::vector<std::string>& bypass = {}) {
  std::vector<std::string> args = {
      "--proxy", "socks5://127.0.0.1:1080", "--setup", "--tun", "tessal-tun", "--verbosity",
      "info"};
  for (const std::string& entry : bypass) {
    args.push_back("--bypass");
    args.push_back(entry);
  }
  return args;
}

// The text a stream yields before its end, read on a thread of its own, so a
// test can bound the wait.
std::future<std::string> read_in_background(std::unique_ptr<platform::ReadStream> stream) {
  return std::async(std::launch::async,
                    [stream = std::move(stream)] { return testing_support::read_to_end(*stream); });
}

class ProcessTest : public ::testing::Test {
 protected:
  platform::LaunchSpec standin(const Value& script,
                               std::vector<std::string> args = tun2proxy_args(),
                               const std::string& name = "script.json") {
    platform::LaunchSpec spec;
    spec.program = fs::absolute(TESSAL_TUN2PROXY_STANDIN);
    spec.arguments = std::move(args);
    spec.environment = {testing_support::write_standin_script(dir_ / base::utf8::to_path(name),
                                                              Value{{"tun2proxy", script}})};
    return spec;
  }

  std::unique_ptr<platform::ChildProcess> launch(const platform::LaunchSpec& spec) {
    auto child = launcher_->launch(spec);
    EXPECT_TRUE(child) << child.error().message;
    return child ? std::move(*child) : nullptr;
  }

  // Kills a child that a failed expectation may have left running.
  static void end(platform::ChildProcess& child) {
    (void)child.kill();
    (void)child.wait_timeout(10s);
  }

  testing_support::TempDir dir_;
  std::unique_ptr<platform::ProcessLauncher> launcher_ = platform::make_process_launcher();
};

TEST_F(ProcessTest, PipesBothStreamsAndReportsTheExitCode) {
  auto spec = standin({{"stdout_bytes", 10},
                       {"stderr", Value::array({"early line\n"})},
                       {"session_after_ms", 0},
                       {"exit_after_ms", 100},
                       {"exit_code", 7}});
  spec.stdout_mode = platform::StreamMode::Pipe;
  spec.stderr_mode = platform::StreamMode::Pipe;
  auto child = launch(spec);
  ASSERT_TRUE(child);
  EXPECT_NE(child->pid(), 0u);
  auto out = read_in_background(child->take_stdout());
  auto err = read_in_background(child->take_stderr());
  EXPECT_EQ(child->take_stdout(), nullptr);
  EXPECT_EQ(child->take_stderr(), nullptr);

  ASSERT_EQ(out.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(err.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(out.get(), std::string(10, 'o'));
  const std::string err_text = err.get();
  EXPECT_EQ(err_text.rfind("early line", 0), 0u) << err_text;
  EXPECT_NE(err_text.find("Beginning #"), std::string::npos);
  auto code = child->wait();
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, 7);
  auto again = child->try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, 7);
}

// A read waits for the child's output and for a cancel together: cancelled,
// it returns while the child still runs and holds its end of the pipe, and
// so does every later read.
TEST_F(ProcessTest, ACancelledReadReturnsWhileTheChildHoldsThePipe) {
  auto spec = standin({{"stdout_bytes", 3}});  // never ends by itself
  spec.stdout_mode = platform::StreamMode::Pipe;
  auto child = launch(spec);
  ASSERT_TRUE(child);
  std::unique_ptr<platform::ReadStream> out = child->take_stdout();
  std::string first;
  char buffer[16];
  while (first.size() < 3) {
    auto got = out->read(buffer);
    ASSERT_TRUE(got && *got > 0);
    first.append(buffer, *got);
  }
  EXPECT_EQ(first, "ooo");

  auto waiting = std::async(std::launch::async, [&] { return out->read(buffer); });
  out->cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  Result<std::size_t> cancelled = waiting.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, platform::READ_CANCELLED);
  Result<std::size_t> later = out->read(buffer);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, platform::READ_CANCELLED);

  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  end(*child);
}

// Quoting that went wrong would split, join or change arguments on their way
// to the child; the stand-in writes down exactly what it received.
TEST_F(ProcessTest, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> bypass = {
      "192.0.2.1",    "two words", "",     "say \"hi\"", "C:\\dir\\",
      "C:\\my dir\\", "a\\\\\"b",  "\\\\", "tab\there",  "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93",
      "%PATH% & | <>"};
  const fs::path runs = dir_ / "runs.jsonl";
  auto spec =
      standin({{"runs_file", base::utf8::path_text(runs)}, {"exit_after_ms", 0}, {"exit_code", 0}},
              tun2proxy_args(bypass));
  auto child = launch(spec);
  ASSERT_TRUE(child);
  auto code = child->wait_timeout(10s);
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0);
  const auto records = testing_support::read_json_lines(runs);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["args"], Value(tun2proxy_args(bypass)));
  EXPECT_EQ(records[0]["pid"], child->pid());
}

TEST_F(ProcessTest, WaitsWithALimitAndKillsThroughTheRetainedHandle) {
  auto child = launch(standin(Value::object()));
  ASSERT_TRUE(child);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  auto waited = child->wait_timeout(50ms);
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);

  ASSERT_TRUE(child->kill());
  auto code = child->wait_timeout(10s);
  ASSERT_TRUE(code && *code);
  // TerminateProcess with 1 on Windows; SIGKILL (128 + 9) on Linux.
  EXPECT_TRUE(**code == 1 || **code == 137) << **code;
  // A child that has ended is left alone.
  EXPECT_TRUE(child->kill());
}

TEST_F(ProcessTest, KillsByIdOnlyAProcessOfTheGivenExecutable) {
  using Outcome = platform::ImageKill::Outcome;
  auto child = launch(standin(Value::object()));
  ASSERT_TRUE(child);
  const fs::path program = fs::absolute(TESSAL_TUN2PROXY_STANDIN);
  const fs::path copy =
      dir_ / base::utf8::to_path("copy-" + base::utf8::path_text(program.filename()));
  fs::copy_file(program, copy);

  auto other = platform::kill_process_with_image(child->pid(), copy);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(other->outcome, Outcome::OtherImage);
  EXPECT_EQ(base::utf8::to_path(other->image).filename(), program.filename());
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);

  auto killed = platform::kill_process_with_image(child->pid(), program);
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_EQ(killed->outcome, Outcome::Killed);
  auto code = child->wait_timeout(10s);
  ASSERT_TRUE(code && *code);
  EXPECT_TRUE(**code == 1 || **code == 137) << **code;
  // Ended (not yet collected on Linux, its handle still held on Windows).
  auto gone = platform::kill_process_with_image(child->pid(), program);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(gone->outcome, Outcome::Gone);
  end(*child);
}

TEST_F(ProcessTest, DiscardedOutputNeverBlocksTheChild) {
  // Far more than a pipe holds: a child writing into an unread pipe would stall.
  auto child = launch(standin({{"stdout_bytes", 4 << 20}, {"exit_after_ms", 0}, {"exit_code", 4}}));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->take_stdout(), nullptr);
  auto code = child->wait_timeout(20s);
  ASSERT_TRUE(code);
  ASSERT_TRUE(*code) << "the child blocked on its output";
  EXPECT_EQ(**code, 4);
}

// Children started side by side from two threads: a short one's pipe ends when
// it exits even while long ones run, so no long child holds its write end.
TEST_F(ProcessTest, ChildrenStartedTogetherHoldOnlyTheirOwnPipes) {
  constexpr int ROUNDS = 8;
  std::vector<std::unique_ptr<platform::ChildProcess>> long_lived;
  std::mutex long_mutex;
  std::thread starter([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      auto spec = standin(Value::object(), tun2proxy_args(), "long.json");
      spec.stderr_mode = platform::StreamMode::Pipe;
      auto child = launcher_->launch(spec);
      if (child) {
        std::lock_guard lock(long_mutex);
        long_lived.push_back(std::move(*child));
      }
    }
  });
  int ended = 0;
  // Kept until the long children are gone: a reader stuck on a pipe that one
  // of them holds can only finish then.
  std::vector<std::future<std::string>> readers;
  for (int i = 0; i < ROUNDS; ++i) {
    auto spec = standin({{"exit_after_ms", 0}, {"exit_code", 0}}, tun2proxy_args(),
                        "short" + std::to_string(i) + ".json");
    spec.stderr_mode = platform::StreamMode::Pipe;
    auto child = launch(spec);
    if (!child) continue;
    readers.push_back(read_in_background(child->take_stderr()));
    if (readers.back().wait_for(10s) == std::future_status::ready) ++ended;
    end(*child);
  }
  starter.join();
  EXPECT_EQ(long_lived.size(), static_cast<std::size_t>(ROUNDS));
  EXPECT_EQ(ended, ROUNDS);
  for (auto& child : long_lived) end(*child);
}

TEST_F(ProcessTest, RefusesWhatCannotStart) {
  platform::LaunchSpec missing;
  missing.program = dir_ / "no-such-program";
  auto not_found = launcher_->launch(missing);
  ASSERT_FALSE(not_found);
  EXPECT_NE(not_found.error().message.find("no-such-program"), std::string::npos)
      << not_found.error().message;

  auto with_nul = standin(Value::object());
  with_nul.arguments.push_back(std::string("a\0b", 3));
  auto refused = launcher_->launch(with_nul);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("NUL"), std::string::npos);
}

}  // namespace
