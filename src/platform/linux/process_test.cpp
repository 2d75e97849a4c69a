// What the Linux backend does where Windows has something it lacks: no raw
// command tails, no Windows tools, no elevation prompt; and the process group
// that takes a tool's descendants down with it.

#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/elevation.h"

namespace {

using namespace std::chrono_literals;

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
