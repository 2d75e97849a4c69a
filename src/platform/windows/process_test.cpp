// What only the Windows backend does: command lines read back by the system's
// own parser, cmd.exe lines passed raw, a tool's descendants ended through its
// job object, what another process shows of itself, and the UAC relaunch.

#include "platform/process.h"

#include <windows.h>

#include <gtest/gtest.h>
#include <shellapi.h>

#include "base/utf8.h"
#include "platform/command_line.h"
#include "platform/elevation.h"
#include "platform/paths.h"
#include "platform/windows/wide_text.h"
#include "testing/wine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowsProcessTest, CommandLineToArgvReadsBackEveryQuotedArgument) {
  const std::vector<std::string> arguments = {
      "plain",      "",     "two words",    "tab\there",
      "say \"hi\"", "\"",   "C:\\dir\\",    "C:\\my dir\\",
      "a\\\\\"b",   "\\\\", "trailing\\\\", "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93"};
  const std::wstring line =
      platform::wide_text::widen(platform::windows_command_line("C:\\x y\\prog.exe", arguments));
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> parsed;
  for (int i = 0; i < count; ++i) parsed.push_back(platform::wide_text::narrow(argv[i]));
  LocalFree(argv);
  ASSERT_EQ(parsed.size(), arguments.size() + 1);
  EXPECT_EQ(parsed[0], "C:\\x y\\prog.exe");
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parsed[i + 1], arguments[i]);
  }
}

TEST(WindowsProcessTest, CmdLinesReachCmdAsWritten) {
  auto launcher = platform::make_process_launcher();
  auto runner = platform::make_tool_runner(*launcher);
  EXPECT_TRUE(runner->has_windows_tools());
  // Quoted the C runtime's way, the inner quotes would reach cmd.exe as \".
  auto output = runner->run(platform::ToolCommand::cmd_line("echo \"a b\"& echo x"));
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(output->exit_code, 0);
  EXPECT_EQ(output->stdout_text, "\"a b\"\r\nx\r\n");
}

// cmd.exe ends at once, leaving a stand-in behind that holds the output pipe;
// the run ends it through the job object instead of waiting for it.
TEST(WindowsProcessTest, ToolRunEndsDescendantsThatHoldItsOutput) {
  auto launcher = platform::make_process_launcher();
  auto runner = platform::make_tool_runner(*launcher);
  const std::string standin =
      base::utf8::path_text(fs::absolute(TESSAL_TUN2PROXY_STANDIN).make_preferred());
  const auto started = std::chrono::steady_clock::now();
  auto output = runner->run(
      platform::ToolCommand::cmd_line("start /b \"\" \"" + standin +
                                      "\" --proxy socks5://127.0.0.1:1080 --setup --tun tessal-tun "
                                      "--verbosity info& echo started"));
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_NE(output->stdout_text.find("started"), std::string::npos) << output->stdout_text;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// A contained child ends with its job's handle: dropping the child object, or
// this process ending however it ends, leaves no engine behind.
TEST(WindowsProcessTest, AContainedChildEndsWhenItsHandleCloses) {
  auto launcher = platform::make_process_launcher();
  platform::LaunchSpec spec;
  spec.program = fs::absolute(TESSAL_TUN2PROXY_STANDIN).make_preferred();
  spec.arguments = {
      "--proxy", "socks5://127.0.0.1:1080", "--setup", "--tun", "tessal-tun", "--verbosity",
      "info"};
  spec.tree = platform::ProcessTree::Contained;
  auto child = launcher->launch(spec);
  ASSERT_TRUE(child) << child.error().message;
  HANDLE watched = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, (*child)->pid());
  ASSERT_NE(watched, nullptr);
  EXPECT_EQ(WaitForSingleObject(watched, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  child->reset();
  const DWORD ended = WaitForSingleObject(watched, 10000);
  if (ended != WAIT_OBJECT_0) TerminateProcess(watched, 1);
  CloseHandle(watched);
  EXPECT_EQ(ended, static_cast<DWORD>(WAIT_OBJECT_0));
}

// What the stale-engine clean-up reads of a process: its command line, its
// user and its live parent; a process that has ended shows nothing.
TEST(WindowsProcessTest, ReadsTheFactsOfAChild) {
  auto launcher = platform::make_process_launcher();
  platform::LaunchSpec spec;
  spec.program = fs::absolute(TESSAL_TUN2PROXY_STANDIN).make_preferred();
  // The stand-in's own command line, so that it runs until it is ended; the
  // last entry shows that spaces and quotes come back as they went.
  spec.arguments = {"--proxy",    "socks5://127.0.0.1:1080",
                    "--setup",    "--tun",
                    "tessal-tun", "--verbosity",
                    "info",       "--bypass",
                    "a b \"c\""};
  spec.stderr_mode = platform::StreamMode::Pipe;
  spec.tree = platform::ProcessTree::Contained;
  auto child = launcher->launch(spec);
  ASSERT_TRUE(child) << child.error().message;
  // Ended however the test ends.
  std::shared_ptr<platform::ChildProcess> running = std::move(*child);
  struct Killer {
    std::shared_ptr<platform::ChildProcess> child;
    ~Killer() { (void)child->kill(); }
  } killer{running};
  // Windows writes the child's parameter block before CreateProcess returns;
  // wine's child writes its own as it starts, so the command line shows only
  // once the child runs its own code. Its first log line says it does.
  std::unique_ptr<platform::ReadStream> log = running->take_stderr();
  ASSERT_NE(log, nullptr);
  char first = 0;
  auto read = log->read(std::span<char>(&first, 1));
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(*read, 1u);
  auto facts = platform::read_process_facts(running->pid());
  ASSERT_TRUE(facts) << facts.error().message;
  ASSERT_TRUE(facts->has_value());
  ASSERT_EQ((*facts)->arguments.size(), spec.arguments.size() + 1);
  EXPECT_EQ(std::vector<std::string>((*facts)->arguments.begin() + 1, (*facts)->arguments.end()),
            spec.arguments);
  EXPECT_TRUE((*facts)->same_user);
  ASSERT_TRUE((*facts)->parent_image);
  EXPECT_TRUE(fs::equivalent(*(*facts)->parent_image, *platform::current_exe()));
  ASSERT_TRUE(running->kill());
  ASSERT_TRUE(running->wait());
  auto gone = platform::read_process_facts(running->pid());
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_FALSE(gone->has_value());
}

TEST(WindowsProcessTest, RelaunchGoesThroughRunas) {
  // On Windows itself this would show the UAC prompt, which a test must never do.
  if (!testing_support::running_under_wine()) GTEST_SKIP() << "shows the UAC prompt outside wine";
  auto elevation = platform::make_elevation(platform::ElevatedCopy::No);
  // The stand-in refuses "--elevated" as its command line and ends at once.
  EXPECT_TRUE(elevation->relaunch_elevated(fs::absolute(TESSAL_TUN2PROXY_STANDIN)));
  auto missing = elevation->relaunch_elevated(fs::absolute("no-such-program.exe"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("ShellExecuteExW: ", 0), 0u) << missing.error().message;
}

}  // namespace
