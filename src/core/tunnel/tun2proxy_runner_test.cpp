// The tunnel helper runner: its pure rules (arguments, stderr tail, conflict
// texts, lookup, wintun.dll placement and digests), then whole runs of the
// tun2proxy stand-in as the child and this executable as the gentle stop's
// helper (main() below answers the helper mode). The runtime's clock is a
// manual one, so the readiness polls are counted, not timed.

#include "core/tunnel/tun2proxy_runner.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/utf8.h"
#include "config/storage.h"
#include "platform/command_line.h"
#include "platform/sha256.h"
#include "platform/tun_mode.h"
#include "platform/windows_tools.h"
#include "testing/eventually.h"
#include "testing/manual_clock.h"
#include "testing/process_counts.h"
#include "testing/standin.h"
#include "testing/test_app.h"
#include "testing/wine.h"

namespace {

using testing_support::eventually;

namespace fs = std::filesystem;
namespace runner = core::tun2proxy_runner;
using base::json::Value;
using base::log::Level;
using namespace std::chrono_literals;

void write_file(const fs::path& path, std::size_t bytes, char fill = 'w') {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, fill);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string digest_of(const fs::path& path) {
  return platform::to_hex(*platform::sha256_file(path));
}

TEST(Tun2proxyRulesTest, ArgumentsPutTheBypassEntriesLast) {
  EXPECT_EQ(runner::tun2proxy_arguments(10808, {"203.0.113.5", "2001:db8::1"}),
            (std::vector<std::string>{"--proxy", "socks5://127.0.0.1:10808", "--setup", "--tun",
                                      "tessal-tun", "--verbosity", "info", "--bypass",
                                      "203.0.113.5", "--bypass", "2001:db8::1"}));
  EXPECT_EQ(runner::tun2proxy_arguments(1080, {}).size(), 7u);
}

TEST(Tun2proxyRulesTest, TailAndConflictTexts) {
  struct Row {
    const char* snapshot;
    const char* tail;
  };
  const Row tails[] = {
      {"", ""},
      {"one", "one"},
      {"1\n2\n3\n4\n5\n6\n7\n8", "1\n2\n3\n4\n5\n6\n7\n8"},
      {"0\n1\n2\n3\n4\n5\n6\n7\n8\n9", "2\n3\n4\n5\n6\n7\n8\n9"},
      {"a\n\nb", "a\n\nb"},
  };
  for (const Row& row : tails)
    EXPECT_EQ(runner::stderr_tail(row.snapshot), row.tail) << row.snapshot;

  struct Conflict {
    const char* text;
    bool conflict;
  };
  const Conflict conflicts[] = {
      {"os error 0x000000B7", true},
      {"ERROR_ALREADY_EXISTS", true},
      {"WintunCreateAdapter failed: whatever", true},
      {"Cannot create a file when that file ALREADY Exists.", true},
      {"error_already_exists", false},
      {"0x000000b7", false},
      {"wintuncreateadapter failed", false},
      {"exists already", false},
  };
  for (const Conflict& row : conflicts) {
    EXPECT_EQ(runner::stderr_indicates_adapter_conflict(row.text), row.conflict) << row.text;
  }
}

TEST(Tun2proxyRulesTest, LocatesByNameThenByPlace) {
  testing_support::TempDir dir;
  const runner::Locations places{dir / "exe", dir / "res"};
  EXPECT_EQ(runner::locate_tun2proxy(places), std::nullopt);
  EXPECT_EQ(runner::locate_tun2proxy({}), std::nullopt);

  write_file(dir / "res" / "binaries" / "tun2proxy-bin.exe", 1);
  EXPECT_EQ(runner::locate_tun2proxy(places), dir / "res" / "binaries" / "tun2proxy-bin.exe");
  write_file(dir / "res" / "tun2proxy-bin.exe", 1);
  EXPECT_EQ(runner::locate_tun2proxy(places), dir / "res" / "tun2proxy-bin.exe");
  write_file(dir / "res" / "binaries" / "tun2proxy.exe", 1);
  EXPECT_EQ(runner::locate_tun2proxy(places), dir / "res" / "binaries" / "tun2proxy.exe");
  // Every name in the executable's directory comes before the resources.
  write_file(dir / "exe" / "tun2proxy-bin.exe", 1);
  EXPECT_EQ(runner::locate_tun2proxy(places), dir / "exe" / "tun2proxy-bin.exe");
  write_file(dir / "exe" / "tun2proxy-i686-pc-windows-gnu.exe", 1);
  EXPECT_EQ(runner::locate_tun2proxy(places), dir / "exe" / "tun2proxy-i686-pc-windows-gnu.exe");
}

// The file name this system's packages give the helper is found too (on
// Linux, "tun2proxy-bin"), and it is the name the missing-helper text gives.
TEST(Tun2proxyLocateTest, ThisSystemsOwnFileNameIsFound) {
  testing_support::TempDir dir;
  const runner::Locations places{dir / "exe", dir / "res"};
  const std::string name(platform::tun_mode::helper_file_name());
  const fs::path file = base::utf8::to_path(name);
  write_file(dir / "res" / "binaries" / file, 1);
  EXPECT_EQ(runner::locate_tun2proxy(places), dir / "res" / "binaries" / file);
  write_file(dir / "exe" / file, 1);
  EXPECT_EQ(runner::locate_tun2proxy(places), dir / "exe" / file);
  EXPECT_NE(platform::tun_mode::helper_missing_message().find(name + " "), std::string::npos);
}

// The wintun.dll beside tun2proxy: the helper lives in <res>/binaries, so its
// target is <res>/binaries/wintun.dll and the bundle's first candidates are in
// <exe>.
TEST(Tun2proxyRulesTest, PlacesATrustedWintunDll) {
  const std::string big_digest = [] {
    testing_support::TempDir scratch;
    write_file(scratch / "x", 60'000, 'g');
    return digest_of(scratch / "x");
  }();
  struct Row {
    const char* name;
    std::optional<std::size_t> target_bytes;
    char target_fill;
    std::optional<std::size_t> stub_bytes;    // <exe>/wintun.dll
    std::optional<std::size_t> bundle_bytes;  // <exe>/resources/binaries/wintun.dll, filled 'g'
    std::string digest;
    const char* error;                // nothing: success
    std::optional<char> result_fill;  // the target's content afterwards
  };
  const Row rows[] = {
      {"too small target replaced from the first big candidate", 49'999, 'w', 100, 60'000, "",
       nullptr, 'g'},
      {"big enough target kept without a digest", 50'000, 'w', std::nullopt, 60'000, "", nullptr,
       'w'},
      {"matching target kept whatever its size", 60'000, 'g', std::nullopt, std::nullopt,
       big_digest, nullptr, 'g'},
      {"mismatching target replaced by a matching copy", 60'000, 'w', std::nullopt, 60'000,
       big_digest, nullptr, 'g'},
      {"mismatching target and no candidate", 60'000, 'w', std::nullopt, std::nullopt, big_digest,
       "wintun.dll integrity check failed: expected=", 'w'},
      {"copy that does not match fails and stays", std::nullopt, 'w', std::nullopt, 60'000,
       std::string(64, 'a'), "wintun.dll integrity check failed: expected=aaaa", 'g'},
      {"nothing anywhere", std::nullopt, 'w', 10, std::nullopt, "",
       "wintun.dll not found in any of 7 bundle locations searched", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempDir dir;
    const runner::Locations places{dir / "exe", dir / "res"};
    const fs::path helper = dir / "res" / "binaries" / "tun2proxy-bin.exe";
    const fs::path target = helper.parent_path() / "wintun.dll";
    write_file(helper, 1);
    if (row.target_bytes) write_file(target, *row.target_bytes, row.target_fill);
    if (row.stub_bytes) write_file(dir / "exe" / "wintun.dll", *row.stub_bytes, 's');
    if (row.bundle_bytes) {
      write_file(dir / "exe" / "resources" / "binaries" / "wintun.dll", *row.bundle_bytes, 'g');
    }
    auto placed = runner::ensure_wintun_dll_next_to(helper, places, row.digest);
    if (row.error) {
      ASSERT_FALSE(placed);
      EXPECT_EQ(placed.error().message.rfind(row.error, 0), 0u) << placed.error().message;
    } else {
      EXPECT_TRUE(placed) << placed.error().message;
    }
    if (row.result_fill) {
      const std::string content = read_file(target);
      ASSERT_FALSE(content.empty());
      EXPECT_EQ(content.front(), *row.result_fill);
    }
  }
}

TEST(Tun2proxyRulesTest, NeverCopiesTheTargetOntoItself) {
  testing_support::TempDir dir;
  // The helper beside the executable: the first candidate is the target.
  const fs::path helper = dir / "exe" / "tun2proxy.exe";
  write_file(helper, 1);
  write_file(dir / "exe" / "wintun.dll", 100);
  auto placed = runner::ensure_wintun_dll_next_to(helper, {dir / "exe", std::nullopt}, "");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message, "wintun.dll not found in any of 4 bundle locations searched");
  EXPECT_EQ(read_file(dir / "exe" / "wintun.dll").size(), 100u);

  auto no_parent = runner::ensure_wintun_dll_next_to("tun2proxy.exe", {}, "");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message, "tun2proxy.exe has no parent dir");
}

// Whole runs with the stand-in.
// A runner of `app`'s own, registered as the application's.
std::shared_ptr<runner::Runner> managed_runner(const testing_support::TestApp& app) {
  auto made = std::make_shared<runner::Runner>();
  app.handle().states().manage(made);
  return made;
}

class Tun2proxyRunnerTest : public ::testing::Test {
 protected:
  explicit Tun2proxyRunnerTest(std::shared_ptr<platform::ProcessLauncher> launcher = nullptr)
      : app_({.clock = clock_, .launcher = std::move(launcher)}) {}

