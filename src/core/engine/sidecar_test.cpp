#include "core/engine/sidecar.h"

#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/engine/health.h"
#include "core/tunnel/elevate.h"
#include "platform/file_digest.h"
#include "platform/http_client.h"
#include "platform/local_port.h"
#include "testing/engine_timings.h"
#include "testing/eventually.h"
#include "testing/fake_process.h"
#include "testing/files.h"
#include "testing/manual_clock.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"
#include "testing/test_app.h"

namespace core::sidecar {
namespace {

using testing_support::eventually;

namespace fs = std::filesystem;
using base::json::Value;
using base::log::Level;
using Kind = SidecarStatus::Kind;

// Short waits between the attempts, and a health window of a minute.
EngineTimings quick_timings() {
  return testing_support::quick_engine_timings(std::chrono::milliseconds(2));
}

// Polls `done` until it holds or a generous limit passes; for outcomes that
// another thread brings about (an engine's own exit).
class SidecarTest : public ::testing::Test {
 protected:
  SidecarTest() : SidecarTest(testing_support::standin_shipped_files()) {}
  explicit SidecarTest(base::ShippedFiles files,
                       std::shared_ptr<base::runtime::Clock> clock = nullptr)
      : launcher_(std::make_shared<testing_support::StandinScriptLauncher>()),
        app_(testing_support::TestApp::Options{
            .clock = std::move(clock), .launcher = launcher_, .shipped_files = std::move(files)}) {
    const auto ports = testing_support::free_loopback_ports(3);
    socks_port_ = ports[0];
    api_port_ = ports[2];
    ports_ = {ports[0], ports[1], ports[2]};
    use_timings(quick_timings());
  }

  // A fresh record with `timings`, on the test's ports and with the secret
  // of an earlier engine.
  void use_timings(const EngineTimings& timings) {
    lock_ = std::make_shared<SidecarLock>(timings);
    lock_->set_active_ports(ports_[0], ports_[1], ports_[2]);
    lock_->CLASH_API_SECRET.set("previous");
  }

  ~SidecarTest() override {
    // No engine outlives its test.
    (void)app_.run(SidecarManager::stop(lock_));
  }

  void script(const Value& singbox) {
    launcher_->set_script(dir_ / "script.json", Value{{"sing-box", singbox}});
  }

  // A script whose engine ends on its own when the test says (end_now), not
  // on a timer: on a busy machine a timed end can come before the start has
  // seen the engine healthy.
  Value ends_when_told() const {
    return Value{{"exit_when_file", base::utf8::path_text(dir_ / "end-now")}};
  }
  void end_now() const { std::ofstream(dir_ / "end-now") << ""; }

  // A document the stand-in accepts, with the test's ports and `secret`.
  fs::path write_config(const std::string& secret = "s3cret") {
    Value doc = base::json::parse(R"({
      "log": {"level": "info"},
      "outbounds": [
        {"type": "selector", "tag": "proxy-out", "outbounds": ["s1", "s2"], "default": "s1"},
        {"type": "vless", "tag": "s1", "server": "127.0.0.1", "server_port": 9, "uuid":
         "5f1a3c2e-8b4d-4e6f-9a7b-1c2d3e4f5a6b"},
        {"type": "vless", "tag": "s2", "server": "127.0.0.1", "server_port": 9, "uuid":
         "5f1a3c2e-8b4d-4e6f-9a7b-1c2d3e4f5a6c"},
        {"type": "direct", "tag": "direct"},
        {"type": "block", "tag": "block"}
      ],
      "inbounds": [{"type": "socks", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 1}],
      "route": {"rules": [{"action": "sniff"}], "final": "proxy-out"},
      "experimental": {"clash_api": {"external_controller": ""}}
    })")
                    .value();
    doc["inbounds"][0]["listen_port"] = socks_port_;
    doc["experimental"]["clash_api"]["external_controller"] =
        "127.0.0.1:" + std::to_string(api_port_);
    if (!secret.empty()) doc["experimental"]["clash_api"]["secret"] = secret;
    const fs::path path = dir_ / "sing-box-config.json";
    testing_support::write_file(path, base::json::to_pretty(doc));
    return path;
  }

  Result<void> start(std::optional<fs::path> config) {
    return app_.run(SidecarManager::start(app_.handle(), lock_, std::move(config), false));
  }

  int error_events() const {
    int count = 0;
    for (const auto& event : app_.events()) {
      count += event.name == "connection-state-changed" && event.payload == Value("Error");
    }
    return count;
  }

  // The selector's current member, read from the running engine.
  std::string selected(const std::string& secret) {
    auto client = platform::make_http_client();
    EXPECT_TRUE(client);
    std::string body;
    platform::HttpRequest request;
    request.url = lock_->clash_api_base() + "/proxies/proxy-out";
    request.headers = {{"Authorization", "Bearer " + secret}};
    request.timeout = std::chrono::seconds(5);
    auto sent = (*client)->send(
        request,
        [](const auto&) -> Result<platform::BodyAction> { return platform::BodyAction::Read; },
        [&](std::string_view chunk) -> Result<void> {
          body.append(chunk);
          return {};
        });
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().message);
    auto parsed = base::json::parse(body);
    return parsed && parsed->contains("now") ? (*parsed)["now"].get<std::string>() : body;
  }

