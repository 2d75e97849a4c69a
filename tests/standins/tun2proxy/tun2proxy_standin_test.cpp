// The tun2proxy stand-in keeps to what the tunnel helper's callers rely on:
// the command line, the ready line, the adapter-conflict failure and the
// scripted early exit. Its gentle stop is exercised with the console child
// (core/tunnel/hidden_console_child_test.cpp).

#include <thread>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "platform/process.h"
#include "testing/eventually.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using base::json::Value;

// The accepted command line. Tests replace arguments by position: 1 is the proxy, 4 the device
// name, 6 the verbosity. Each bypass entry adds a pair, so one entry makes nine arguments.
std::vector<std::string> tun2proxy_args(std::vector<std::string> bypass = {}) {
  std::vector<std::string> args = {
      "--proxy", "socks5://127.0.0.1:1080", "--setup", "--tun", "tessal-tun", "--verbosity",
      "info"};
  for (std::string& entry : bypass) {
    args.push_back("--bypass");
    args.push_back(std::move(entry));
  }
  return args;
}

// The exit code stays -1 when the launch fails or no exit code is obtained, so it can't match a
// code a test expects.
struct Finished {
  int exit_code = -1;
  std::string stderr_text;
};

// GoogleTest builds a new fixture for each test, so tests share no folder, while several runs
// within one test do: that is how a runs file carries over from one run to the next.
class Tun2proxyStandinTest : public ::testing::Test {
 protected:
  // Runs the stand-in to its end (it must end within ten seconds), its script
  // in `folder` (the test's own by default).
  Finished run(std::vector<std::string> args, const Value& script = Value::object(),
               const fs::path& folder = {}) {
    platform::LaunchSpec spec;
    spec.program = fs::absolute(TESSAL_TUN2PROXY_STANDIN);
    spec.arguments = std::move(args);
    spec.stderr_mode = platform::StreamMode::Pipe;
    spec.environment = {testing_support::write_standin_script(
        (folder.empty() ? dir_.path() : folder) / "script.json", Value{{"tun2proxy", script}})};
    auto child = launcher_->launch(spec);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return {};
    auto stream = (*child)->take_stderr();
    Finished finished;
    // Drained before the wait: a child that fills the pipe would block on its write and not end.
    finished.stderr_text = testing_support::read_to_end(*stream);
    auto code = (*child)->wait_timeout(std::chrono::seconds(10));
    EXPECT_TRUE(code && *code) << "the stand-in did not end";
    if (code && *code) finished.exit_code = **code;
    (void)(*child)->kill();
    return finished;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<platform::ProcessLauncher> launcher_ = platform::make_process_launcher();
};

TEST_F(Tun2proxyStandinTest, RefusesCommandLinesOtherThanTheHelpers) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
  };
  auto with = [](std::size_t index, std::string value) {
    auto args = tun2proxy_args();
    args[index] = std::move(value);
    return args;
  };
  auto without_setup = tun2proxy_args();
  // Removes "--setup", which leaves six arguments where seven are the minimum, so the count is
  // refused before any text is compared.
  without_setup.erase(without_setup.begin() + 2);
  auto dangling_bypass = tun2proxy_args();
  // The eighth argument has no ninth after it, which the check of the pairs refuses.
  dangling_bypass.push_back("--bypass");
  const Row rows[] = {
      {"nothing", {}},
      {"proxy not on loopback", with(1, "socks5://10.0.0.1:1080")},
      {"proxy without port", with(1, "socks5://127.0.0.1:")},
      {"port out of range", with(1, "socks5://127.0.0.1:65536")},
      {"other device name", with(4, "tun0")},
      {"other verbosity", with(6, "debug")},
      {"no --setup", without_setup},
      {"bypass without entry", dangling_bypass},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Finished finished = run(row.args, Value{{"exit_after_ms", 0}, {"exit_code", 0}});
    EXPECT_EQ(finished.exit_code, 2);
    EXPECT_NE(finished.stderr_text.find("error: "), std::string::npos) << finished.stderr_text;
  }
}

TEST_F(Tun2proxyStandinTest, ConflictsOnTheScriptedRunsThenComesUp) {
  const fs::path runs = dir_ / "runs.jsonl";
  const Value script = {{"conflict_runs", 1},
                        {"runs_file", base::utf8::path_text(runs)},
                        {"session_after_ms", 0},
                        {"exit_after_ms", 300},
                        {"exit_code", 5}};

  const Finished first = run(tun2proxy_args({"192.0.2.1"}), script);
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_NE(first.stderr_text.find("WintunCreateAdapter failed"), std::string::npos);
  EXPECT_EQ(first.stderr_text.find("Beginning #"), std::string::npos);

  const Finished second = run(tun2proxy_args({"192.0.2.1"}), script);
  EXPECT_EQ(second.exit_code, 5);
  EXPECT_NE(second.stderr_text.find("Beginning #"), std::string::npos);
  EXPECT_EQ(second.stderr_text.find("WintunCreateAdapter"), std::string::npos);

  const auto records = testing_support::read_json_lines(runs);
  // Must stop the test on a mismatch, since the next line indexes the second record.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["args"], Value(tun2proxy_args({"192.0.2.1"})));
}

