// What the Linux backend does where Windows has something it lacks: no raw
// command tails, no Windows tools, no elevation prompt; and the process group
// that takes a tool's descendants down with it.

#include "platform/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/elevation.h"
#include "platform/file.h"
#include "testing/eventually.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Set in the copy of this test program that plays Tessal in
// ChildrenEndWithTheirKilledParent: a folder for the engine's document.
constexpr const char* HOST_ENV = "TESSAL_PARENT_DEATH_HOST";

// The host's part: starts the engine stand-in and the tunnel helper stand-in
// from a thread that ends at once, prints their pids, and waits to be killed.
[[noreturn]] void play_host(const std::filesystem::path& dir) {
  const std::uint16_t port = testing_support::free_loopback_ports(1).front();
  const auto document = dir / "sing-box-config.json";
  (void)platform::write_file_durably(
      document, "{\"experimental\":{\"clash_api\":{\"external_controller\":\"127.0.0.1:" +
                    std::to_string(port) + "\"}}}");
  auto launcher = platform::make_process_launcher();
  std::unique_ptr<platform::ChildProcess> engine, helper;
  pid_t launching_thread = 0;
  std::thread([&] {
    launching_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    auto started = launcher->launch({.program = TESSAL_SINGBOX_STANDIN,
                                     .arguments = {"run", "-c", document.string()},
                                     .tree = platform::ProcessTree::Contained});
    if (started) engine = std::move(*started);
    started = launcher->launch({.program = TESSAL_TUN2PROXY_STANDIN,
                                .arguments = {"--proxy", "socks5://127.0.0.1:1080", "--setup",
                                              "--tun", "tessal-tun", "--verbosity", "info"},
                                .console = platform::ConsoleMode::HiddenConsoleGroup});
    if (started) helper = std::move(*started);
  }).join();
  // Gone from the task list only once the kernel has dealt with its children.
  const auto task = "/proc/self/task/" + std::to_string(launching_thread);
  (void)testing_support::eventually([&] { return !std::filesystem::exists(task); });
  if (!engine || !helper) std::_Exit(3);
  std::printf("\npids %u %u\n", engine->pid(), helper->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}

// Whether the process behind `pidfd` ends within `limit`.
bool ends_within(int pidfd, std::chrono::milliseconds limit) {
  pollfd ready{pidfd, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
}

// Tessal killed outright takes its engine and tunnel helper with it, even
// though the thread that started them ended long before.
TEST(LinuxProcessTest, ChildrenEndWithTheirKilledParent) {
  if (const char* dir = std::getenv(HOST_ENV)) play_host(dir);
  testing_support::TempDir dir;
  auto launcher = platform::make_process_launcher();
  auto host = launcher->launch(
      {.program = "/proc/self/exe",
       .arguments = {"--gtest_filter=LinuxProcessTest.ChildrenEndWithTheirKilledParent"},
       .stdout_mode = platform::StreamMode::Pipe,
       .environment = {{HOST_ENV, dir.path().string()}}});
  ASSERT_TRUE(host) << host.error().message;
  // The test framework writes its own lines first.
  std::string text;
  std::size_t at = std::string::npos;
  {
    auto out = (*host)->take_stdout();
    char buffer[256];
    while ((at = text.find("\npids ")) == std::string::npos ||
           text.find('\n', at + 1) == std::string::npos) {
      auto got = out->read(buffer);
      if (!got || *got == 0) break;
      text.append(buffer, *got);
    }
  }
  ASSERT_NE(at, std::string::npos) << "the host printed: " << text;
  std::istringstream pids(text.substr(at + 6));
  pid_t engine = 0, helper = 0;
  ASSERT_TRUE(pids >> engine >> helper) << "the host printed: " << text;
  // Both are still unreaped children of the host, so the ids are theirs.
  const int engine_fd = static_cast<int>(::pidfd_open(engine, 0));
  const int helper_fd = static_cast<int>(::pidfd_open(helper, 0));
  ASSERT_GE(engine_fd, 0);
  ASSERT_GE(helper_fd, 0);
  EXPECT_FALSE(ends_within(engine_fd, 0ms)) << "the engine died with the thread that started it";
  EXPECT_FALSE(ends_within(helper_fd, 0ms)) << "the helper died with the thread that started it";

  ASSERT_TRUE((*host)->kill());
  ASSERT_TRUE((*host)->wait());
  EXPECT_TRUE(ends_within(engine_fd, 10s)) << "the engine outlived its killed parent";
  EXPECT_TRUE(ends_within(helper_fd, 10s)) << "the helper outlived its killed parent";
  for (int fd : {engine_fd, helper_fd}) {
    (void)::pidfd_send_signal(fd, SIGKILL, nullptr, 0);
    ::close(fd);
  }
}

TEST(LinuxProcessTest, RefusesRawCommandTails) {
  auto launcher = platform::make_process_launcher();
  platform::LaunchSpec spec;
  spec.program = "/bin/sh";
  spec.raw_tail = "-c true";
  auto refused = launcher->launch(spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "/bin/sh: a raw command tail is for cmd.exe and is not supported here");
}

TEST(LinuxProcessTest, ToolRunnerHasNoWindowsTools) {
  auto launcher = platform::make_process_launcher();
  auto runner = platform::make_tool_runner(*launcher);
  EXPECT_FALSE(runner->has_windows_tools());
  // Linux has a route and a netstat of its own; they must never stand in.
  auto refused = runner->run({.program = "route", .arguments = {"print", "0.0.0.0"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "route is a Windows tool and is not run on this system");
}

// The shell ends at once, but the sleep it left behind holds the output pipe:
// the run ends that too instead of waiting for it.
TEST(LinuxProcessTest, ToolRunEndsDescendantsThatHoldItsOutput) {
  auto launcher = platform::make_process_launcher();
  auto runner = platform::make_tool_runner(*launcher);
  const auto started = std::chrono::steady_clock::now();
  auto output = runner->run({.program = "/bin/sh", .arguments = {"-c", "sleep 60 & echo started"}});
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->exit_code, 0);
  EXPECT_EQ(output->stdout_text, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(LinuxProcessTest, ElevationIsNeverAskedFor) {
  auto elevation = platform::make_elevation(platform::ElevatedCopy::No);
  auto refused = elevation->relaunch_elevated("/bin/true");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("not supported on this system"), std::string::npos);
  EXPECT_EQ(platform::make_elevation(platform::ElevatedCopy::Yes)->origin(),
            platform::ElevatedCopy::Yes);
}

}  // namespace