  testing_support::TempDir dir_;
  std::shared_ptr<testing_support::StandinScriptLauncher> launcher_;
  testing_support::TestApp app_;
  std::shared_ptr<SidecarLock> lock_;
  std::array<std::uint16_t, 3> ports_{};
  std::uint16_t socks_port_ = 0;
  std::uint16_t api_port_ = 0;
};

TEST_F(SidecarTest, StartReachesRunningWithItsPidAndStopFreesThePort) {
  Result<void> started = start(write_config("s3cret"));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(SidecarManager::status(*lock_), (SidecarStatus{Kind::Running, {}}));
  const std::optional<std::uint32_t> pid = SidecarManager::pid(*lock_);
  ASSERT_TRUE(pid);
  EXPECT_NE(*pid, 0u);
  EXPECT_TRUE(platform::accepts_on_loopback(api_port_));
  // The running document's secret is now the one in use.
  EXPECT_EQ(lock_->CLASH_API_SECRET.get(), "s3cret");

  Result<void> again = start(write_config("other"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "sing-box sidecar is already running");
  EXPECT_EQ(lock_->CLASH_API_SECRET.get(), "s3cret");

  ASSERT_TRUE(app_.run(SidecarManager::stop(lock_)));
  EXPECT_EQ(SidecarManager::status(*lock_), SidecarStatus{});
  EXPECT_FALSE(SidecarManager::pid(*lock_));
  EXPECT_TRUE(lock_->INTENTIONAL_SHUTDOWN);
  EXPECT_TRUE(eventually([&] { return !platform::accepts_on_loopback(api_port_); }));
  // A stop is no crash.
  EXPECT_EQ(error_events(), 0);

  Result<void> stopped = app_.run(SidecarManager::stop(lock_));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "sing-box sidecar is not running");
}

TEST_F(SidecarTest, HealthCheckCountsItsAttempts) {
  // Attempts before the engine listens fail to connect; each is a warning too.
  // The product's 90 attempts 100 ms apart where all of them are counted; as
  // many as a minute holds where the engine only has to come up.
  const std::chrono::milliseconds interval(100);
  struct Row {
    const char* name;
    Value script;
    bool ok;
    std::size_t not_found;
    std::optional<int> attempts;
  };
  const Row rows[] = {
      {"404 on every attempt", Value{{"configs_status", 404}}, false, 0, 90},
      {"404 twice, then an answer", Value{{"configs_status", 404}, {"configs_failures", 2}}, true,
       2, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    use_timings(testing_support::quick_engine_timings(interval, row.attempts));
    script(row.script);
    base::log::CaptureSink sink;
    Result<void> started = start(write_config());
    std::size_t attempts = 0;
    std::vector<std::string> not_found;
    for (const std::string& line : sink.messages(Level::Warn)) {
      attempts += line.starts_with("Health check attempt ");
      if (line.ends_with(" returned status 404 Not Found")) not_found.push_back(line);
    }
    if (row.ok) {
      EXPECT_EQ(not_found.size(), row.not_found);
      ASSERT_TRUE(started) << started.error().message;
      EXPECT_TRUE(SidecarManager::status(*lock_).is(Kind::Running));
      EXPECT_TRUE(SidecarManager::pid(*lock_));
      ASSERT_TRUE(app_.run(SidecarManager::stop(lock_)));
      continue;
    }
    const std::string expected =
        "Health check failed after 90 attempts: sing-box did not respond at /configs";
    EXPECT_EQ(attempts, 90u);
    ASSERT_FALSE(not_found.empty());
    EXPECT_EQ(not_found.back(), "Health check attempt 90 returned status 404 Not Found");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, expected);
    EXPECT_EQ(SidecarManager::status(*lock_), SidecarStatus::error(expected));
    EXPECT_FALSE(SidecarManager::pid(*lock_));
    EXPECT_TRUE(sink.contains(Level::Warn, "killing orphan"));
    // The orphan is gone, its secret was never used, and its end is no crash.
    EXPECT_TRUE(eventually([&] { return !platform::accepts_on_loopback(api_port_); }));
    EXPECT_EQ(lock_->CLASH_API_SECRET.get(), "previous");
    EXPECT_EQ(error_events(), 0);
  }
}