  void SetUp() override {
    fs::create_directories(exe_dir());
    fs::copy_file(fs::absolute(TESSAL_TUN2PROXY_STANDIN), helper_path());
    write_file(exe_dir() / "wintun.dll", 60'000);
    settings_->locations = {exe_dir(), exe_dir()};
    settings_->digests = {digest_of(helper_path()), digest_of(exe_dir() / "wintun.dll")};
    settings_->environment = {script({})};
    settings_->find_device = testing_support::standin_tunnel_device(device_file());
    settings_->watchdog_interval = 50ms;
    app_.handle().states().manage(settings_);
  }

  void TearDown() override {
    runner::stop(*runner_);
    EXPECT_TRUE(eventually([this] { return runner::running_watchdogs(*runner_) == 0; }));
  }

  fs::path exe_dir() const { return dir_ / "app"; }
  fs::path helper_path() const { return exe_dir() / "tun2proxy.exe"; }
  fs::path runs_file() const { return dir_ / "runs.jsonl"; }
  fs::path device_file() const { return dir_ / "device"; }
  // A stand-in's device that is up: its file names a running stand-in (one
  // the stop had to kill under wine leaves the file behind).
  bool device_up() const {
    return testing_support::standin_tunnel_device(device_file())("tessal-tun").has_value();
  }

  // The stand-in's script for the runs that start after this call.
  std::pair<std::string, std::string> script(Value tun2proxy) {
    tun2proxy["runs_file"] = base::utf8::path_text(runs_file());
    tun2proxy["device_file"] = base::utf8::path_text(device_file());
    return testing_support::write_standin_script(dir_ / "script.json",
                                                 Value{{"tun2proxy", tun2proxy}});
  }

  std::vector<Value> runs() const { return testing_support::read_json_lines(runs_file()); }

  // A script whose stand-in ends with `code` when the test says (end_now),
  // not on a timer: on a busy machine a timed end can come before the start
  // has seen its device up.
  Value ends_when_told(int code) const {
    return {{"exit_when_file", base::utf8::path_text(end_gate())}, {"exit_code", code}};
  }
  void end_now() const { std::ofstream(end_gate()) << ""; }
  fs::path end_gate() const { return dir_ / "end-now"; }

  // Runs `task` to its end, moving the clock one readiness poll whenever the
  // task sleeps; before each move `settle` must hold (in real time). Returns
  // the value and counts the polls.
  template <class T>
  T drive(base::runtime::Task<T> task, const std::function<bool()>& settle = {}) {
    auto done = std::async(std::launch::async, [&] { return app_.run(std::move(task)); });
    polls_ = 0;
    while (done.wait_for(0ms) != std::future_status::ready) {
      if (!clock_->await_sleepers(1, 20ms)) continue;
      if (settle) {
        EXPECT_TRUE(eventually(settle));
      }
      clock_->advance(settings_->ready_poll);
      ++polls_;
    }
    return done.get();
  }

  // By default each poll comes once the stand-in's device is up.
  Result<std::uint32_t> start(std::vector<std::string> bypass = {"192.0.2.1"},
                              const std::function<bool()>& settle = {}) {
    return drive(
        runner::start(runner_, app_.handle(), std::move(bypass), 1080),
        settle ? settle : [this] { return device_up(); });
  }

  bool snapshot_has(std::string_view text) const {
    return runner::snapshot_stderr(*runner_).find(text) != std::string::npos;
  }

  std::vector<testing_support::EmittedEvent> events(std::string_view name) const {
    std::vector<testing_support::EmittedEvent> found;
    for (auto& event : app_.events()) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }

  testing_support::TempDir dir_;
  std::shared_ptr<testing_support::ManualClock> clock_ =
      std::make_shared<testing_support::ManualClock>();
  testing_support::TestApp app_;
  std::shared_ptr<runner::Runner> runner_ = managed_runner(app_);
  std::shared_ptr<runner::RunnerSettings> settings_ = std::make_shared<runner::RunnerSettings>();
  int polls_ = 0;
  base::log::CaptureSink log_;
};

TEST_F(Tun2proxyRunnerTest, ReadyInTheFirstPollWithWatchdogAndParametersInPlace) {
  const std::uint64_t generation = runner_->GENERATION.load();
  auto pid = start({"192.0.2.1", "198.51.100.7"});
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_EQ(polls_, 1);
  EXPECT_TRUE(runner_->READY.load());
  EXPECT_TRUE(runner_->ALIVE.load());
  EXPECT_EQ(runner_->GENERATION.load(), generation + 1);
  EXPECT_EQ(runner::running_watchdogs(*runner_), 1u);
  EXPECT_EQ(runner::last_start_params(*runner_),
            (runner::StartParams{{"192.0.2.1", "198.51.100.7"}, 1080}));

  const auto started = runs();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["pid"], *pid);
  Value expected = Value::array();
  for (const auto& arg : runner::tun2proxy_arguments(1080, {"192.0.2.1", "198.51.100.7"}))
    expected.push_back(arg);
  EXPECT_EQ(started[0]["args"], expected);
  EXPECT_TRUE(events(runner::DIED_EVENT).empty());
}

// Each application has a runner of its own: a start in one leaves the
// other's flags, stderr and parameters as they were, and a stop in the other
// leaves this one's helper running.
TEST_F(Tun2proxyRunnerTest, TwoApplicationsKeepTheirHelpersApart) {
  testing_support::TestApp other;
  const std::shared_ptr<runner::Runner> theirs = managed_runner(other);
  ASSERT_NE(theirs, runner_);
  ASSERT_TRUE(start());
  runner::stop(*theirs);

  EXPECT_TRUE(runner::is_alive(*runner_));
  EXPECT_TRUE(runner::ready_now(*runner_));
  EXPECT_EQ(runner::running_watchdogs(*runner_), 1u);
  EXPECT_TRUE(eventually([this] { return snapshot_has("Proxy socks5 server:"); }));
  EXPECT_EQ(runner::last_start_params(*runner_), (runner::StartParams{{"192.0.2.1"}, 1080}));

  EXPECT_FALSE(runner::is_alive(*theirs));
  EXPECT_FALSE(runner::ready_now(*theirs));
  EXPECT_EQ(theirs->GENERATION.load(), 0u);
  EXPECT_EQ(runner::running_watchdogs(*theirs), 0u);
  EXPECT_EQ(runner::snapshot_stderr(*theirs), "");
  EXPECT_EQ(runner::last_start_params(*theirs), std::nullopt);
  EXPECT_TRUE(other.events().empty());
}

// The helper's ready line comes only with a first connection: its device,
// up with its routes, is as good. A device that was there before the spawn,
// or one without its routes, is not; a stop forgets the device.
TEST_F(Tun2proxyRunnerTest, ReadyByTheReadyLineOrByTheHelpersOwnDevice) {
  struct Row {
    const char* name;
    Value script;
    // Nothing: the stand-in's device file.
    std::optional<platform::tun_mode::TunnelDevice> device;
    bool ready;
  };
  using Device = platform::tun_mode::TunnelDevice;
  const Row rows[] = {
      {"its device", Value::object(), std::nullopt, true},
      {"the ready line alone", {{"ready", false}, {"session_after_ms", 0}}, Device{}, true},
      {"a device there before the spawn", Value::object(), Device{.index = 7, .ready = true},
       false},
      {"a device without its routes", Value::object(), Device{.index = 7, .ready = false}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    settings_->environment = {script(row.script)};
    int lookups = 0;
    settings_->find_device = [&](std::string_view name) -> std::optional<Device> {
      EXPECT_EQ(name, "tessal-tun");
      ++lookups;
      if (!row.device) return testing_support::standin_tunnel_device(device_file())(name);
      if (row.device->index == 0) return std::nullopt;
      return row.device;
    };
    auto pid = start({"192.0.2.1"}, [&] {
      if (!row.ready) return true;
      return row.device ? snapshot_has("Beginning #") : device_up();
    });
    ASSERT_TRUE(pid) << pid.error().message;
    EXPECT_EQ(runner_->READY.load(), row.ready);
    EXPECT_EQ(runner::ready_now(*runner_), row.ready);
    EXPECT_EQ(polls_, row.ready ? 1 : settings_->ready_polls);
    EXPECT_GE(lookups, 1);
    EXPECT_TRUE(runner_->ALIVE.load());

    runner::stop(*runner_);
    EXPECT_FALSE(runner_->READY.load());
    EXPECT_FALSE(runner::ready_now(*runner_));
  }
  EXPECT_TRUE(log_.contains(Level::Info, "[tun2proxy] tessal-tun is up with its routes"));
}

// A stopped child's ready line that its reader hands over only after the
// stop leaves the helper not ready; an older spawn's lines stay out.
TEST_F(Tun2proxyRunnerTest, ALateReadyLineAfterAStopIsNotReady) {
  settings_->environment = {script({{"ready", false}})};
  auto pid = start({"192.0.2.1"}, [] { return true; });
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_FALSE(runner_->READY.load());
  const std::uint64_t generation = runner_->GENERATION.load();
  runner::on_stderr_line(*runner_, generation - 1, "[INFO  tun2proxy] Beginning #0 TCP");
  EXPECT_FALSE(runner_->READY.load());
  EXPECT_EQ(runner::snapshot_stderr(*runner_).find("Beginning #"), std::string::npos);

  runner::stop(*runner_);
  runner::on_stderr_line(*runner_, generation, "[INFO  tun2proxy] Beginning #0 TCP");
  EXPECT_FALSE(runner_->READY.load());
  EXPECT_FALSE(runner::ready_now(*runner_));
}

// The Linux helper drives the kernel's TUN device: a start there asks for no
// wintun.dll, while on Windows none anywhere fails the start before a spawn.
TEST_F(Tun2proxyRunnerTest, AWintunDllIsNeededOnlyWhereTheHelperLoadsIt) {
  fs::remove(exe_dir() / "wintun.dll");
  auto pid = start();
  if (platform::tun_mode::needs_wintun_dll()) {
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message, "wintun.dll not found in any of 7 bundle locations searched");
    EXPECT_TRUE(runs().empty());
  } else {
    ASSERT_TRUE(pid) << pid.error().message;
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_FALSE(fs::exists(exe_dir() / "wintun.dll"));
  }
}

TEST_F(Tun2proxyRunnerTest, AdapterConflictCleansUpOnceAndRespawns) {
  settings_->environment = {script({{"conflict_runs", 1}})};
  const std::uint64_t generation = runner_->GENERATION.load();
  auto pid = start({"192.0.2.1"}, [this] {
    // Give the child time to be gone before each poll.
    std::this_thread::sleep_for(100ms);
    return runner::stderr_indicates_adapter_conflict(runner::snapshot_stderr(*runner_));
  });
  ASSERT_TRUE(pid) << pid.error().message;

  // The respawn is not awaited: its run is recorded a moment later.
  ASSERT_TRUE(eventually([&] { return runs().size() == 2; }));
  const auto started = runs();
  EXPECT_EQ(started[1]["pid"], *pid);
  EXPECT_NE(started[0]["pid"], started[1]["pid"]);
  EXPECT_EQ(runner_->GENERATION.load(), generation + 2);
  // One clean-up: its probe found nothing, so nothing more ran.
  const auto lines = app_.platform().tools->command_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            platform::windows_command_line("cmd", std::vector<std::string>{"/c"},
                                           platform::windows_tools::wintun_probe().raw_tail));
  EXPECT_TRUE(log_.contains(Level::Warn, "[tun2proxy] first spawn died with adapter conflict"));
  EXPECT_TRUE(runner_->ALIVE.load());
  EXPECT_EQ(runner::running_watchdogs(*runner_), 1u);
  EXPECT_EQ(runner::last_start_params(*runner_), (runner::StartParams{{"192.0.2.1"}, 1080}));
}

