// The wintun clean-up with the tool runner faked: which scripts run, in which
// order, byte for byte, the attempt loop's remedies and pauses on a manual
// clock, and its few log lines.

#include "core/tunnel/wintun_adapter.h"

#include <future>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/command_line.h"
#include "platform/windows_tools.h"
#include "testing/manual_clock.h"
#include "testing/test_app.h"

namespace {

namespace tools = platform::windows_tools;
using base::log::Level;
using platform::ToolCommand;
using platform::ToolOutput;
using testing_support::FakeToolRunner;

// Gives a command as one string. The fake runner's matching and the expected lists both use it, so
// they compare the same form.
std::string line_of(const ToolCommand& command) {
  return platform::windows_command_line(command.program, command.arguments, command.raw_tail);
}

// The lines, named for the failure messages.
const std::string PROBE = line_of(tools::wintun_probe());
const std::string REMOVE_DEVICES = line_of(tools::wintun_remove_devices());
const std::string LIST = line_of(tools::wintun_list_adapters());
const std::string CHECK = line_of(tools::wintun_check_adapters());
const std::string REMOVE_ADAPTERS = line_of(tools::wintun_remove_adapters());
const std::string CYCLE = line_of(tools::wintun_cycle_interface());
const std::string REMOVE_BY_ID = line_of(tools::wintun_remove_devices_by_id());

// What the faked tools answer during one run. `checks` needs at least one entry, because the
// answer is picked with size() - 1.
struct Script {
  Result<ToolOutput> probe = ToolOutput{};
  // The check's answers in order; past the end the last one repeats.
  std::vector<Result<ToolOutput>> checks;
  std::optional<std::string> spawn_failure;  // every other script fails to start
};

class WintunAdapterTest : public ::testing::Test {
 protected:
  // Installs the script in the fake runner. The answers and the call counter are held through
  // shared pointers, so the count carries on from call to call and survives a copy of the
  // callable. Each call of this method starts a new count.
  void answer(Script script) {
    auto checks = std::make_shared<std::vector<Result<ToolOutput>>>(std::move(script.checks));
    auto seen = std::make_shared<std::size_t>(0);
    tools_->answer([script, checks, seen](const ToolCommand& command) -> Result<ToolOutput> {
      const std::string line = line_of(command);
      if (line == PROBE) return script.probe;
      if (line == CHECK) {
        // Stays on the last answer: with two answers, four checks get entries 0, 1, 1 and 1.
        const std::size_t index = std::min(*seen, checks->size() - 1);
        ++*seen;
        return (*checks)[index];
      }
      // Reached only by scripts other than the probe and the check, which have their own answers
      // above.
      if (script.spawn_failure) return Error{*script.spawn_failure};
      return ToolOutput{};
    });
  }

  // Runs the clean-up to its end, moving the clock past each pause.
  int run_counting_pauses() {
    // The clean-up needs a thread of its own, because this one has to move the clock while the
    // task is waiting on it.
    auto done = std::async(std::launch::async, [this] {
      app_.run(core::wintun_adapter::remove_wintun_adapter(app_.handle()));
    });
    int pauses = 0;
    // The zero timeout only polls; the real wait of up to 50 ms below keeps the loop from
    // spinning.
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // The clock moves only once a sleeper is there, so an advance is not spent before the pause
      // has begun. Each advance is exactly one pause long and is counted as one.
      if (clock_->await_sleepers(1, std::chrono::milliseconds(50))) {
        clock_->advance(core::wintun_adapter::ATTEMPT_PAUSE);
        ++pauses;
      }
    }
    // Rethrows here whatever the clean-up's thread threw.
    done.get();
    return pauses;
  }

  static ToolOutput out(std::string text) { return ToolOutput{.stdout_text = std::move(text)}; }

  // Must stay ahead of app_: members are initialised in the order of their declaration, and app_
  // takes this clock.
  std::shared_ptr<testing_support::ManualClock> clock_ =
      std::make_shared<testing_support::ManualClock>();
  testing_support::TestApp app_{{.clock = clock_}};
  // The application's own fake runner, so answers set here reach the clean-up and its runs can be
  // read back.
  std::shared_ptr<FakeToolRunner> tools_ = app_.platform().tools;
  base::log::CaptureSink log_;
};