// The first requests come soon after the launch, each wait twice the one
// before, up to the full interval; 90 attempts still take about 9 s.
TEST(HealthCheckWaitTest, StartsShortAndGrowsToTheInterval) {
  using std::chrono::milliseconds;
  const EngineTimings defaults;
  const std::vector<long> expected = {5, 10, 20, 40, 80, 100, 100};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(health_check_wait(defaults, static_cast<int>(i) + 1), milliseconds(expected[i]))
        << "attempt " << i + 1;
  }
  milliseconds total{0};
  for (int attempt = 1; attempt <= defaults.health_attempts; ++attempt) {
    total += health_check_wait(defaults, attempt);
  }
  EXPECT_EQ(total, milliseconds(8'655));
  // An interval below the first wait is every wait.
  EngineTimings quick;
  quick.health_interval = milliseconds(2);
  EXPECT_EQ(health_check_wait(quick, 1), milliseconds(2));
  EXPECT_EQ(health_check_wait(quick, 50), milliseconds(2));
}

// An engine still starting during the short early waits is no warning.
TEST_F(SidecarTest, EarlyAttemptsOfTheHealthCheckFailQuietly) {
  EngineTimings timings = quick_timings();
  timings.health_first_wait = std::chrono::milliseconds(1);
  timings.health_interval = std::chrono::milliseconds(8);
  use_timings(timings);
  // Attempts 1 to 3 wait 1, 2 and 4 ms; the fourth and later the full 8 ms.
  script(Value{{"configs_status", 404}, {"configs_failures", 4}});
  base::log::CaptureSink sink;
  Result<void> started = start(write_config());
  ASSERT_TRUE(started) << started.error().message;
  // Each of the first three fails (refused while the engine starts, or
  // answered 404), and so does the fourth.
  auto attempts = [&](Level level) {
    std::vector<int> found;
    for (const std::string& line : sink.messages(level)) {
      if (line.starts_with("Health check attempt ")) {
        found.push_back(std::stoi(line.substr(std::string("Health check attempt ").size())));
      }
    }
    return found;
  };
  EXPECT_EQ(attempts(Level::Debug), (std::vector<int>{1, 2, 3}));
  const std::vector<int> warned = attempts(Level::Warn);
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned.front(), 4);
  ASSERT_TRUE(app_.run(SidecarManager::stop(lock_)));
}

TEST_F(SidecarTest, EngineEndingDuringItsHealthCheckFailsAtOnceWithItsExit) {
  // Waits long enough that asking all 90 times would take seconds, so an
  // early end is seen long before the attempts run out. The engine never
  // answers 2xx, so only its end can cut the check short.
  EngineTimings timings = quick_timings();
  timings.health_interval = std::chrono::milliseconds(50);
  timings.health_first_wait = timings.health_interval;
  use_timings(timings);
  Value many = Value::array();
  std::string last_eight;
  for (int line = 1; line <= 10; ++line) {
    many.push_back("line " + std::to_string(line));
    if (line > 2) last_eight += (line > 3 ? "\n" : "") + ("line " + std::to_string(line));
  }
  struct Row {
    const char* name;
    Value script;
    // The reason that follows "Health check failed after N attempts: ", and
    // how it ends (the engine's own start-up lines come first).
    std::string starts;
    std::string ends;
  };
  const Row rows[] = {
      {"with its last error lines",
       Value{{"exit_after_ms", 20},
             {"exit_code", 3},
             {"configs_status", 404},
             {"stderr_lines",
              Value::array({"+0000 \x1b[31mFATAL\x1b[0m[0000] start service: bad inbound", "   ",
                            "+0000 ERROR second line"})}},
       "sing-box exited with code 3 during start-up; stderr tail:\n",
       "\n+0000 FATAL[0000] start service: bad inbound\n+0000 ERROR second line"},
      {"the last eight of many lines",
       Value{{"exit_after_ms", 20},
             {"exit_code", 0},
             {"configs_status", 404},
             {"stderr_lines", many}},
       "sing-box exited with code 0 during start-up; stderr tail:\n" + last_eight, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script(row.script);
    base::log::CaptureSink sink;
    Result<void> started = start(write_config());
    ASSERT_FALSE(started);
    std::size_t attempts = 0;
    for (const std::string& line : sink.messages(Level::Warn)) {
      attempts += line.starts_with("Health check attempt ");
    }
    EXPECT_GE(attempts, 1u);
    EXPECT_LT(attempts, 90u);
    const std::string& message = started.error().message;
    EXPECT_TRUE(message.starts_with("Health check failed after " + std::to_string(attempts) +
                                    " attempts: " + row.starts))
        << message;
    EXPECT_TRUE(message.ends_with(row.ends)) << message;
    EXPECT_EQ(SidecarManager::status(*lock_), SidecarStatus::error(message));
    EXPECT_FALSE(SidecarManager::pid(*lock_));
    EXPECT_TRUE(sink.contains(Level::Warn, "killing orphan"));
    EXPECT_EQ(lock_->CLASH_API_SECRET.get(), "previous");
  }
}

// The engine colours its lines even into a pipe; a Windows path keeps its
// separators.
TEST_F(SidecarTest, ValidationTextLosesTheEnginesColours) {
  script(Value{{"check_error",
                "\x1b[31mFATAL\x1b[0m[0000] decode config at C:\\Users\\a\\sing-box-config.json: "
                "outbounds[1].x: json: unknown field \"x\"\n"}});
  Result<void> started = start(write_config("new"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message,
            "sing-box config validation failed!\nstdout: \nstderr: FATAL[0000] decode config at "
            "C:\\Users\\a\\sing-box-config.json: outbounds[1].x: json: unknown field \"x\"");
}

TEST_F(SidecarTest, RejectedConfigLeavesErrorWithTheValidationText) {
  script(Value{{"check_error", "  decode config: unknown field \"x\"\n"}});
  Result<void> started = start(write_config("new"));
  const std::string expected =
      "sing-box config validation failed!\nstdout: \nstderr: decode config: unknown field \"x\"";
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, expected);
  EXPECT_EQ(SidecarManager::status(*lock_), SidecarStatus::error(expected));
  EXPECT_FALSE(SidecarManager::pid(*lock_));
  EXPECT_FALSE(platform::accepts_on_loopback(api_port_));
  EXPECT_EQ(lock_->CLASH_API_SECRET.get(), "previous");
}

TEST_F(SidecarTest, BusyControllerPortIsRefusedBeforeStarting) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::loopback(), api_port_});
  base::log::CaptureSink sink;
  Result<void> started = start(write_config());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message,
            "Port " + std::to_string(api_port_) +
                " is already in use. Another instance of sing-box may be running.");
  EXPECT_EQ(SidecarManager::status(*lock_), SidecarStatus{});
  EXPECT_TRUE(sink.contains(Level::Error, "[sidecar] clash-api port " + std::to_string(api_port_) +
                                              " was free at allocation but is now busy"));
}