TEST_F(Tun2proxyRunnerTest, EarlyExitFailsWithTheLastEightLines) {
  Value lines = Value::array();
  for (int i = 1; i <= 12; ++i) lines.push_back("line " + std::to_string(i) + "\n");
  settings_->environment = {
      script({{"ready", false}, {"exit_after_ms", 0}, {"exit_code", 3}, {"stderr", lines}})};
  const auto before = runner::last_start_params(*runner_);
  auto pid = start({"192.0.2.1"}, [this] {
    // Give the child time to be gone before each poll.
    std::this_thread::sleep_for(100ms);
    return runner::snapshot_stderr(*runner_).find("Proxy socks5 server:") != std::string::npos;
  });
  ASSERT_FALSE(pid);
  EXPECT_EQ(testing_support::without_log_times(pid.error().message),
            "tun2proxy exited within 1.2s of spawn without adapter conflict; stderr tail:\n"
            "line 7\nline 8\nline 9\nline 10\nline 11\nline 12\n"
            "[INFO  tun2proxy] tun2proxy 0.8.7 ( 2026-01-01 00:00:00) starting...\n"
            "[INFO  tun2proxy] Proxy socks5 server: 127.0.0.1:1080");
  EXPECT_FALSE(runner_->ALIVE.load());
  EXPECT_EQ(runner::running_watchdogs(*runner_), 0u);
  // A failed start leaves the parameters of the last good one.
  EXPECT_EQ(runner::last_start_params(*runner_), before);
}

