// The tool runner: over the real launcher with the stand-in as the tool, and
// over the fake launcher where the test decides when the tool ends.

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "platform/process.h"
#include "testing/eventually.h"
#include "testing/fake_process.h"
#include "testing/process_counts.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using namespace std::chrono_literals;

// Fixture for runs over the real launcher. A test first builds its command with standin(), which
// also stores the environment entry in script_, and then passes the command to run(), which hands
// that entry to the child. Calling run() first would launch with an empty entry.
class ToolRunnerTest : public ::testing::Test {
 protected:
  platform::ToolCommand standin(const Value& script) {
    // The stand-in reads its script from its environment, which a tool run
    // does not set: the test's own environment is inherited instead.
    script_ =
        testing_support::write_standin_script(dir_ / "script.json", Value{{"tun2proxy", script}});
    platform::ToolCommand command;
    // The runner turns this text back into a path with to_path, so the path is given as UTF-8 text
    // here.
    command.program = base::utf8::path_text(fs::absolute(TESSAL_TUN2PROXY_STANDIN));
    command.arguments = {
        "--proxy", "socks5://127.0.0.1:1080", "--setup", "--tun", "tessal-tun", "--verbosity",
        "info"};
    return command;
  }

  // Runs through a launcher that puts the script into every child's environment.
  Result<platform::ToolOutput> run(const platform::ToolCommand& command) {
    // The runner keeps only a reference to its launcher. The temporary runner is destroyed at the
    // end of the return statement, before this local launcher, so the reference stays valid for
    // the whole run.
    ScriptingLauncher launcher(*launcher_, script_);
    return platform::make_tool_runner(launcher)->run(command);
  }

  // Wraps another launcher because ToolCommand offers the runner no environment to copy into its
  // LaunchSpec; the entry has to be added between the runner and the real launch.
  class ScriptingLauncher final : public platform::ProcessLauncher {
   public:
    ScriptingLauncher(platform::ProcessLauncher& inner, std::pair<std::string, std::string> script)
        : inner_(inner), script_(std::move(script)) {}
    Result<std::unique_ptr<platform::ChildProcess>> launch(
        const platform::LaunchSpec& spec) override {
      // The spec arrives as const, so the entry is appended to a copy and everything else the
      // runner asked for passes through unchanged.
      platform::LaunchSpec scripted = spec;
      scripted.environment.push_back(script_);
      return inner_.launch(scripted);
    }

   private:
    platform::ProcessLauncher& inner_;
    std::pair<std::string, std::string> script_;
  };

  testing_support::TempDir dir_;
  std::pair<std::string, std::string> script_;
  std::unique_ptr<platform::ProcessLauncher> launcher_ = platform::make_process_launcher();
};

TEST_F(ToolRunnerTest, RunsToTheEndAndDecodesOutputLossily) {
  // The byte ff can never occur in UTF-8, so it forces a replacement in the decoded stderr. Exit
  // code 9 shows that a tool that fails by its own account still gives a ToolOutput, not an Error.
  auto command = standin({{"stdout_bytes", 3},
                          {"stderr", Value::array({Value{{"hex", "61 ff 62 0a"}}})},
                          {"exit_after_ms", 50},
                          {"exit_code", 9}});
  auto output = run(command);
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->exit_code, 9);
  EXPECT_EQ(output->stdout_text, "ooo");
  // rfind with position 0 only tests the start of the text, so whatever follows "b" is not
  // compared. The byte ff has become U+FFFD, which is ef bf bd in UTF-8. The literal is split
  // because a "b" directly after \xbd would be read as another hex digit of the escape.
  EXPECT_EQ(output->stderr_text.rfind("a\xef\xbf\xbd"
                                      "b",
                                      0),
            0u)
      << output->stderr_text;
}

TEST_F(ToolRunnerTest, KillsAHungToolAtItsTimeLimit) {
  auto command = standin(Value::object());  // Never ends by itself.
  command.time_limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto output = run(command);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message,
            command.program + " did not finish within 300 ms and was killed");
  // The limit of 300 ms plus at most 2 s of KILL_GRACE stays far below 10 s, which leaves room for
  // a slow machine while still catching a run that waits for the tool.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(ToolRunnerFakeTest, StartsToolsWithoutWindowAsAContainedTree) {
  testing_support::FakeProcessLauncher launcher;
  launcher.expect({.stdout_bytes = "out", .stderr_bytes = "err", .exit_code = 3});
  // Present is needed here: with Absent the runner would refuse "cmd" before it reached the
  // launcher.
  auto runner = platform::make_tool_runner(launcher, platform::WindowsTools::Present);
  auto output = runner->run(platform::ToolCommand::cmd_line("route print 0.0.0.0"));
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->exit_code, 3);
  EXPECT_EQ(output->stdout_text, "out");
  EXPECT_EQ(output->stderr_text, "err");

  const auto launches = launcher.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].program, "cmd");
  EXPECT_EQ(launches[0].arguments, std::vector<std::string>{"/c"});
  // The command line travels whole in raw_tail, apart from the argument list, so its spaces do not
  // split it into arguments.
  EXPECT_EQ(launches[0].raw_tail, "route print 0.0.0.0");
  EXPECT_EQ(launches[0].console, platform::ConsoleMode::NoWindow);
  EXPECT_EQ(launches[0].stdout_mode, platform::StreamMode::Pipe);
  EXPECT_EQ(launches[0].stderr_mode, platform::StreamMode::Pipe);
  EXPECT_EQ(launches[0].tree, platform::ProcessTree::Contained);
}