TEST_F(SidecarTest, EngineExitingOnItsOwnYieldsOneErrorEventAndItsLogLine) {
  Value ending = ends_when_told();
  ending["stderr_lines"] = Value::array({"+0000 12:00:00 ERROR engine says hello"});
  script(ending);
  base::log::CaptureSink sink;
  ASSERT_TRUE(start(write_config()));
  end_now();
  ASSERT_TRUE(eventually([&] { return SidecarManager::status(*lock_) == SidecarStatus{}; }));
  ASSERT_TRUE(eventually([&] { return error_events() > 0; }));
  EXPECT_FALSE(SidecarManager::pid(*lock_));
  EXPECT_EQ(error_events(), 1);
  EXPECT_TRUE(sink.contains(Level::Error, "sing-box process died unexpectedly — connection lost"));
  EXPECT_TRUE(sink.contains(Level::Error, "ERROR engine says hello"));
}

// The watcher of an engine that ended on its own cannot join its own thread:
// it leaves the engine in the record, and the next reset hands it over (the
// record stays Stopped, with no pid), so dropping it there joins the threads.
TEST_F(SidecarTest, AnEngineThatEndedOnItsOwnIsHandedOverByTheNextReset) {
  script(ends_when_told());
  ASSERT_TRUE(start(write_config()));
  end_now();
  ASSERT_TRUE(eventually([&] { return error_events() > 0; }));
  EXPECT_TRUE(lock_->with([](SidecarState& record) { return record.ended != nullptr; }).value());
  std::shared_ptr<platform::ChildProcess> ended = SidecarManager::force_reset_to_stopped(*lock_);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->try_wait().value().has_value());
  EXPECT_EQ(SidecarManager::status(*lock_), SidecarStatus{});
  EXPECT_FALSE(SidecarManager::pid(*lock_));
  EXPECT_FALSE(lock_->with([](SidecarState& record) { return record.ended != nullptr; }).value());
  EXPECT_FALSE(SidecarManager::force_reset_to_stopped(*lock_));
  ended.reset();  // joins its three threads
}

TEST_F(SidecarTest, RestartRunsANewEngineThatTheOldWatcherLeavesAlone) {
  ASSERT_TRUE(app_.run(SidecarManager::start(app_.handle(), lock_, write_config(), true)));
  const std::uint32_t first = *SidecarManager::pid(*lock_);
  Result<void> restarted = app_.run(SidecarManager::restart(app_.handle(), lock_, write_config()));
  ASSERT_TRUE(restarted) << restarted.error().message;
  const std::optional<std::uint32_t> second = SidecarManager::pid(*lock_);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first);
  // Give the old engine's watcher every chance to act on the new record.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(SidecarManager::status(*lock_).is(Kind::Running));
  EXPECT_EQ(SidecarManager::pid(*lock_), second);
  EXPECT_TRUE(lock_->with([](SidecarState& record) { return record.tun_mode; }).value());
  EXPECT_EQ(error_events(), 0);

  // Restart with nothing running still starts.
  ASSERT_TRUE(app_.run(SidecarManager::stop(lock_)));
  ASSERT_TRUE(app_.run(SidecarManager::restart(app_.handle(), lock_, write_config())));
  EXPECT_TRUE(SidecarManager::status(*lock_).is(Kind::Running));
}