TEST_F(Tun2proxyRunnerTest, DeathGivesExactlyOneEventWithItsPayload) {
  settings_->environment = {script(ends_when_told(7))};
  ASSERT_TRUE(start());
  end_now();
  ASSERT_TRUE(eventually([this] { return runner::running_watchdogs(*runner_) == 0; }));
  const auto died = events(runner::DIED_EVENT);
  ASSERT_EQ(died.size(), 1u);
  EXPECT_EQ(base::json::to_compact(died[0].payload),
            "{\"adapter_conflict\":false,\"exit_status\":\"7\"}");
  EXPECT_FALSE(runner_->ALIVE.load());
  EXPECT_TRUE(log_.contains(Level::Warn, "[tun2proxy watchdog] UNEXPECTED exit: 7"));
}

TEST_F(Tun2proxyRunnerTest, NoEventAfterAStop) {
  ASSERT_TRUE(start());
  runner::stop(*runner_);
  EXPECT_FALSE(runner_->ALIVE.load());
  EXPECT_FALSE(runner_->READY.load());
  ASSERT_TRUE(eventually([this] { return runner::running_watchdogs(*runner_) == 0; }));
  EXPECT_TRUE(events(runner::DIED_EVENT).empty());
  if (!testing_support::running_under_wine()) {
    // The gentle stop reached it: nothing was forced.
    EXPECT_FALSE(log_.contains(Level::Warn, "forcing kill"));
    EXPECT_FALSE(log_.contains(Level::Warn, "falling back to TerminateProcess"));
  }
}