TEST(ToolRunnerFakeTest, ReportsStartFailuresAndKillsOnExpiry) {
  testing_support::FakeProcessLauncher launcher;
  auto runner = platform::make_tool_runner(launcher, platform::WindowsTools::Present);
  launcher.fail_next("netstat: The system cannot find the file specified. (os error 2)");
  auto failed = runner->run({.program = "netstat", .arguments = {"-ano", "-p", "TCP"}});
  ASSERT_FALSE(failed);
  // The launcher's error comes back as it is; the runner adds no prefix of its own.
  EXPECT_EQ(failed.error().message,
            "netstat: The system cannot find the file specified. (os error 2)");

  // Without an exit code the fake child does not end by itself, so the 20 ms limit must expire.
  // The handle is kept to look at the child after the run.
  auto hung = launcher.expect({.exit_code = std::nullopt});
  auto expired =
      runner->run({.program = "ipconfig", .arguments = {"/flushdns"}, .time_limit = 20ms});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "ipconfig did not finish within 20 ms and was killed");
  EXPECT_TRUE(hung->killed());
}

// Output that a descendant keeps open after the tool has ended, or after it
// was killed at its time limit, is cancelled: the run returns, and its two
// readers with it, however long the pipes stay open.
TEST(ToolRunnerFakeTest, OutputHeldOpenEndsTheRunAndItsReaders) {
  struct Case {
    const char* name;
    std::optional<int> exit_code;
    std::chrono::milliseconds time_limit;
    std::string error;
  };
  // The two rows take different ways out of run(). "ended" exits at once, well inside its 20 s
  // limit, then waits up to 2 s for the output, kills, and waits up to 2 s more before it gives
  // up. "hung" passes its 20 ms limit, is killed, and returns without waiting for the output at
  // all.
  const Case cases[] = {
      {"ended", 0, 20s, "netsh ended but its output did not"},
      {"hung", std::nullopt, 20ms, "netsh did not finish within 20 ms and was killed"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    testing_support::FakeProcessLauncher launcher;
    auto runner = platform::make_tool_runner(launcher, platform::WindowsTools::Present);
    // Counted before the run starts its two readers, so it is the baseline they must fall back to.
    const std::size_t idle = testing_support::thread_count();
    auto child = launcher.expect(
        {.stdout_bytes = "partial", .exit_code = row.exit_code, .output_held_open = true});
    auto output = runner->run({.program = "netsh", .time_limit = row.time_limit});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message, row.error);
    // Holds for "ended" too: the tool has exited, but the kill is aimed at whatever still holds
    // its pipes.
    EXPECT_TRUE(child->killed());
    EXPECT_TRUE(child->released());
    EXPECT_TRUE(testing_support::eventually([&] {
      return testing_support::thread_count() <= idle;
    })) << testing_support::thread_count()
        << " threads, " << idle << " before the run";
  }
}

TEST(ToolRunnerFakeTest, WithoutWindowsToolsRefusesThemAndStartsNothing) {
  testing_support::FakeProcessLauncher launcher;
  auto runner = platform::make_tool_runner(launcher, platform::WindowsTools::Absent);
  EXPECT_FALSE(runner->has_windows_tools());
  // "ROUTE.EXE" covers the name matching: it is lowered to "route.exe", loses its last four
  // characters and matches "route". The error still carries the spelling the caller gave.
  for (const char* tool : {"netsh", "ROUTE.EXE", "cmd", "powershell", "taskkill", "net"}) {
    SCOPED_TRACE(tool);
    auto refused = runner->run({.program = tool});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              std::string(tool) + " is a Windows tool and is not run on this system");
  }
  EXPECT_TRUE(launcher.launches().empty());
  // Anything else runs as asked.
  EXPECT_TRUE(runner->run({.program = "/usr/bin/true"}));
  // One launch in total, so the six refused tools added none.
  EXPECT_EQ(launcher.launches().size(), 1u);
}

}  // namespace
