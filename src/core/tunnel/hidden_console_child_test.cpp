// The hidden console child: the line rules of its standard-error reader, the
// gentle stop's helper run and its waits, the helper mode's exit codes, and
// the whole round with the tun2proxy stand-in and this executable as the
// helper (its main(), testing/helper_mode_main.cpp, answers the helper mode
// through the program's own entry step).

#include "core/tunnel/hidden_console_child.h"

#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/startup.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "testing/fake_process.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"
#include "testing/wine.h"

namespace {

namespace fs = std::filesystem;
namespace hcc = core::hidden_console_child;
using base::json::Value;
using namespace std::chrono_literals;
using testing_support::FakeChildScript;
using testing_support::FakeProcessLauncher;
using testing_support::ScriptedStream;

// The switch the gentle stop starts its helper with is the one the entry answers.
static_assert(lib::startup::HELPER_SWITCH == hcc::HELPER_MODE_SWITCH);

// U+FFFD, the replacement character, written out as its three UTF-8 bytes.
constexpr const char* REPLACEMENT = "\xef\xbf\xbd";
constexpr const char* WINE_CANNOT_BREAK =
    "wine does not pass CTRL_BREAK_EVENT on to a console process group";

// Each element is the outcome of scripted reading, either bytes or an error. drain_lines runs on
// this thread, so the vector needs no lock.
std::vector<std::string> drain(std::vector<Result<std::string>> reads) {
  std::vector<std::string> lines;
  hcc::PipeReader::drain_lines(std::make_unique<ScriptedStream>(std::move(reads)),
                               [&](std::string line) { lines.push_back(std::move(line)); });
  return lines;
}

TEST(PipeReaderTest, SplitsLinesAndStripsTheirEnds) {
  struct Row {
    const char* name;
    std::vector<Result<std::string>> reads;
    std::vector<std::string> lines;
  };
  // With its line feed this makes 20001 bytes, more than two buffers of 8192, so the line has to
  // be put together from three reads.
  const std::string long_line(20000, 'x');
  // In the third row "a\r\r\n\n\r\n" is cut at its three line feeds into "a\r\r", "" and "\r",
  // which strip to "a" and two empty lines. In the row with bad bytes, ff and fe give one
  // replacement each, while the cut-off sequence e2 82 gives a single one. That literal is split
  // before "bad" because the hex escape would otherwise swallow its letters. In the last row "par"
  // is lost with the read error and the text after it is never read.
  const Row rows[] = {
      {"line feeds", {std::string("a\nb\n")}, {"a", "b"}},
      {"last line without end", {std::string("a\r\nb")}, {"a", "b"}},
      {"every trailing CR and LF", {std::string("a\r\r\n\n\r\n")}, {"a", "", ""}},
      {"lone CR inside stays", {std::string("a\rb\n")}, {"a\rb"}},
      {"nothing", {}, {}},
      {"split across reads",
       {std::string("ab"), std::string("c\nd"), std::string("e\n")},
       {"abc", "de"}},
      {"longer than the buffer", {long_line + "\n"}, {long_line}},
      {"not UTF-8 is replaced and reading goes on",
       {std::string("ok\n\xff\xfe"
                    "bad\n"),
        std::string("\xe2\x82"), std::string("\n after\n")},
       {"ok", std::string(REPLACEMENT) + REPLACEMENT + "bad", REPLACEMENT, " after"}},
      {"a read error ends it quietly",
       {std::string("a\npar"), Error{"broken"}, std::string("never\n")},
       {"a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(drain(row.reads), row.lines);
  }
}

TEST(PipeReaderTest, ReadsInBlocksOfTheBufferSize) {
  // Wraps the scripted stream to check the size of the buffer offered and to count the reads.
  struct Counting final : platform::ReadStream {
    Counting(std::string bytes, int& count)
        : inner_(std::vector<Result<std::string>>{std::move(bytes)}), count_(count) {}
    Result<std::size_t> read(std::span<char> buffer) override {
      EXPECT_EQ(buffer.size(), hcc::PipeReader::BUFFER_SIZE);
      ++count_;
      return inner_.read(buffer);
    }
    ScriptedStream inner_;
    // A reference to the test's own counter, because drain_lines owns the stream and it is gone
    // before the count is compared.
    int& count_;
  };
  int reads = 0;
  int lines = 0;
  // The bytes hold no line feed, so all 24576 stay pending and reach the handler as one line at
  // the end of the stream.
  hcc::PipeReader::drain_lines(
      std::make_unique<Counting>(std::string(3 * hcc::PipeReader::BUFFER_SIZE, 'y'), reads),
      [&](std::string) { ++lines; });
  EXPECT_EQ(reads, 4);  // three full blocks, then the end
  EXPECT_EQ(lines, 1);
}

class SendCtrlBreakTest : public ::testing::Test {
 protected:
  hcc::HiddenConsoleChild child(Result<fs::path> helper = fs::path("/opt/tessal/tessal"),
                                hcc::HelperTiming timing = {300ms, 50ms}) {
    // The target is launched through the same fake, so it is entry 0 in launches() and a helper
    // comes after it.
    auto process = launcher_.launch({});
    return hcc::HiddenConsoleChild(launcher_, std::move(*process), std::move(helper), timing);
  }

  FakeProcessLauncher launcher_;
};

TEST_F(SendCtrlBreakTest, StartsTheHelperWithThePidAndSeesAQuickExitAtOnce) {
  auto target = child();
  // Scripted only after child() has used the launcher, so that the script applies to the helper
  // and not to the target.
  auto helper = launcher_.expect({.exit_code = 0});
  ASSERT_TRUE(target.send_ctrl_break());
  const auto launches = launcher_.launches();
  // The target and one helper.
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[1].program, fs::path("/opt/tessal/tessal"));
  EXPECT_EQ(launches[1].arguments,
            (std::vector<std::string>{"--internal-send-ctrl-break", std::to_string(target.pid())}));
  EXPECT_EQ(launches[1].console, platform::ConsoleMode::Inherit);
  // Seen on the first check, before any sleep.
  EXPECT_EQ(helper->try_wait_calls(), 1);
  // The helper's handle lives only inside send_ctrl_break and is given up when that returns.
  EXPECT_TRUE(helper->released());
}

TEST_F(SendCtrlBreakTest, ReportsTheHelpersFailures) {
  struct Row {
    const char* name;
    FakeChildScript helper;
    const char* message;
  };
  // The exit code is quoted as it is, even a negative one. An error from the check itself passes
  // through without a prefix, unlike a failed launch, which is tested after the loop.
  const Row rows[] = {
      {"cannot attach", {.exit_code = 1}, "helper exited 1 (1=AttachConsole, 2=GenerateCtrlEvent)"},
      {"cannot generate",
       {.exit_code = 2},
       "helper exited 2 (1=AttachConsole, 2=GenerateCtrlEvent)"},
      {"negative code",
       {.exit_code = -1},
       "helper exited -1 (1=AttachConsole, 2=GenerateCtrlEvent)"},
      {"check fails",
       {.exit_code = std::nullopt, .try_wait_error = "GetExitCodeProcess: denied"},
       "GetExitCodeProcess: denied"},
  };
  auto target = child();
  // All rows use the same target: a failed stop leaves the object usable for another attempt.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    launcher_.expect(row.helper);
    auto result = target.send_ctrl_break();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, row.message);
  }

