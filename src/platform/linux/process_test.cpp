// What the Linux backend does where Windows has something it lacks: no raw
// command tails, no Windows tools, no elevation prompt; and the process group
// that takes a tool's descendants down with it.

#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
extern "C" {
#include <sys/pidfd.h>
}

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/elevation.h"
#include "platform/file.h"
#include "platform/opener.h"
#include "testing/eventually.h"
#include "testing/process_counts.h"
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

// Runs /bin/true through a launcher of its own: whether it ran and ended
// with 0.
bool runs_true() {
  auto child = platform::make_process_launcher()->launch({.program = "/bin/true"});
  if (!child) return false;
  auto code = (*child)->wait_timeout(10s);
  return code && *code && **code == 0;
}

// Set in the copy of this test program that plays a program ending in
// TheSpawningThreadEndsAtExitAndLaunchesGoOnWithoutIt.
constexpr const char* EXIT_HOST_ENV = "TESSAL_SPAWN_EXIT_HOST";

// Registered before the first launch, so it runs after the spawning thread
// was ended and joined at exit.
void launch_at_exit() {
  std::printf("late launch %s\n", runs_true() ? "ran" : "failed");
  std::fflush(stdout);
}

// The exiting program's part: launches, forks a copy of itself that launches
// too, then exits through the static destructors.
[[noreturn]] void play_exiting_program() {
  std::atexit(launch_at_exit);
  if (!runs_true()) std::_Exit(3);
  const pid_t forked = ::fork();
  if (forked == 0) std::_Exit(runs_true() ? 0 : 4);
  int status = 0;
  while (::waitpid(forked, &status, 0) < 0 && errno == EINTR) {
  }
  const bool ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("forked copy %s\n", ran ? "ran" : "failed");
  std::fflush(stdout);
  std::exit(0);
}

// The spawning thread lives as long as the process and is joined at its exit;
// a launch after that (from an exit handler) forks on its own thread, and so
// does one in a copy of the process made by fork, which has no spawning thread.
TEST(LinuxProcessTest, TheSpawningThreadEndsAtExitAndLaunchesGoOnWithoutIt) {
  if (std::getenv(EXIT_HOST_ENV) != nullptr) play_exiting_program();
  auto launcher = platform::make_process_launcher();
  auto host = launcher->launch(
      {.program = "/proc/self/exe",
       .arguments =
           {"--gtest_filter=LinuxProcessTest.TheSpawningThreadEndsAtExitAndLaunchesGoOnWithoutIt"},
       .stdout_mode = platform::StreamMode::Pipe,
       .tree = platform::ProcessTree::Contained,
       .environment = {{EXIT_HOST_ENV, "1"}}});
  ASSERT_TRUE(host) << host.error().message;
  auto text = std::async(std::launch::async, [out = (*host)->take_stdout()] {
    return testing_support::read_to_end(*out);
  });
  auto code = (*host)->wait_timeout(20s);
  ASSERT_TRUE(code);
  // A copy that hangs holds the output too: the kill ends the whole group.
  if (!*code) (void)(*host)->kill();
  ASSERT_TRUE(*code) << "the program did not end";
  EXPECT_EQ(**code, 0);
  ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
  const std::string printed = text.get();
  EXPECT_NE(printed.find("forked copy ran\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("late launch ran\n"), std::string::npos) << printed;
}

// A FIFO whose opening for writing waits until a process opens it for
// reading: a gate that a test opens for a process waiting on it.
class Gate {
 public:
  explicit Gate(std::filesystem::path file) : file_(std::move(file)) {
    EXPECT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  // A process still waiting when a test gave up is let go too.
  ~Gate() {
    if (opened_) return;
    const int fd = ::open(file_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;  // nobody waits
    (void)!::write(fd, "go\n", 3);
    ::close(fd);
  }
  // Lets the waiting process go on, once it waits.
  void open() {
    std::ofstream(file_) << "go\n";
    opened_ = true;
  }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  bool opened_ = false;
};

// A descendant in a session of its own survives the end of the tool's process
// group and keeps its output open; the run gives up on that output and ends
// its two readers instead of leaving them waiting.
TEST(LinuxProcessTest, ToolRunCancelsOutputThatAnEscapedDescendantHolds) {
  testing_support::TempDir dir;
  Gate gate(dir.path() / "gate");
  auto launcher = platform::make_process_launcher();
  auto runner = platform::make_tool_runner(*launcher);
  const std::size_t idle = testing_support::thread_count();
  auto output = runner->run(
      {.program = "/bin/sh",
       .arguments = {"-c", "setsid /bin/sh -c 'read line < \"$0\"' \"$0\" & echo started",
                     gate.file().string()}});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message, "/bin/sh ended but its output did not");
  EXPECT_TRUE(testing_support::eventually([&] { return testing_support::thread_count() <= idle; }))
      << testing_support::thread_count() << " threads, " << idle << " before the run";
  gate.open();
}

// A child whose record goes while it runs is collected by the spawning thread
// once it ends: no thread of its own, and no zombie left.
TEST(LinuxProcessTest, ARunningChildLetGoOfIsCollectedWithoutAThread) {
  auto launcher = platform::make_process_launcher();
  auto child = launcher->launch({.program = TESSAL_TUN2PROXY_STANDIN,
                                 .arguments = {"--proxy", "socks5://127.0.0.1:1080", "--setup",
                                               "--tun", "tessal-tun", "--verbosity", "info"}});
  ASSERT_TRUE(child) << child.error().message;
  const std::size_t children = testing_support::child_count();
  // Unreaped until it ends, so the id is still the child's.
  const int pidfd = static_cast<int>(::pidfd_open(static_cast<pid_t>((*child)->pid()), 0));
  ASSERT_GE(pidfd, 0);
  const std::size_t threads = testing_support::thread_count();
  child->reset();
  EXPECT_LE(testing_support::thread_count(), threads);
  ASSERT_EQ(::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0), 0);
  ::close(pidfd);
  EXPECT_TRUE(
      testing_support::eventually([&] { return testing_support::child_count() < children; }));
}

// The opener starts xdg-open and returns; xdg-open (here a script on PATH that
// waits for the test) is collected when it ends, without a thread of its own.
TEST(LinuxProcessTest, TheOpenerLeavesNeitherAThreadNorAZombie) {
  testing_support::TempDir dir;
  Gate gate(dir.path() / "gate");
  const std::filesystem::path script = dir.path() / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\nread line < \"" << gate.file().string() << "\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1);
  // The spawning thread, which collects it, exists once anything was launched.
  ASSERT_TRUE(runs_true());

  const std::size_t children = testing_support::child_count();
  const std::size_t threads = testing_support::thread_count();
  auto opened = platform::make_opener()->open_url("https://example.invalid/");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_LE(testing_support::thread_count(), threads);
  EXPECT_EQ(testing_support::child_count(), children + 1);
  gate.open();
  EXPECT_TRUE(
      testing_support::eventually([&] { return testing_support::child_count() <= children; }));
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