TEST_F(SidecarTest, SelectorSwitchSendsTheRunningDocumentsSecret) {
  ASSERT_TRUE(start(write_config("running-secret")));
  // A document generated afterwards but never run changes nothing.
  (void)write_config("never-run");
  ASSERT_TRUE(app_.run(SidecarManager::switch_proxy(app_.handle(), lock_, "s2")));
  EXPECT_EQ(selected("running-secret"), "s2");
  EXPECT_TRUE(app_.run(health::check_clash_api(app_.handle(), lock_, quick_timings())));

  lock_->CLASH_API_SECRET.set("wrong");
  Result<void> refused = app_.run(SidecarManager::switch_proxy(app_.handle(), lock_, "s1"));
  ASSERT_FALSE(refused);
  // The engine's reply ends with a line end, which the message leaves out.
  EXPECT_EQ(refused.error().message,
            R"(PUT /proxies returned 401 Unauthorized: {"message":"Unauthorized"})");
  EXPECT_FALSE(app_.run(health::check_clash_api(app_.handle(), lock_, quick_timings())));
}

TEST_F(SidecarTest, SelectorSwitchFailures) {
  script(Value{{"put_status", 404}, {"put_body", "no such member"}});
  ASSERT_TRUE(start(write_config()));
  Result<void> refused = app_.run(SidecarManager::switch_proxy(app_.handle(), lock_, "s9"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "PUT /proxies returned 404 Not Found: no such member");

  ASSERT_TRUE(app_.run(SidecarManager::stop(lock_)));
  ASSERT_TRUE(eventually([&] { return !platform::accepts_on_loopback(api_port_); }));
  Result<void> unreachable = app_.run(SidecarManager::switch_proxy(app_.handle(), lock_, "s1"));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("PUT /proxies request failed: "))
      << unreachable.error().message;
  EngineTimings few = quick_timings();
  few.controller_attempts = 3;
  EXPECT_FALSE(app_.run(health::check_clash_api(app_.handle(), lock_, few)));
}

TEST_F(SidecarTest, PoisonedLockAnswersWithoutTouchingTheRecord) {
  try {
    (void)lock_->with([](SidecarState&) -> int { throw std::runtime_error("inside"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(SidecarManager::status(*lock_), SidecarStatus::error("lock poisoned"));
  EXPECT_FALSE(SidecarManager::pid(*lock_));
  for (Result<void> outcome : {start(write_config()), app_.run(SidecarManager::stop(lock_))}) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "poisoned lock: another task failed inside");
  }
  EXPECT_FALSE(platform::accepts_on_loopback(api_port_));
}

// Starts the engine on `config` on the runtime; the future gives the start's
// outcome.
std::future<Result<void>> start_in_background(testing_support::TestApp& app,
                                              std::shared_ptr<SidecarLock> lock, fs::path config) {
  auto outcome = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> result = outcome->get_future();
  app.runtime().spawn(
      [](base::AppHandle handle, std::shared_ptr<SidecarLock> lock, fs::path config,
         std::shared_ptr<std::promise<Result<void>>> outcome) -> base::runtime::Task<void> {
        base::runtime::Task<Result<void>> starting =
            SidecarManager::start(handle, lock, config, false);
        outcome->set_value(co_await std::move(starting));
      }(app.handle(), std::move(lock), std::move(config), outcome),
      "test", "[start]");
  return result;
}

TEST(SidecarRecordTest, ForceResetToStopped) {
  SidecarLock lock;
  (void)lock.with([](SidecarState& record) { record.pid = 42; });
  SidecarManager::force_reset_to_stopped(lock);
  EXPECT_EQ(SidecarManager::pid(lock), 42u);  // Stopped: nothing changes

  (void)lock.with([](SidecarState& record) { record.status = SidecarStatus::error("boom"); });
  SidecarManager::force_reset_to_stopped(lock);
  EXPECT_EQ(SidecarManager::status(lock), SidecarStatus{});
  EXPECT_FALSE(SidecarManager::pid(lock));

  // A live engine comes out of the record for the caller to end, never
  // dropped with its handle while it runs on.
  testing_support::FakeProcessLauncher launcher;
  std::shared_ptr<testing_support::FakeChild> child = launcher.expect({.exit_code = std::nullopt});
  std::shared_ptr<platform::ChildProcess> engine = std::move(launcher.launch({}).value());
  (void)lock.with([&](SidecarState& record) {
    record.status = {Kind::Running, {}};
    record.pid = child->pid();
    record.process = engine;
  });
  std::shared_ptr<platform::ChildProcess> held = SidecarManager::force_reset_to_stopped(lock);
  EXPECT_EQ(held, engine);
  EXPECT_EQ(SidecarManager::status(lock), SidecarStatus{});
  EXPECT_FALSE(lock.with([](SidecarState& record) { return record.process != nullptr; }).value());
  SidecarManager::end_engine(held);
  EXPECT_TRUE(child->killed());
}

// A start whose engine never answered is settling after the kill when a
// restart puts a new engine in the record: the failed start's Error belongs
// to its own record only, so the new engine keeps its status and pid (and
// the disconnect after it finds it to stop).
TEST(SidecarRecordTest, FailedStartLeavesTheRecordOfALaterStartAlone) {
  auto clock = std::make_shared<testing_support::ManualClock>();
  auto launcher = std::make_shared<testing_support::FakeProcessLauncher>();
  testing_support::TestApp app(
      testing_support::TestApp::Options{.clock = clock, .launcher = launcher});
  EngineTimings timings;
  timings.health_attempts = 1;
  timings.health_interval = std::chrono::milliseconds(1);
  timings.orphan_settle = std::chrono::hours(1);
  auto lock = std::make_shared<SidecarLock>(timings);
  const auto ports = testing_support::free_loopback_ports(3);
  lock->set_active_ports(ports[0], ports[1], ports[2]);
  launcher->expect({});  // the validation run
  std::shared_ptr<testing_support::FakeChild> first = launcher->expect({.exit_code = std::nullopt});
  const fs::path config = app.data_dir() / "sing-box-config.json";
  testing_support::write_file(config, "{}");

  std::future<Result<void>> failed = start_in_background(app, lock, config);
  ASSERT_TRUE(clock->await_sleepers(1));  // before the one health attempt
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock->await_sleepers(1));  // the settle after the kill
  EXPECT_TRUE(first->killed());

  // What a restart leaves meanwhile: its stop, then its own start's engine.
  std::shared_ptr<testing_support::FakeChild> second =
      launcher->expect({.exit_code = std::nullopt});
  std::shared_ptr<platform::ChildProcess> engine = std::move(launcher->launch({}).value());
  (void)lock->with([&](SidecarState& record) {
    record.status = {Kind::Running, {}};
    ++record.generation;
    record.pid = second->pid();
    record.process = engine;
  });
  clock->advance(std::chrono::hours(1));
  Result<void> result = failed.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "Health check failed after 1 attempts: sing-box did not respond at /configs");
  EXPECT_TRUE(SidecarManager::status(*lock).is(Kind::Running));
  EXPECT_EQ(SidecarManager::pid(*lock), second->pid());
  EXPECT_FALSE(second->killed());
}