// A stop ends the helper's threads before it returns: its watchdog is woken
// from a pause far longer than any test, and its reader has met the end of
// the stream. A watchdog that saw its child die is joined by the next stop.
TEST_F(Tun2proxyRunnerTest, AStopJoinsTheHelpersThreads) {
  settings_->watchdog_interval = std::chrono::hours(1);
  ASSERT_TRUE(start());
  ASSERT_EQ(runner::running_watchdogs(*runner_), 1u);
  const std::size_t running = testing_support::thread_count();
  runner::stop(*runner_);
  EXPECT_EQ(runner::running_watchdogs(*runner_), 0u);
  EXPECT_EQ(testing_support::thread_count(), running - 2);
  EXPECT_TRUE(events(runner::DIED_EVENT).empty());

  settings_->watchdog_interval = 20ms;
  settings_->environment = {script(ends_when_told(4))};
  ASSERT_TRUE(start());
  end_now();
  ASSERT_TRUE(eventually([this] { return runner::running_watchdogs(*runner_) == 0; }));
  EXPECT_EQ(events(runner::DIED_EVENT).size(), 1u);
  runner::stop(*runner_);
  EXPECT_EQ(testing_support::thread_count(), running - 2);
}

TEST_F(Tun2proxyRunnerTest, AnOlderWatchdogNeitherReportsNorSwallowsANewerChildsExit) {
  settings_->watchdog_interval = 500ms;
  ASSERT_TRUE(start());
  // The second start stops the first child while its watchdog sleeps, and
  // puts a child of its own in the slot before that watchdog looks again.
  // The newer child ends when the test says.
  settings_->environment = {script(ends_when_told(9))};
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([this] { return runner::running_watchdogs(*runner_) == 1; }));
  EXPECT_TRUE(events(runner::DIED_EVENT).empty());
  end_now();
  ASSERT_TRUE(eventually([this] { return runner::running_watchdogs(*runner_) == 0; }));
  const auto died = events(runner::DIED_EVENT);
  ASSERT_EQ(died.size(), 1u);
  EXPECT_EQ(died[0].payload["exit_status"], "9");
}