  launcher_.fail_next("tessal: Access is denied. (os error 5)");
  auto not_started = target.send_ctrl_break();
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().message, "spawn helper: tessal: Access is denied. (os error 5)");
}

TEST_F(SendCtrlBreakTest, NoExecutableMeansNoHelper) {
  auto target = child(Error{"reading /proc/self/exe: No such file or directory"});
  auto result = target.send_ctrl_break();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "current_exe: reading /proc/self/exe: No such file or directory");
  // Only the target was launched; without a path the stop gives up before it reaches the launcher.
  EXPECT_EQ(launcher_.launches().size(), 1u);
}

TEST_F(SendCtrlBreakTest, KillsAHelperThatOutstaysItsTwoSeconds) {
  // Uses the default timing, since the message and the wait of the real limit are what is tested;
  // the other tests use the fixture's shorter 300 ms.
  auto target = child(fs::path("tessal"), hcc::HelperTiming{});
  auto helper = launcher_.expect({.exit_code = std::nullopt});
  const auto started = std::chrono::steady_clock::now();
  auto result = target.send_ctrl_break();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "helper did not exit within 2s");
  EXPECT_TRUE(helper->killed());
  EXPECT_GE(took, 2s);
  // Polled every 50 ms: about 40 checks, far fewer on a loaded machine.
  EXPECT_GE(helper->try_wait_calls(), 3);
  // Each sleep lasts at least 50 ms, so after 40 of them the 2000 ms are over and check 41 is the
  // last. The bound leaves one to spare.
  EXPECT_LE(helper->try_wait_calls(), 42);
}