// A validation run that never ends: it is ended at its time limit, and a stop
// (as the quit makes) ends it at once; the start then fails and nothing of it
// is left running.
TEST(SidecarRecordTest, AHungValidationRunIsEndedAtItsLimitOrByAStop) {
  struct Row {
    const char* name;
    std::chrono::milliseconds limit;
    bool stop;
    std::string message;
    SidecarStatus status;
  };
  const Row rows[] = {
      {"at its limit", std::chrono::milliseconds(50), false,
       "Failed to run sing-box check: sing-box check did not finish within 50 ms and was killed",
       SidecarStatus::error(
           "Failed to run sing-box check: sing-box check did not finish within 50 ms and was "
           "killed")},
      {"by a stop", std::chrono::hours(1), true, "sing-box sidecar is not running", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto launcher = std::make_shared<testing_support::FakeProcessLauncher>();
    testing_support::TestApp app(testing_support::TestApp::Options{.launcher = launcher});
    EngineTimings timings;
    timings.check_time_limit = row.limit;
    auto lock = std::make_shared<SidecarLock>(timings);
    const auto ports = testing_support::free_loopback_ports(3);
    lock->set_active_ports(ports[0], ports[1], ports[2]);
    std::shared_ptr<testing_support::FakeChild> check =
        launcher->expect({.exit_code = std::nullopt});
    const fs::path config = app.data_dir() / "sing-box-config.json";
    testing_support::write_file(config, "{}");

    std::future<Result<void>> started = start_in_background(app, lock, config);
    if (row.stop) {
      ASSERT_TRUE(eventually([&] {
        return lock->with([](SidecarState& record) { return record.check != nullptr; }).value();
      }));
      ASSERT_TRUE(app.run(SidecarManager::stop(lock)));
    }
    ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Result<void> result = started.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, row.message);
    EXPECT_TRUE(check->killed());
    EXPECT_EQ(SidecarManager::status(*lock), row.status);
    EXPECT_EQ(launcher->launches().size(), 1u);  // no engine after it
    EXPECT_FALSE(lock->with([](SidecarState& record) { return record.check != nullptr; }).value());
  }
}