TEST_F(Tun2proxyRunnerTest, RefusesAHelperThatIsNotTheShippedOneWhateverItsName) {
  const std::string shipped = settings_->digests.tun2proxy;
  fs::remove(helper_path());
  for (const char* name : {"tun2proxy.exe", "tun2proxy-x86_64-pc-windows-gnu.exe",
                           "tun2proxy-i686-pc-windows-gnu.exe", "tun2proxy-bin.exe"}) {
    SCOPED_TRACE(name);
    const fs::path tampered = exe_dir() / base::utf8::to_path(name);
    fs::copy_file(fs::absolute(TESSAL_TUN2PROXY_STANDIN), tampered);
    std::ofstream(tampered, std::ios::binary | std::ios::app) << "x";
    auto pid = start();
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message, "tun2proxy integrity check failed: expected=" + shipped +
                                       " got=" + digest_of(tampered));
    fs::remove(tampered);
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(Tun2proxyRunnerTest, ReactorRestartsOnlyWhileConnected) {
  settings_->environment = {script(ends_when_told(1))};
  ASSERT_TRUE(start({"192.0.2.1", "192.0.2.2"}));
  end_now();
  ASSERT_TRUE(eventually([this] { return runner::running_watchdogs(*runner_) == 0; }));
  ASSERT_EQ(events(runner::DIED_EVENT).size(), 1u);
  const std::string payload = base::json::to_compact(events(runner::DIED_EVENT)[0].payload);
  settings_->environment = {script({})};

  for (Result<bool> state : {Result<bool>(false), Result<bool>(Error{"lock poisoned"})}) {
    drive(runner::tun2proxy_reactor(runner_, app_.handle(), payload,
                                    [state](const base::AppHandle&) { return state; }));
  }
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(app_.events().size(), 1u);
  EXPECT_FALSE(log_.contains(Level::Warn, "[tun2proxy reactor]"));

  auto connected = [](const base::AppHandle&) -> Result<bool> { return true; };
  drive(runner::tun2proxy_reactor(runner_, app_.handle(), payload, connected),
        [this] { return device_up(); });
  const auto started = runs();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1]["args"], started[0]["args"]);
  const auto restarted = events(runner::RESTARTED_EVENT);
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0].payload, started[1]["pid"]);
  EXPECT_TRUE(
      log_.contains(Level::Warn,
                    "[tun2proxy reactor] restarting tun2proxy (proxy_port=1080, bypass=2 entries, "
                    "payload={\"adapter_conflict\":false,\"exit_status\":\"1\"})"));

  // The helper gone from the bundle: the restart fails and says why.
  runner::stop(*runner_);
  fs::remove(helper_path());
  drive(runner::tun2proxy_reactor(runner_, app_.handle(), payload, connected));
  const auto failed = events(runner::RESTART_FAILED_EVENT);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload, platform::tun_mode::helper_missing_message());
  EXPECT_TRUE(log_.contains(Level::Error, "[tun2proxy reactor] restart FAILED: " +
                                              platform::tun_mode::helper_missing_message()));
}

// A child whose exit code can no longer be read, from a scripted launcher.
// The disconnect's helper stop lands between the reactor's read of the state
// and its start: the helper the reactor then starts is stopped again, and no
// restart is announced.
TEST_F(Tun2proxyRunnerTest, ReactorStopsTheHelperItStartedWhenADisconnectCameMeanwhile) {
  settings_->environment = {script(ends_when_told(1))};
  ASSERT_TRUE(start());
  end_now();
  ASSERT_TRUE(eventually([this] { return runner::running_watchdogs(*runner_) == 0; }));
  const std::string payload = base::json::to_compact(events(runner::DIED_EVENT)[0].payload);
  settings_->environment = {script({})};

  bool disconnected = false;
  auto reader = [this, &disconnected](const base::AppHandle&) -> Result<bool> {
    if (disconnected) return false;
    // Connected when read; the disconnect begins right after and stops the
    // helper before the reactor's start.
    disconnected = true;
    runner::stop(*runner_);
    return true;
  };
  drive(runner::tun2proxy_reactor(runner_, app_.handle(), payload, reader),
        [this] { return device_up(); });
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_TRUE(events(runner::RESTARTED_EVENT).empty());
  EXPECT_FALSE(runner_->ALIVE.load());
  EXPECT_TRUE(eventually([this] { return runner::running_watchdogs(*runner_) == 0; }));
}

// The system's routes as the seams see them: each helper route one text.
class FakeRouteTable {
 public:
  void add(const std::vector<std::string>& routes) {
    std::lock_guard lock(mutex_);
    routes_.insert(routes_.end(), routes.begin(), routes.end());
  }
  std::vector<std::string> routes() const {
    std::lock_guard lock(mutex_);
    return routes_;
  }
  void remove(const std::string& route) {
    std::lock_guard lock(mutex_);
    std::erase(routes_, route);
  }
  // Each bypass entry's route through the uplink's gateway, and the IPv6
  // default route, which the helper deletes.
  runner::RoutePlanner planner() {
    return [](const std::vector<std::string>& bypass) -> Result<platform::tun_mode::HelperRoutes> {
      platform::tun_mode::HelperRoutes plan;
      for (const std::string& entry : bypass) plan.added.push_back(entry + " via 192.0.2.254");
      plan.removed.push_back(IPV6_DEFAULT);
      return plan;
    };
  }
  // Removes the listed added routes that are there and puts back the listed
  // removed ones that are missing; counts them.
  runner::RouteUndoer undoer() {
    return [this](const platform::tun_mode::HelperRoutes& plan) -> Result<int> {
      std::lock_guard lock(mutex_);
      ++undos_;
      if (!failure_.empty()) return Error{failure_};
      const auto before = routes_.size();
      std::erase_if(routes_, [&](const std::string& route) {
        return std::find(plan.added.begin(), plan.added.end(), route) != plan.added.end();
      });
      int changed = static_cast<int>(before - routes_.size());
      for (const std::string& route : plan.removed) {
        if (std::find(routes_.begin(), routes_.end(), route) != routes_.end()) continue;
        routes_.push_back(route);
        ++changed;
      }
      return changed;
    };
  }
  static inline const std::string IPV6_DEFAULT = "default via fe80::1 dev uplink";
  int undos() const {
    std::lock_guard lock(mutex_);
    return undos_;
  }
  void fail_undos(std::string message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> routes_;
  std::string failure_;
  int undos_ = 0;
};

// The route changes a record names ("+" added, "-" removed), or "absent".
std::vector<std::string> recorded_routes(const fs::path& record) {
  if (!fs::exists(record)) return {"absent"};
  auto stored = config::storage::read_json<runner::RoutesRecord>(record);
  if (!stored) return {stored.error().message};
  std::vector<std::string> routes;
  for (const auto& [mark, entries] :
       {std::pair{"+", &stored->added}, std::pair{"-", &stored->removed}}) {
    for (const std::string& entry : *entries) {
      auto route = base::base64::decode(entry, base::base64::Padding::Canonical);
      routes.push_back(mark + (route ? *route : "undecodable"));
    }
  }
  return routes;
}

// Notes what the route record holds as each child is launched.
class RecordWatchingLauncher final : public platform::ProcessLauncher {
 public:
  void watch(fs::path record) {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
    seen_.clear();
  }
  std::vector<std::vector<std::string>> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  Result<std::unique_ptr<platform::ChildProcess>> launch(
      const platform::LaunchSpec& spec) override {
    {
      std::lock_guard lock(mutex_);
      if (!record_.empty()) seen_.push_back(recorded_routes(record_));
    }
    return real_->launch(spec);
  }