TEST(SpawnTest, StartsContainedInAHiddenConsoleGroupWithOnlyStderrPiped) {
  FakeProcessLauncher launcher;
  auto child = hcc::spawn(launcher, "C:\\Tessal\\tun2proxy-bin.exe", {"--setup"},
                          {{"TESSAL_STANDIN_SCRIPT", "x"}});
  ASSERT_TRUE(child);
  const auto spec = launcher.launches().at(0);
  EXPECT_EQ(spec.program, fs::path("C:\\Tessal\\tun2proxy-bin.exe"));
  EXPECT_EQ(spec.arguments, std::vector<std::string>{"--setup"});
  EXPECT_EQ(spec.console, platform::ConsoleMode::HiddenConsoleGroup);
  EXPECT_EQ(spec.stderr_mode, platform::StreamMode::Pipe);
  EXPECT_EQ(spec.stdout_mode, platform::StreamMode::Discard);
  // Its job (Windows) ends it with this process.
  EXPECT_EQ(spec.tree, platform::ProcessTree::Contained);
  EXPECT_EQ(spec.environment.size(), 1u);
  EXPECT_NE(child->take_stderr(), nullptr);
  // The pipe's read end was handed over by the first call, so there is nothing left to take.
  EXPECT_EQ(child->take_stderr(), nullptr);

  // spawn returns the launcher's error unchanged, without the "spawn helper" prefix that
  // send_ctrl_break adds.
  launcher.fail_next("tun2proxy-bin.exe: The system cannot find the file specified. (os error 2)");
  auto failed = hcc::spawn(launcher, "tun2proxy-bin.exe", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "tun2proxy-bin.exe: The system cannot find the file specified. (os error 2)");
}

// Real children: the stand-in as the console child, this executable as the
// helper.
class HiddenConsoleChildTest : public ::testing::Test {
 protected:
  // The started child, kept by the fixture so that a failed expectation never
  // leaves it running (TearDown ends it).
  hcc::HiddenConsoleChild* start(const Value& script) {
    auto child = hcc::spawn(*launcher_, fs::absolute(TESSAL_TUN2PROXY_STANDIN),
                            {"--proxy", "socks5://127.0.0.1:1080", "--setup", "--tun", "tessal-tun",
                             "--verbosity", "info", "--bypass", "192.0.2.1"},
                            {testing_support::write_standin_script(dir_ / "script.json",
                                                                   Value{{"tun2proxy", script}})});
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. The
    // caller checks for null instead.
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return nullptr;
    child_.emplace(std::move(*child));
    return &*child_;
  }