TEST(SidecarRecordTest, StatusTextAndPorts) {
  struct Row {
    SidecarStatus status;
    const char* text;
  };
  const Row rows[] = {
      {{Kind::Starting, {}}, "Starting"},
      {{Kind::Running, {}}, "Running"},
      {{Kind::Stopping, {}}, "Stopping"},
      {{}, "Stopped"},
      {SidecarStatus::error("two\nlines"), "Error(\"two\\nlines\")"},
      {SidecarStatus::error("say \"hi\"\\ \t\r"), "Error(\"say \\\"hi\\\"\\\\ \\t\\r\")"},
      {SidecarStatus::error(std::string("nul\0bell\x07 é", 12)), "Error(\"nul\\0bell\\u{7} é\")"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.status.text(), row.text);

  // Each record has its own ports, 1080, 1081 and 9090 until first written.
  SidecarLock engine;
  SidecarLock other;
  EXPECT_EQ(engine.clash_api_base(), "http://127.0.0.1:9090");
  EXPECT_EQ(engine.active_socks_port(), 1080);
  EXPECT_EQ(engine.active_http_port(), 1081);
  engine.set_clash_api_port(9091);
  EXPECT_EQ(engine.clash_api_base(), "http://127.0.0.1:9091");
  other.set_active_ports(20000, 20001, 9191);
  EXPECT_EQ(engine.clash_api_port(), 9091);
  EXPECT_EQ(engine.active_socks_port(), 1080);
  EXPECT_EQ(other.clash_api_base(), "http://127.0.0.1:9191");
  EXPECT_EQ(other.active_http_port(), 20001);

  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::loopback(), 0});
  EXPECT_FALSE(SidecarManager::is_port_bindable(holder.local_endpoint().port()));
  EXPECT_TRUE(holder.is_open());
}

TEST(SidecarRecordTest, RestartGuardClearsTheFlagOnEveryWayOut) {
  SidecarLock lock;
  SidecarLock other;
  lock.RESTART_IN_PROGRESS = true;
  other.RESTART_IN_PROGRESS = true;
  try {
    RestartGuard guard(lock);
    throw std::runtime_error("abandoned");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.RESTART_IN_PROGRESS);
  EXPECT_TRUE(other.RESTART_IN_PROGRESS);  // another record's restart goes on
}

TEST(IntegrityTest, DigestCheckAgainstTheBakedText) {
  testing_support::TempDir dir;
  const fs::path file = dir / "engine";
  testing_support::write_file(file, "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(SidecarManager::compute_file_hash(file).value_or("?"), digest);
  EXPECT_TRUE(verify_file_against_baked_hash(file, digest));
  Result<void> cased = verify_file_against_baked_hash(file, upper);
  ASSERT_FALSE(cased);
  EXPECT_EQ(cased.error().message, "integrity check failed: expected=" + upper + " got=" + digest);
  Result<void> short_one = verify_file_against_baked_hash(file, digest.substr(1));
  EXPECT_FALSE(short_one);

  Result<void> missing = verify_file_against_baked_hash(dir / "gone", digest);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("integrity check failed: IO error: "))
      << missing.error().message;

  base::log::CaptureSink sink;
  EXPECT_TRUE(verify_file_against_baked_hash(dir / "gone", ""));
  EXPECT_TRUE(sink.contains(Level::Warn, "baked hash empty; skipping verification for "));
}

TEST(EngineLookupTest, CandidatesInOrderExeDirFirst) {
  struct Row {
    const char* name;
    std::vector<std::string> exe_dir;
    std::vector<std::string> resource_dir;
    const char* found;  // "exe/<name>", "res/<name>" or nullptr
  };
  const Row rows[] = {
      {"exe dir before resource dir",
       {"sing-box.exe"},
       {"sing-box-x86_64-pc-windows-gnu.exe"},
       "exe/sing-box.exe"},
      {"sing-box before sing-box.exe", {"sing-box.exe", "sing-box"}, {}, "exe/sing-box"},
      {"resource dir when the exe dir has none", {}, {"sing-box"}, "res/sing-box"},
      {"a directory counts", {"sing-box/"}, {}, "exe/sing-box"},
      {"nothing anywhere", {"singbox"}, {}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempDir dir;
    fs::create_directories(dir / "exe");
    fs::create_directories(dir / "res");
    auto place = [&](const fs::path& where, const std::string& name) {
      if (name.ends_with('/')) {
        fs::create_directories(where / base::utf8::to_path(name.substr(0, name.size() - 1)));
      } else {
        testing_support::write_file(where / base::utf8::to_path(name), "x");
      }
    };
    for (const auto& name : row.exe_dir) place(dir / "exe", name);
    for (const auto& name : row.resource_dir) place(dir / "res", name);
    testing_support::TestApp app(testing_support::TestApp::Options{
        .shipped_files = base::ShippedFiles{dir / "exe", dir / "res", ""}});
    base::log::CaptureSink sink;
    std::optional<fs::path> found = elevate::get_singbox_path(app.handle());
    if (row.found == nullptr) {
      EXPECT_FALSE(found);
      EXPECT_EQ(sink.messages(Level::Warn),
                std::vector<std::string>{"sing-box binary not found in any expected location "
                                         "(searched exe dir and resource dir)"});
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, dir / base::utf8::to_path(row.found));
    }
  }
}

// A copy of the stand-in where the lookup finds it, with one byte added when
// `tampered`.
base::ShippedFiles standin_copy(const fs::path& dir, bool tampered) {
  base::ShippedFiles files = testing_support::standin_shipped_files();
  const std::optional<fs::path> original = [&] {
    testing_support::TestApp probe;
    return elevate::get_singbox_path(probe.handle());
  }();
  if (!original) throw std::runtime_error("the stand-in is missing");
  fs::copy_file(*original, dir / original->filename(), fs::copy_options::overwrite_existing);
  if (tampered) std::ofstream(dir / original->filename(), std::ios::binary | std::ios::app) << '\0';
  files.executable_dir = dir;
  return files;
}