 private:
  std::unique_ptr<platform::ProcessLauncher> real_ = platform::make_process_launcher();
  mutable std::mutex mutex_;
  fs::path record_;
  std::vector<std::vector<std::string>> seen_;
};

class Tun2proxyRouteRecordTest : public Tun2proxyRunnerTest {
 protected:
  Tun2proxyRouteRecordTest() : Tun2proxyRunnerTest(launcher_) {}
  void SetUp() override {
    Tun2proxyRunnerTest::SetUp();
    settings_->plan_routes = table_.planner();
    settings_->undo_routes = table_.undoer();
    launcher_->watch(record());
  }
  fs::path record() const {
    return *app_.handle().app_data_dir() / base::utf8::to_path(runner::ROUTES_RECORD_FILE);
  }

  static inline std::shared_ptr<RecordWatchingLauncher> launcher_ =
      std::make_shared<RecordWatchingLauncher>();
  FakeRouteTable table_;
};

// The helper's route changes, the routes it adds and the one it deletes, are
// in the data folder before it starts and go once its stop has undone them. A
// helper killed together with Tessal (nothing of this run is left to undo
// them) leaves the record with all of them behind.
TEST_F(Tun2proxyRouteRecordTest, TheHelpersRoutesAreRecordedBeforeItStartsUntilTheyAreUndone) {
  const std::string ipv6_default = FakeRouteTable::IPV6_DEFAULT;
  const std::vector<std::string> routes = {"203.0.113.2 via 192.0.2.254",
                                           "2001:db8::7 via 192.0.2.254"};
  table_.add({ipv6_default});
  ASSERT_TRUE(start({"203.0.113.2", "2001:db8::7"}));
  // What the helper's set-up does.
  table_.add(routes);
  table_.remove(ipv6_default);
  EXPECT_EQ(launcher_->seen(), (std::vector<std::vector<std::string>>{
                                   {"+" + routes[0], "+" + routes[1], "-" + ipv6_default}}));
  runner::stop(*runner_);
  EXPECT_EQ(table_.routes(), std::vector<std::string>{ipv6_default});
  EXPECT_EQ(recorded_routes(record()), std::vector<std::string>{"absent"});

  auto pid = start({"203.0.113.2"});
  ASSERT_TRUE(pid) << pid.error().message;
  table_.add({routes[0]});
  table_.remove(ipv6_default);
  {
    // Killed: no clean-up of its own.
    std::lock_guard lock(runner_->HANDLE_MUTEX);
    ASSERT_TRUE(runner_->TUN2PROXY_HANDLE);
    ASSERT_TRUE(runner_->TUN2PROXY_HANDLE->child.terminate_force());
  }
  {
    // Tessal killed right after: what it knew of the routes is gone with it.
    std::lock_guard lock(runner_->ROUTES_MUTEX);
    runner_->HELPER_ROUTES.reset();
  }
  EXPECT_TRUE(eventually([this] { return !runner::is_alive(*runner_); }));
  runner::stop(*runner_);
  EXPECT_EQ(table_.routes(), std::vector<std::string>{routes[0]});
  EXPECT_EQ(recorded_routes(record()),
            (std::vector<std::string>{"+" + routes[0], "-" + ipv6_default}));

  // The next start undoes both halves.
  app_.platform().elevation->set_elevated(true);
  runner::undo_recorded_routes(app_.handle());
  EXPECT_EQ(table_.routes(), std::vector<std::string>{ipv6_default});
  EXPECT_EQ(recorded_routes(record()), std::vector<std::string>{"absent"});
}

// A helper whose set-up deletes a route and adds none is recorded too.
TEST_F(Tun2proxyRouteRecordTest, AHelperThatOnlyDeletesARouteIsRecorded) {
  ASSERT_TRUE(start({}));
  EXPECT_EQ(launcher_->seen(),
            (std::vector<std::vector<std::string>>{{"-" + FakeRouteTable::IPV6_DEFAULT}}));
}

// The next start removes the recorded routes that are still there and puts
// back the recorded deleted ones that are still missing, never another route,
// and drops the record, also when nothing was left to undo; a record of the
// earlier form (the added routes alone) is read as before. One damaged entry
// keeps none of the others from being undone. A record that cannot be read,
// or one with a damaged entry, is kept aside with a warning that names the
// copy. Without administrator rights, or when the undo fails, the record
// stays for a later start.
TEST(Tun2proxyRecordedRoutesTest, TheNextStartUndoesOnlyTheRecordedChangesAndDropsTheRecord) {
  const std::string mine = "203.0.113.2 via 192.0.2.254";
  const std::string theirs = "198.51.100.1 via 192.0.2.254";
  const std::string ipv6_default = FakeRouteTable::IPV6_DEFAULT;
  const std::string added = base::base64::encode(mine);
  const std::string removed = base::base64::encode(ipv6_default);
  const auto record_of = [](const std::vector<std::string>& add,
                            const std::vector<std::string>& remove) {
    return base::json::to_compact(Value{{"added", add}, {"removed", remove}});
  };
  enum class After { Dropped, Stays, KeptAside };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> table;
    bool elevated;
    std::string failure;
    std::vector<std::string> table_after;
    After record;
  };
  const Case cases[] = {
      {"still there",
       record_of({added}, {removed}),
       {mine, theirs},
       true,
       "",
       {theirs, ipv6_default},
       After::Dropped},
      {"undone already",
       record_of({added}, {removed}),
       {theirs, ipv6_default},
       true,
       "",
       {theirs, ipv6_default},
       After::Dropped},
      {"a deleted route alone",
       record_of({}, {removed}),
       {theirs},
       true,
       "",
       {theirs, ipv6_default},
       After::Dropped},
      {"the earlier form",
       R"({"added":[")" + added + R"("]})",
       {mine, theirs},
       true,
       "",
       {theirs},
       After::Dropped},
      {"a damaged entry among them",
       record_of({"!!", added}, {removed}),
       {mine},
       true,
       "",
       {ipv6_default},
       After::KeptAside},
      {"damaged entries alone",
       record_of({"!!"}, {"??"}),
       {mine},
       true,
       "",
       {mine},
       After::KeptAside},
      {"unparsable", R"({"added":[")" + added, {mine}, true, "", {mine}, After::KeptAside},
      {"empty", "", {mine}, true, "", {mine}, After::KeptAside},
      {"not text", "{\"added\":[\"\xff\"]}", {mine}, true, "", {mine}, After::KeptAside},
      {"without administrator rights",
       record_of({added}, {removed}),
       {mine},
       false,
       "",
       {mine},
       After::Stays},
      {"the undo fails",
       record_of({added}, {removed}),
       {mine},
       true,
       "cannot remove",
       {mine},
       After::Stays},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::CaptureSink log;
    testing_support::TestApp app;
    FakeRouteTable table;
    table.add(c.table);
    table.fail_undos(c.failure);
    auto settings = std::make_shared<runner::RunnerSettings>();
    settings->undo_routes = table.undoer();
    app.handle().states().manage(settings);
    app.platform().elevation->set_elevated(c.elevated);
    const fs::path dir = *app.handle().app_data_dir();
    const fs::path record = dir / base::utf8::to_path(runner::ROUTES_RECORD_FILE);
    fs::create_directories(dir);
    std::ofstream(record, std::ios::binary) << c.text;

    runner::undo_recorded_routes(app.handle());
    EXPECT_EQ(table.routes(), c.table_after);
    EXPECT_EQ(fs::exists(record), c.record == After::Stays);
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path() != record) kept.push_back(entry.path());
    }
    if (c.record != After::KeptAside) {
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(kept.size(), 1u);
    const std::string name = base::utf8::path_text(kept[0].filename());
    EXPECT_EQ(name.rfind("tunnel-routes.json.corrupt-", 0), 0u) << name;
    EXPECT_EQ(read_file(kept[0]), c.text);
    EXPECT_TRUE(log.contains(Level::Warn, "routes of that tunnel may remain; it is kept as " +
                                              config::storage::quoted(kept[0])));
  }
  // Without a record nothing is asked.
  testing_support::TestApp app;
  FakeRouteTable table;
  auto settings = std::make_shared<runner::RunnerSettings>();
  settings->undo_routes = table.undoer();
  app.handle().states().manage(settings);
  app.platform().elevation->set_elevated(true);
  runner::undo_recorded_routes(app.handle());
  EXPECT_EQ(table.undos(), 0);
}