// A profile named after its user (letters outside ASCII and outside the ANSI
// code page): the script's name comes through the environment and the runs
// file's through the script, both as UTF-8 text.
TEST_F(Tun2proxyStandinTest, ReadsItsScriptAndWritesItsFilesInAFolderNamedOutsideAscii) {
  const fs::path folder = dir_.path() / fs::path(u8"J\u00fcrgen-\u7528\u6237");
  fs::create_directories(folder);
  const fs::path runs = folder / "runs.jsonl";
  const Finished finished = run(
      tun2proxy_args(),
      {{"runs_file", base::utf8::path_text(runs)}, {"exit_after_ms", 0}, {"exit_code", 7}}, folder);
  // 7 is neither the default exit code 1 nor the 3 of a script that can't be opened, so it shows
  // that the script was read.
  EXPECT_EQ(finished.exit_code, 7) << finished.stderr_text;
  EXPECT_EQ(testing_support::read_json_lines(runs).size(), 1u);
}

// As the real helper: the device comes up, and the ready line waits for a
// first connection (here never); the device goes with the stand-in.
TEST_F(Tun2proxyStandinTest, BringsUpItsDeviceButWritesNoReadyLineWithoutAConnection) {
  const fs::path device = dir_ / "device";
  const auto find = testing_support::standin_tunnel_device(device);
  // Launched here and not through run, which returns only after the end, when the device is
  // already gone.
  platform::LaunchSpec spec;
  spec.program = fs::absolute(TESSAL_TUN2PROXY_STANDIN);
  spec.arguments = tun2proxy_args();
  spec.stderr_mode = platform::StreamMode::Pipe;
  // Ends on its own after five seconds, which leaves time to look at the device while it is up.
  spec.environment = {testing_support::write_standin_script(
      dir_ / "script.json",
      Value{{"tun2proxy",
             {{"device_file", base::utf8::path_text(device)}, {"exit_after_ms", 5000}}}})};
  auto child = launcher_->launch(spec);
  ASSERT_TRUE(child) << child.error().message;
  // Launching returns before the device file is there, so the test has to poll for it.
  ASSERT_TRUE(testing_support::eventually([&] { return find("tessal-tun").has_value(); }));
  EXPECT_EQ(find("tessal-tun"),
            (platform::tun_mode::TunnelDevice{.index = (*child)->pid(), .ready = true}));
  auto stream = (*child)->take_stderr();
  const std::string text = testing_support::read_to_end(*stream);
  EXPECT_EQ(text.find("Beginning #"), std::string::npos) << text;
  auto code = (*child)->wait_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(code && *code);
  // The file is removed as main returns, before the process ends, so no polling is needed after
  // the wait.
  EXPECT_FALSE(fs::exists(device));
  EXPECT_FALSE(find("tessal-tun"));
}

TEST_F(Tun2proxyStandinTest, EndsOnItsOwnBeforeReadyWhenScriptedSo) {
  const Finished finished =
      run(tun2proxy_args(),
          {{"ready_after_ms", 5000},
           {"exit_after_ms", 50},
           {"exit_code", 3},
           {"stderr", Value::array({"first\n", Value{{"hex", "73 65 63 6f 6e 64 0a"}}})}});
  EXPECT_EQ(finished.exit_code, 3);
  EXPECT_EQ(finished.stderr_text.find("Beginning #"), std::string::npos);
  // Windows' C runtime writes its line feeds as CR LF.
  std::string text = finished.stderr_text;
  std::erase(text, '\r');
  EXPECT_EQ(text.rfind("first\nsecond\n", 0), 0u) << text;
}

TEST_F(Tun2proxyStandinTest, UnreadableScriptEndsWithThree) {
  platform::LaunchSpec spec;
  spec.program = fs::absolute(TESSAL_TUN2PROXY_STANDIN);
  spec.arguments = tun2proxy_args();
  spec.environment = {
      {testing_support::STANDIN_SCRIPT_ENV, base::utf8::path_text(dir_ / "missing.json")}};
  auto child = launcher_->launch(spec);
  ASSERT_TRUE(child) << child.error().message;
  auto code = (*child)->wait_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 3);
}

}  // namespace