base::ShippedFiles tampered_standin(const fs::path& dir) { return standin_copy(dir, true); }

class TamperedEngineTest : public SidecarTest {
 protected:
  TamperedEngineTest() : SidecarTest(tampered_standin(copy_dir_.path())) {}
  // Built before the fixture, which needs the copy.
  static inline testing_support::TempDir copy_dir_;
};

TEST_F(TamperedEngineTest, IsRefusedAndMarksTheRecord) {
  const auto found = elevate::get_singbox_path(app_.handle());
  ASSERT_TRUE(found);
  const std::string actual = SidecarManager::compute_file_hash(*found).value_or("?");
  base::log::CaptureSink sink;
  Result<void> started = start(write_config());
  ASSERT_FALSE(started);
  const std::string baked(testing_support::SINGBOX_STANDIN_SHA256);
  EXPECT_EQ(started.error().message,
            "SHA256 integrity check failed for sing-box binary. Expected: " + baked +
                ", got: " + actual + ". The binary may be corrupted or tampered with.");
  const std::string logged = "sing-box integrity check FAILED at " + base::utf8::path_text(*found) +
                             ": integrity check failed: expected=" + baked + " got=" + actual +
                             ". Binary may be tampered with — refusing to start.";
  EXPECT_EQ(SidecarManager::status(*lock_), SidecarStatus::error(logged));
  EXPECT_TRUE(sink.contains(Level::Error, logged));
  EXPECT_FALSE(platform::accepts_on_loopback(api_port_));
}

class RememberedEngineTest : public SidecarTest {
 protected:
  RememberedEngineTest() : SidecarTest(standin_copy(copy_dir_.path(), false)) {}
  static inline testing_support::TempDir copy_dir_;
};

TEST_F(RememberedEngineTest, EngineRewrittenWithTheSameSizeAndTimeIsRefused) {
  const auto found = elevate::get_singbox_path(app_.handle());
  ASSERT_TRUE(found);
  script(Value::object());
  ASSERT_TRUE(start(write_config()));
  ASSERT_TRUE(app_.run(SidecarManager::stop(lock_)));
  const std::size_t readings = lock_->ENGINE_DIGESTS.readings();
  ASSERT_TRUE(start(write_config()));
#ifdef _WIN32
  // The stop let go of the file, and with it of its digest.
  EXPECT_EQ(lock_->ENGINE_DIGESTS.readings(), readings + 1);
#else
  EXPECT_EQ(lock_->ENGINE_DIGESTS.readings(), readings);  // the remembered digest
#endif
  // Stopped, the engine's file is the user's again: it can be rewritten.
  ASSERT_TRUE(app_.run(SidecarManager::stop(lock_)));

  // One byte different, then the size and modification time as they were.
  std::string bytes = testing_support::read_file(*found);
  bytes.back() = static_cast<char>(bytes.back() ^ 1);
  std::error_code ignored;
  const auto modified = fs::last_write_time(*found, ignored);
  const platform::UtcTime changed = platform::file_identity(*found)->changed;
  std::ofstream(*found, std::ios::binary | std::ios::in | std::ios::out) << bytes;
  fs::last_write_time(*found, modified, ignored);
  // The kernel stamps the change time once a tick: a rewrite within the tick
  // of the copy would keep it (the settling time covers that in use).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (platform::file_identity(*found)->changed == changed &&
         std::chrono::steady_clock::now() < limit) {
    fs::last_write_time(*found, modified, ignored);
  }
  // Compared without printing: the file is megabytes.
  ASSERT_TRUE(testing_support::read_file(*found) == bytes)
      << "the stopped engine's file was not rewritten";
  Result<void> started = start(write_config());
  ASSERT_FALSE(started);
  EXPECT_TRUE(
      started.error().message.starts_with("SHA256 integrity check failed for sing-box binary."))
      << started.error().message;
}

// A file where the engine should be that is no program: the validation run
// cannot start, and the record says why instead of staying Starting.
base::ShippedFiles unrunnable_engine(const fs::path& dir) {
  testing_support::write_file(dir / "sing-box", "not a program");
  return {dir, {}, ""};
}

class UnrunnableEngineTest : public SidecarTest {
 protected:
  UnrunnableEngineTest() : SidecarTest(unrunnable_engine(junk_dir_.path())) {}
  static inline testing_support::TempDir junk_dir_;
};

TEST_F(UnrunnableEngineTest, ValidationThatCannotRunLeavesError) {
  Result<void> started = start(write_config());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message.starts_with("Failed to run sing-box check: "))
      << started.error().message;
  EXPECT_EQ(SidecarManager::status(*lock_), SidecarStatus::error(started.error().message));
}

}  // namespace
}  // namespace core::sidecar