class Tun2proxyPresumedDeadTest : public Tun2proxyRunnerTest {
 protected:
  Tun2proxyPresumedDeadTest() : Tun2proxyRunnerTest(launcher_) {}
  static inline std::shared_ptr<testing_support::FakeProcessLauncher> launcher_ =
      std::make_shared<testing_support::FakeProcessLauncher>();
};

TEST_F(Tun2proxyPresumedDeadTest, FiveFailedReadsInARowAreADeath) {
  auto child = launcher_->expect({.stderr_bytes = "[INFO  tun2proxy] Beginning #1 TCP\n",
                                  .exit_code = std::nullopt,
                                  .try_wait_error = "GetExitCodeProcess: invalid handle"});
  // Ready by its line: a scripted child has no device.
  ASSERT_TRUE(start({"192.0.2.1"}, [this] { return runner_->READY.load(); }));
  ASSERT_TRUE(eventually([this] { return runner::running_watchdogs(*runner_) == 0; }));
  const auto died = events(runner::DIED_EVENT);
  ASSERT_EQ(died.size(), 1u);
  EXPECT_EQ(base::json::to_compact(died[0].payload),
            "{\"adapter_conflict\":false,\"exit_status\":\"try_wait_err_threshold\"}");
  EXPECT_TRUE(log_.contains(Level::Warn,
                            "[tun2proxy watchdog] try_wait error (5/5): "
                            "GetExitCodeProcess: invalid handle"));
  EXPECT_TRUE(log_.contains(Level::Warn, "5 consecutive try_wait errors — handle presumed dead"));
  EXPECT_TRUE(child->released());
  EXPECT_FALSE(runner_->ALIVE.load());
}

}  // namespace