// Compares the complete list of command lines, so an extra, missing or misplaced script fails the
// row.
TEST_F(WintunAdapterTest, RunsTheScriptsInOrderWithTheAttemptLoopAndItsPauses) {
  struct Row {
    const char* name;
    Script script;
    std::vector<std::string> lines;
    int pauses;
  };
  // In the blank-probe row the first check still finds the adapter, so one removal and one pause
  // come before the empty second check. The last row runs 20 scripts: 3 ahead of the loop, 2 in
  // the first attempt, 3 in the second and 4 in each of the other three.
  const Row rows[] = {
      {"nothing found: only the probe", {.probe = out(""), .checks = {out("")}}, {PROBE}, 0},
      {"the probe cannot run", {.probe = Error{"cmd: not found"}, .checks = {out("")}}, {PROBE}, 0},
      {"removed by the first remedy",
       {.probe = out("tessal-tun\r\n"), .checks = {out(" \r\n")}},
       {PROBE, REMOVE_DEVICES, LIST, CHECK},
       0},
      {"blank probe output still counts",
       {.probe = out("\r\n\r\n"), .checks = {out("tessal-tun\r\n"), out("")}},
       {PROBE, REMOVE_DEVICES, LIST, CHECK, REMOVE_ADAPTERS, CHECK},
       1},
      {"survives every remedy",
       {.probe = out("tessal-tun"), .checks = {out("tessal-tun")}},
       {PROBE, REMOVE_DEVICES,  LIST,  CHECK,        REMOVE_ADAPTERS,  // attempt 1
        CHECK, REMOVE_ADAPTERS, CYCLE,                                 // attempt 2
        CHECK, REMOVE_ADAPTERS, CYCLE, REMOVE_BY_ID,                   // attempt 3
        CHECK, REMOVE_ADAPTERS, CYCLE, REMOVE_BY_ID,                   // attempt 4
        CHECK, REMOVE_ADAPTERS, CYCLE, REMOVE_BY_ID},                  // attempt 5
       4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The runner keeps the runs of earlier rows, so this row's lines start at this count and the
    // older ones are cut off below.
    const std::size_t before = tools_->runs().size();
    answer(row.script);
    log_.clear();
    EXPECT_EQ(run_counting_pauses(), row.pauses);
    auto lines = tools_->command_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(lines, row.lines);
    const auto warnings = log_.messages(Level::Warn);
    // Four pauses mark the row that used up all attempts. The manual clock moved only by those
    // pauses, hence exactly 4 x 800 = 3200 ms in the message.
    if (row.pauses == 4) {
      // An ASSERT, since the next check reads the first element.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0],
                "[wintun-cleanup] FAILED to fully remove adapter after 5 attempts (3200ms total). "
                "Next sing-box start will likely fail with 'file already exists'.");
    } else {
      // The streamed element is evaluated only when the expectation fails, and then the list has
      // one.
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    }
  }
}

// Checks the finished command lines, so a pattern that is too wide shows up wherever in the
// command it was put.
TEST_F(WintunAdapterTest, NamesOnlyTessalsOwnAdapter) {
  // Other VPNs use the same driver: no script may reach for every wintun
  // adapter or device, only the one named after Tessal's.
  for (const std::string& line :
       {PROBE, REMOVE_DEVICES, LIST, CHECK, REMOVE_ADAPTERS, CYCLE, REMOVE_BY_ID}) {
    SCOPED_TRACE(line);
    EXPECT_NE(line.find(tools::TUN_ADAPTER_NAME), std::string::npos);
    EXPECT_EQ(line.find("*wintun*"), std::string::npos);
    EXPECT_EQ(line.find("sing-box"), std::string::npos);
    EXPECT_EQ(line.find("WireGuard"), std::string::npos);
  }
  // cmd.exe reads its own quotes: its lines reach it raw, not C-runtime quoted.
  EXPECT_EQ(PROBE, "cmd /c netsh interface show interface | findstr /i /c:\"tessal-tun\"");
}

// Covers both places where a failed start is logged: ahead of the loop and inside it.
TEST_F(WintunAdapterTest, LogsTheScriptsThatCannotStart) {
  answer({.probe = out("tessal-tun"),
          .checks = {Error{"powershell: not found"}},
          .spawn_failure = "powershell: not found"});
  // The first check fails to start too and ends the loop at once, so there is no pause and only
  // the two steps before it have warned.
  EXPECT_EQ(run_counting_pauses(), 0);
  EXPECT_EQ(log_.messages(Level::Warn),
            (std::vector<std::string>{
                "[wintun-cleanup] pnputil remove failed: powershell: not found",
                "[wintun-cleanup] Could not enumerate adapters: powershell: not found"}));

  // A check that runs but whose removal cannot start: the spawn failure is logged.
  log_.clear();
  answer({.probe = out("tessal-tun"),
          .checks = {out("tessal-tun"), out("")},
          .spawn_failure = "powershell: not found"});
  // The first check finds the adapter, the removal cannot start, and after one pause the second
  // check is empty: a failed removal does not stop the loop.
  EXPECT_EQ(run_counting_pauses(), 1);
  EXPECT_TRUE(log_.contains(Level::Warn,
                            "[wintun-cleanup] Remove-NetAdapter failed to spawn: powershell: not "
                            "found"));
}

// Without the tools even the probe is left out, and the debug line is the only trace of the call.
TEST_F(WintunAdapterTest, RunsNothingWithoutWindowsTools) {
  tools_->set_has_windows_tools(false);
  EXPECT_EQ(run_counting_pauses(), 0);
  EXPECT_TRUE(tools_->runs().empty());
  EXPECT_TRUE(log_.contains(Level::Debug, "[wintun-cleanup] no Windows tools"));
}

}  // namespace