  void TearDown() override {
    // Empty when the test started no child through start() or the start failed.
    if (!child_) return;
    (void)child_->terminate_force();
    (void)child_->wait_timeout(20s);
  }

  // Reads the child's standard error on a thread of its own, as the tunnel
  // helper's runner does.
  void read_lines(hcc::HiddenConsoleChild& child) {
    // The stream is taken on the calling thread and moved into the task, so the reader never
    // touches the child object. The async policy forces a real thread; a deferred task would read
    // nothing until somebody waited for it.
    reader_ = std::async(std::launch::async, [this, stream = child.take_stderr()]() mutable {
      hcc::PipeReader::drain_lines(std::move(stream), [this](std::string line) {
        // The handler runs on the reader's thread while the test reads lines_ on its own.
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        seen_.notify_all();
      });
    });
  }

  bool wait_for_line(const std::string& part) {
    std::unique_lock lock(mutex_);
    // The predicate looks through all lines so far before it first waits, so a line that came
    // earlier is not missed. False means that 20 seconds passed without it.
    return seen_.wait_for(lock, 20s, [&] {
      for (const auto& line : lines_) {
        if (line.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can go through it while the reader adds
    // more.
    return lines_;
  }

  // Runs this executable in helper mode and returns its exit code.
  int run_helper(std::vector<std::string> args,
                 platform::ConsoleMode console = platform::ConsoleMode::Inherit) {
    platform::LaunchSpec spec;
    spec.program = *platform::current_exe();
    spec.arguments = std::move(args);
    spec.console = console;
    auto helper = launcher_->launch(spec);
    EXPECT_TRUE(helper) << helper.error().message;
    if (!helper) return -1;
    auto code = (*helper)->wait_timeout(20s);
    EXPECT_TRUE(code && *code);
    (void)(*helper)->kill();
    // -1 is none of the helper's own codes 0, 1 and 2, so a helper that never finished cannot pass
    // for one that answered.
    return code && *code ? **code : -1;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<platform::ProcessLauncher> launcher_ = platform::make_process_launcher();
  // The mutex, the condition and the lines are declared before reader_ and so destroyed after it.
  // The future's destructor waits for the reader thread, which may use all three until it ends.
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<std::string> lines_;
  // Ended in TearDown, so the reader sees its end before the future that
  // waits for the reader goes away.
  std::future<void> reader_;
  std::optional<hcc::HiddenConsoleChild> child_;
};

TEST_F(HiddenConsoleChildTest, StartsHiddenAndReadsStderrLineByLineToTheEnd) {
  // Three pieces of standard error: a plain line, two bytes that are not UTF-8 with their line
  // feed, and a line ending in CR LF. The 1 MiB on standard output would fill a pipe that nobody
  // reads; the child can exit only because that output is discarded.
  auto child = start({{"stderr", Value::array({"plain\n", Value{{"hex", "ff fe 0a"}}, "crlf\r\n"})},
                      {"stdout_bytes", 1 << 20},
                      {"session_after_ms", 0},
                      {"exit_after_ms", 200},
                      {"exit_code", 6}});
  ASSERT_TRUE(child);
  read_lines(*child);
  auto code = child->wait_timeout(20s);
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 6);
  // The child has exited, so its end of the pipe is closed and the reader must finish by itself.
  ASSERT_EQ(reader_.wait_for(20s), std::future_status::ready);
  const auto seen = lines();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], "plain");
  EXPECT_EQ(seen[1], std::string(REPLACEMENT) + REPLACEMENT);
  EXPECT_EQ(seen[2], "crlf");
  // Reading went on past the bytes that are not UTF-8, to the very end.
  EXPECT_THAT(seen[5], ::testing::HasSubstr("Beginning #"));
}

TEST_F(HiddenConsoleChildTest, StopsGentlyThroughTheHelper) {
  if (testing_support::running_under_wine()) GTEST_SKIP() << WINE_CANNOT_BREAK;
  auto child = start({{"session_after_ms", 0}});
  ASSERT_TRUE(child);
  read_lines(*child);
  // Waits until the session has begun, so that the stop reaches a running child and not one still
  // starting up.
  ASSERT_TRUE(wait_for_line("Beginning #"));

  auto stopped = child->send_ctrl_break();
  // Success says only that the helper delivered the event; that the child obeyed is shown by its
  // exit below.
  ASSERT_TRUE(stopped) << stopped.error().message;
  auto code = child->wait_timeout(20s);
  ASSERT_TRUE(code && *code);
  // Code 0 tells an orderly end from a forced one, which gives 1 or 137 in the next test.
  EXPECT_EQ(**code, 0);
  // Only when the reader has finished is the last line collected really the child's last.
  ASSERT_EQ(reader_.wait_for(20s), std::future_status::ready);
  EXPECT_THAT(lines().back(), ::testing::HasSubstr("Main function exiting normally."));
}

TEST_F(HiddenConsoleChildTest, IsKilledWhenItIgnoresTheStop) {
  auto child = start({{"ignore_stop", true}, {"session_after_ms", 0}});
  ASSERT_TRUE(child);
  read_lines(*child);
  ASSERT_TRUE(wait_for_line("Beginning #"));
  // Under wine the Ctrl-Break is not delivered; the forced end is what counts.
  auto stopped = child->send_ctrl_break();
  if (!testing_support::running_under_wine()) {
    EXPECT_TRUE(stopped) << stopped.error().message;
  }

  // The wait itself must succeed and yield no exit code, which means the child is still running
  // after half a second.
  auto still = child->wait_timeout(500ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);
  ASSERT_TRUE(child->terminate_force());
  auto code = child->wait();
  ASSERT_TRUE(code);
  // 1 is the code terminate_force gives on Windows; 137 is 128 plus 9, the number of SIGKILL on
  // Linux.
  EXPECT_TRUE(*code == 1 || *code == 137) << *code;
  EXPECT_EQ(reader_.wait_for(20s), std::future_status::ready);
  // No line about shutting down may appear: the child was ended from outside and did not leave by
  // its own orderly path.
  for (const auto& line : lines())
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("Shutting")));
}

TEST_F(HiddenConsoleChildTest, HelperModeExitCodes) {
  // A pid that was a child's and is gone now.
  platform::LaunchSpec spec;
  spec.program = fs::absolute(TESSAL_TUN2PROXY_STANDIN);
  auto gone = launcher_->launch(spec);  // refuses the empty command line at once
  ASSERT_TRUE(gone) << gone.error().message;
  ASSERT_TRUE((*gone)->wait_timeout(20s));
  // The pid is copied out first, because the next step destroys the object that knows it.
  const std::string gone_pid = std::to_string((*gone)->pid());
  // On Windows an open handle keeps an ended process known to the system by its pid, so it is
  // released before the helper looks for that pid.
  gone->reset();

  // A well-formed pid without a process gives 1, cannot attach. The next three have no usable pid
  // at all (missing, not a number, too large) and give 2.
  EXPECT_EQ(run_helper({"--internal-send-ctrl-break", gone_pid}), 1);
  EXPECT_EQ(run_helper({"--internal-send-ctrl-break"}), 2);
  EXPECT_EQ(run_helper({"--internal-send-ctrl-break", "12ab"}), 2);
  // One more than a 32-bit pid can hold. Cut down to 32 bits it would be 0, which gives 1 below,
  // so the 2 shows that it was refused and not shortened.
  EXPECT_EQ(run_helper({"--internal-send-ctrl-break", "4294967296"}), 2);
  // 0 names no target (on Linux it would be the helper's own group, which is
  // why the helper runs in a group of its own here).
  EXPECT_EQ(
      run_helper({"--internal-send-ctrl-break", "0"}, platform::ConsoleMode::HiddenConsoleGroup),
      1);
}

}  // namespace
