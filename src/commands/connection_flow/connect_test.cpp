// What a connect leaves running beside the connection: the leak check, run
// through the sing-box stand-in's SOCKS inbound against loopback IP-echo
// servers, and the network snapshot ticker on a manual clock.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/utf8.h"
#include "commands/connection_flow/connection_flow.h"
#include "commands/connection_flow/flows.h"
#include "commands/connection_flow/owner.h"
#include "commands/proxy.h"
#include "commands/sidecar_commands.h"
#include "config/app_config.h"
#include "core/activity/logs.h"
#include "core/activity/stats.h"
#include "core/engine/sidecar.h"
#include "core/tunnel/tunnel_check.h"
#include "platform/sha256.h"
#include "platform/tun_mode.h"
#include "testing/engine_timings.h"
#include "testing/eventually.h"
#include "testing/fake_process.h"
#include "testing/files.h"
#include "testing/flow_ports.h"
#include "testing/http_server.h"
#include "testing/manual_clock.h"
#include "testing/servers.h"
#include "testing/standin.h"
#include "testing/test_app.h"

namespace commands::connection_flow {
namespace {

using testing_support::eventually;

using namespace std::chrono_literals;
using testing_support::ScriptedResponse;
using Strings = std::vector<std::string>;

// The shared states the flows look up, on `app` (its connection's owner made
// when it has none yet).
struct FlowParts {
  std::shared_ptr<ConnectionStateWrapper> wrapper;
  std::shared_ptr<proxy::ProxyState> proxy;
  std::shared_ptr<core::logs::LogManager> logs;
  std::shared_ptr<core::stats::StatsManager> stats;

  FlowParts(const base::AppHandle& app, EngineOps ops)
      : wrapper(Connection::manage(app)->state()),
        proxy(Connection::manage(app)->proxy()),
        logs(std::make_shared<core::logs::LogManager>(app)),
        stats(std::make_shared<core::stats::StatsManager>(app)) {
    app.states().manage(logs);
    app.states().manage(stats);
    app.states().manage(std::make_shared<EngineOps>(std::move(ops)));
    EXPECT_TRUE(server::add_server(app, testing_support::ss_server("a")));
  }
};

// An IP-echo endpoint whose answers are scripted in order; the last one is
// repeated once the script runs out.
class EchoScript {
 public:
  void serve(testing_support::HttpServer& server, const std::string& path) {
    server.route(path, [this](const testing_support::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      const std::size_t index = std::min(served_++, answers_.size() - 1);
      return answers_[index];
    });
  }
  void set(std::vector<ScriptedResponse> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    served_ = 0;
  }
  std::size_t served() const {
    std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ScriptedResponse> answers_{ScriptedResponse::text("", 500, "Internal Server Error")};
  std::size_t served_ = 0;
};

core::sidecar::EngineTimings quick_timings() { return testing_support::quick_engine_timings(2ms); }

core::tunnel_check::CheckOptions quick_check() {
  return {.first_wait = 1ms, .between_attempts = 1ms, .request_timeout = 5000ms, .attempts = 3};
}

// A connection through the real engine calls and the sing-box stand-in, with
// two IP-echo endpoints on a loopback server.
class ConnectLeakCheckTest : public ::testing::Test {
 protected:
  ConnectLeakCheckTest() {
    first_.serve(echo_, "/first");
    second_.serve(echo_, "/ip");
    const base::AppHandle& handle = app_.handle();
    const std::uint16_t proxy_port = testing_support::free_loopback_ports(1)[0];
    EXPECT_TRUE(config::app_config::modify_config(handle, [&](auto& config) {
      config.tun_mode = false;
      config.proxy_port = proxy_port;
    }));
  }
  ~ConnectLeakCheckTest() override {
    (void)app_.run(core::sidecar::SidecarManager::stop(engine_));  // no engine outlives a test
  }

  // Sets up the flows with the leak check's timings and connects to "a".
  void connect(core::tunnel_check::CheckOptions check) {
    EngineOps ops = make_engine_ops([](int) {});
    testing_support::prefer_reserved_controller_port(ops);
    ops.poller.period = 20ms;
    ops.first_snapshot_after = 1h;
    ops.tunnel_check = check;
    parts_.emplace(app_.handle(), std::move(ops));
    ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
    ASSERT_EQ(parts_->wrapper->manager.get_state(), core::connection::CONNECTED);
  }

  std::vector<testing_support::EmittedEvent> leak_events() const {
    std::vector<testing_support::EmittedEvent> found;
    for (auto& event : app_.events()) {
      if (event.name == core::tunnel_check::LEAK_EVENT) found.push_back(event);
    }
    return found;
  }
  // The check's own verdict lines at warning and error level.
  Strings verdicts() const {
    Strings lines;
    for (const base::log::Record& record : capture_.records()) {
      if (record.level <= base::log::Level::Warn && record.message.starts_with("[tunnel-check]")) {
        lines.push_back(record.message);
      }
    }
    return lines;
  }

  EchoScript first_;
  EchoScript second_;
  testing_support::HttpServer echo_;
  base::log::CaptureSink capture_;
  std::shared_ptr<testing_support::StandinScriptLauncher> launcher_ =
      std::make_shared<testing_support::StandinScriptLauncher>();
  testing_support::TestApp app_{testing_support::TestApp::Options{
      .ip_echo_urls = std::vector<std::string>{echo_.url("/first"), echo_.url("/ip")},
      .launcher = launcher_}};
  std::shared_ptr<sidecar_commands::SidecarState> engine_ =
      Connection::manage(app_.handle(), quick_timings())->engine();
  std::optional<FlowParts> parts_;
};

TEST_F(ConnectLeakCheckTest, ConnectChecksThroughTheEngineAndAnnouncesALeak) {
  // Both ways see the same public address: in proxy mode that is a leak.
  first_.set({ScriptedResponse::text("198.51.100.7\n")});
  connect(quick_check());
  ASSERT_TRUE(eventually([&] { return !leak_events().empty(); }));
  EXPECT_EQ(leak_events()[0].payload, (base::json::Value{{"tun_mode", false},
                                                         {"proxied_ip", "198.51.100.7"},
                                                         {"direct_ip", "198.51.100.7"}}));
  EXPECT_EQ(verdicts(), (Strings{"[tunnel-check] LEAK DETECTED (tun_mode=false): proxied "
                                 "IP=198.51.100.7, direct IP=198.51.100.7. Traffic is NOT going "
                                 "through the tunnel as expected."}));
  EXPECT_EQ(first_.served(), 2u);
  EXPECT_EQ(second_.served(), 0u);
  // The proxied answer came through the engine, whose relays count it.
  EXPECT_TRUE(eventually([&] { return parts_->wrapper->manager.get_traffic().download > 0; }));
}

TEST_F(ConnectLeakCheckTest, OutcomeOfEachRunThroughTheSocksInbound) {
  connect({.first_wait = 1h});  // the connect's own check stays asleep
  const std::uint16_t socks = engine_->ACTIVE_SOCKS_PORT;
  const std::uint16_t closed_port = testing_support::free_loopback_ports(1)[0];
  const auto text = [](std::string body) { return ScriptedResponse::text(std::move(body)); };
  const ScriptedResponse bad_gateway = ScriptedResponse::text("203.0.113.9", 502, "Bad Gateway");
  const ScriptedResponse not_found = ScriptedResponse::text("198.51.100.7", 404, "Not Found");
  const std::string p = "198.51.100.7";
  const std::string d = "203.0.113.9";

  struct Row {
    const char* name;
    bool tun_mode;
    std::vector<ScriptedResponse> first;   // the proxied fetch asks first in each attempt
    std::vector<ScriptedResponse> second;  // asked when the first gives nothing usable
    std::string verdict;                   // empty: nothing to say
    bool leak;
    std::size_t first_requests;
    bool closed_socks = false;
  };
  const Row rows[] = {
      {"proxy mode, addresses differ", false, {text(p), text(d)}, {}, "", false, 2},
      {"proxy mode, the same address",
       false,
       {text(p)},
       {},
       "[tunnel-check] LEAK DETECTED "
       "(tun_mode=false): proxied IP=198.51.100.7, direct IP=198.51.100.7.",
       true,
       2},
      {"TUN mode, addresses differ",
       true,
       {text(p), text(d)},
       {},
       "[tunnel-check] LEAK DETECTED "
       "(tun_mode=true): proxied IP=198.51.100.7, direct IP=203.0.113.9.",
       true,
       2},
      {"TUN mode, the same address", true, {text(p)}, {}, "", false, 2},
      {"a non-2xx answer carries no address",
       false,
       {bad_gateway},
       {text(p)},
       "[tunnel-check] LEAK DETECTED (tun_mode=false): proxied IP=198.51.100.7, direct "
       "IP=198.51.100.7.",
       true,
       2},
      {"a body that is not an address",
       false,
       {text("ok")},
       {text("2001:db8::1"), not_found},
       "[tunnel-check] Proxied IP=2001:db8::1 but direct fetch failed. Cannot confirm leak "
       "detection (no direct baseline).",
       false,
       4},
      {"nothing usable anywhere",
       false,
       {bad_gateway},
       {text("<html>busy</html>")},
       "[tunnel-check] FAILED: both proxied and direct IP fetch failed.",
       false,
       6},
      {"the direct address only in the second attempt",
       false,
       {text(p), not_found, text(d)},
       {not_found},
       "",
       false,
       3},
      {"the engine's SOCKS port closed",
       false,
       {text(d)},
       {},
       "[tunnel-check] FAILED via proxy: "
       "direct IP=203.0.113.9 but proxied fetch failed. Tunnel outbound is broken.",
       false,
       1,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    first_.set(row.first);
    second_.set(row.second.empty() ? std::vector{not_found} : row.second);
    capture_.clear();
    const std::size_t leaks_before = leak_events().size();
    app_.run(core::tunnel_check::run_check(app_.handle(), row.closed_socks ? closed_port : socks,
                                           row.tun_mode, quick_check()));
    const Strings lines = verdicts();
    if (row.verdict.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(row.verdict)) << lines[0];
    }
    EXPECT_EQ(leak_events().size(), leaks_before + (row.leak ? 1 : 0));
    EXPECT_EQ(first_.served(), row.first_requests);
  }
}

// Engine calls that succeed at once and record the snapshots asked for.
struct SnapshotRecorder {
  std::mutex mutex;
  Strings labels;

  Strings taken() {
    std::lock_guard lock(mutex);
    Strings periodic;
    for (const std::string& label : labels) {
      if (label != "before-connect") periodic.push_back(label);
    }
    return periodic;
  }

  EngineOps ops() {
    EngineOps ops = unavailable_engine_ops();
    ops.start_engine = [](base::AppHandle, std::string, bool) -> Task<Result<void>> {
      co_return Result<void>{};
    };
    ops.stop_engine = [](base::AppHandle) -> Task<Result<void>> { co_return Result<void>{}; };
    ops.snapshot = [this](base::AppHandle, std::string label) {
      std::lock_guard lock(mutex);
      labels.push_back(std::move(label));
    };
    ops.first_snapshot_after = 3s;
    ops.snapshot_period = 30s;
    // The other background tasks sleep through the test.
    ops.poller.period = 24h;
    ops.poller.failures_to_give_up = 1000;
    ops.tunnel_check.first_wait = 24h;
    return ops;
  }
};

class SnapshotTickerTest : public ::testing::Test {
 protected:
  SnapshotTickerTest() {
    EXPECT_TRUE(config::app_config::modify_config(
        app_.handle(), [](config::app_config::AppConfig& config) { config.tun_mode = false; }));
  }

  // Moves the clock by `step` and waits until the tasks woken by it sleep
  // again (`sleepers` of them in all).
  void advance(std::chrono::milliseconds step, std::size_t sleepers) {
    clock_->advance(step);
    ASSERT_TRUE(clock_->await_sleepers(sleepers)) << clock_->sleepers() << " sleeping";
  }

  std::shared_ptr<testing_support::ManualClock> clock_ =
      std::make_shared<testing_support::ManualClock>();
  testing_support::TestApp app_{testing_support::TestApp::Options{.clock = clock_}};
  SnapshotRecorder recorder_;
  FlowParts parts_{app_.handle(), recorder_.ops()};
};

TEST_F(SnapshotTickerTest, FirstAfterTheDelayThenEveryPeriodUntilDisconnected) {
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  // The ticker, the traffic poller and the leak check.
  ASSERT_TRUE(clock_->await_sleepers(3));
  advance(2999ms, 3);
  EXPECT_TRUE(recorder_.taken().empty());
  advance(1ms, 3);
  EXPECT_EQ(recorder_.taken(), (Strings{"after-tun-up"}));
  advance(29999ms, 3);
  EXPECT_EQ(recorder_.taken(), (Strings{"after-tun-up"}));
  advance(1ms, 3);
  advance(30s, 3);
  EXPECT_EQ(recorder_.taken(), (Strings{"after-tun-up", "periodic-30s", "periodic-30s"}));

  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  // The disconnect ended the leak check; the next tick finds the connection
  // gone and ends the ticker.
  ASSERT_TRUE(clock_->await_sleepers(2));
  advance(30s, 1);
  EXPECT_EQ(recorder_.taken(), (Strings{"after-tun-up", "periodic-30s", "periodic-30s"}));
}

TEST_F(SnapshotTickerTest, FirstSnapshotIsTakenWhateverTheStateThenTheTickerEnds) {
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  ASSERT_TRUE(clock_->await_sleepers(3));
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  // The leak check ends with its connection, the ticker at its next tick.
  advance(3s, 2);
  EXPECT_EQ(recorder_.taken(), (Strings{"after-tun-up"}));
  advance(30s, 1);
  EXPECT_EQ(recorder_.taken(), (Strings{"after-tun-up"}));
}

// The tasks a connect leaves beside its connection (the ticker, the traffic
// poller, the leak check) hold the application weakly: once its last handle
// has gone its states go too, while each of them still sleeps, whether the
// connection was ended first or not; and a leak check still waiting ends
// with them.
TEST_F(SnapshotTickerTest, TheConnectionsTasksKeepNoApplicationAlive) {
  for (const bool disconnected : {true, false}) {
    SCOPED_TRACE(disconnected ? "after a disconnect" : "still connected");
    const std::filesystem::path dir =
        app_.data_dir().parent_path() / base::utf8::to_path(disconnected ? "ended" : "connected");
    // Those of the round before still sleep.
    const std::size_t asleep = clock_->sleepers();
    std::weak_ptr<Connection> owner;
    std::weak_ptr<core::logs::LogManager> logs;
    {
      base::AppHandle app(
          [dir] { return Result<std::filesystem::path>(dir); },
          [](std::string_view, const base::json::Value&) -> Result<void> { return {}; },
          app_.handle().shared_services());
      ASSERT_TRUE(config::app_config::modify_config(
          app, [](config::app_config::AppConfig& config) { config.tun_mode = false; }));
      FlowParts parts(app, recorder_.ops());
      ASSERT_TRUE(app_.run(connect::run(app, "a")));
      // The ticker, the traffic poller and the leak check.
      ASSERT_TRUE(clock_->await_sleepers(asleep + 3));
      if (disconnected) {
        ASSERT_TRUE(app_.run(disconnect::run(app)));
        ASSERT_TRUE(clock_->await_sleepers(asleep + 2));
      }
      owner = Connection::of(app).value();
      logs = parts.logs;
    }
    EXPECT_TRUE(eventually([&] { return owner.expired(); }))
        << "a task of the connection still holds its owner";
    EXPECT_TRUE(logs.expired()) << "a task of the connection still holds its application";
    // The ticker and the poller sleep on and end at their next tick.
    EXPECT_TRUE(clock_->await_sleepers(asleep + 2)) << clock_->sleepers() << " sleeping";
  }
}

// An engine the engine commands started while disconnected is still in the
// record when a connect comes: the connect's clean-up ends it through its
// handle instead of dropping the handle and leaving it running unowned.
TEST(ConnectCleanupTest, AnEngineTheRecordStillHoldsIsEndedBeforeTheReset) {
  auto launcher = std::make_shared<testing_support::FakeProcessLauncher>();
  testing_support::TestApp app(testing_support::TestApp::Options{.launcher = launcher});
  auto record = Connection::manage(app.handle())->engine();
  const auto ports = testing_support::free_loopback_ports(3);
  record->set_active_ports(ports[0], ports[1], ports[2]);
  std::shared_ptr<testing_support::FakeChild> child = launcher->expect({.exit_code = std::nullopt});
  std::shared_ptr<platform::ChildProcess> engine = std::move(launcher->launch({}).value());
  (void)record->with([&](core::sidecar::SidecarState& state) {
    state.status = {core::sidecar::SidecarStatus::Kind::Running, {}};
    state.pid = child->pid();
    state.process = engine;
  });

  EngineOps ops = make_engine_ops([](int) {});
  app.run(ops.clear_leftovers(app.handle()));
  EXPECT_TRUE(child->killed());
  EXPECT_EQ(core::sidecar::SidecarManager::status(*record), core::sidecar::SidecarStatus{});
  EXPECT_FALSE(core::sidecar::SidecarManager::pid(*record));
}

// The engine's file, with the digest the test services check it against.
struct EngineFile {
  testing_support::TempDir bin;
  std::filesystem::path path = bin / "sing-box.exe";
  std::string bytes;

  explicit EngineFile(std::string content = "the engine") : bytes(std::move(content)) {
    testing_support::write_file(path, bytes);
  }
  base::ShippedFiles shipped() const {
    return base::ShippedFiles{
        .executable_dir = bin.path(),
        .resource_dir = {},
        .singbox_sha256 = platform::to_hex(platform::sha256(std::as_bytes(std::span(bytes))))};
  }
};

// A connect reads the engine's digest ahead of its start, and on Windows the
// reading holds the file shared for reading only, refusing its deletion or
// replacement while a connection needs it. A connect that ends before the
// engine start leaves the file free by the time it replies, whichever of the
// pool's threads still reads it (a file of the engine's size takes a while).
TEST(ConnectEngineFileTest, AConnectThatEndsBeforeTheEngineStartLetsGoOfTheEngine) {
  using config::app_config::AppConfig;
  using testing_support::TestApp;
  const std::string declined = "ShellExecuteExW: The operation was canceled by the user.";
  struct Row {
    const char* name;
    std::string server_id;
    std::function<void(TestApp&)> set_up;
    std::string error;  // the start of the connect's error
  };
  const Row rows[] = {
      {"an unknown server", "missing", {}, "Server missing not found"},
      {"the elevation prompt declined", "a",
       [&](TestApp& app) {
         EXPECT_TRUE(config::app_config::modify_config(
             app.handle(), [](AppConfig& config) { config.tun_mode = true; }));
         app.platform().elevation->set_relaunch_result(Error{declined});
       },
       platform::tun_mode::rights_missing_message(declined)},
      {"the elevated copy started", "a",
       [](TestApp& app) {
         EXPECT_TRUE(config::app_config::modify_config(
             app.handle(), [](AppConfig& config) { config.tun_mode = true; }));
       },
       "Restarting with elevated privileges..."},
      {"unreadable settings", "a",
       [](TestApp& app) {
         const std::filesystem::path file = config::app_config::config_path(app.data_dir());
         std::filesystem::remove(file);
         std::filesystem::create_directories(file / "in the way");
       },
       "Failed to read file: "},
      {"a document the generator refuses", "broken",
       [](TestApp& app) {
         server::Server broken = testing_support::ss_server("broken", "127.0.0.1", 444);
         broken.method.reset();
         EXPECT_TRUE(server::add_server(app.handle(), broken));
       },
       "Shadowsocks server has no method configured"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineFile engine(std::string(std::size_t{32} << 20, 'e'));
    TestApp app(TestApp::Options{.blocking_threads = 4, .shipped_files = engine.shipped()});
    EngineOps ops = make_engine_ops([](int) {});
    testing_support::prefer_reserved_controller_port(ops);
    FlowParts parts(app.handle(), std::move(ops));
    const std::uint16_t proxy_port = testing_support::free_loopback_ports(1)[0];
    EXPECT_TRUE(config::app_config::modify_config(app.handle(), [&](AppConfig& config) {
      config.tun_mode = false;
      config.proxy_port = proxy_port;
    }));
    if (row.set_up) row.set_up(app);

    Result<void> connected = app.run(connect::run(app.handle(), row.server_id));
    Result<void> deletable = testing_support::open_for_delete(engine.path);
    ASSERT_FALSE(connected);
    EXPECT_TRUE(connected.error().message.starts_with(row.error)) << connected.error().message;
    EXPECT_TRUE(deletable) << deletable.error().message;
  }
}

// What the gated reading and the connect's release meet at. Each gate opens
// once; open_all opens what is still shut, so that no thread waits for ever
// on a test that ended early.
struct ReadingGates {
  std::promise<void> began;
  std::promise<void> finish;
  std::shared_future<void> has_begun = began.get_future().share();
  std::shared_future<void> may_finish = finish.get_future().share();
  std::atomic<bool> reading{false};
  std::atomic<bool> releasing{false};

  static void open(std::promise<void>& gate) {
    try {
      gate.set_value();
    } catch (const std::future_error&) {  // open already
    }
  }
  void open_all() {
    open(began);
    open(finish);
  }
};

// Waits (off the workers) until the reading has begun, then says so and does
// what `release` does.
Task<void> release_once_begun(base::AppHandle app, std::shared_ptr<ReadingGates> gates,
                              std::function<Task<void>(base::AppHandle)> release) {
  Task<bool> waiting = app.services().runtime().run_blocking([gates] {
    gates->has_begun.wait();
    return true;
  });
  co_await std::move(waiting);
  gates->releasing = true;
  Task<void> released = release(app);
  co_await std::move(released);
}

// The connect ends (here at a declined elevation prompt) while its reading
// ahead has the engine's file open: the reply waits until the reading has
// closed it.
TEST(ConnectEngineFileTest, TheReplyWaitsForTheReadingUnderWay) {
  using config::app_config::AppConfig;
  using testing_support::TestApp;
  const std::string declined = "ShellExecuteExW: The operation was canceled by the user.";
  EngineFile engine;
  auto gates = std::make_shared<ReadingGates>();
  TestApp app(TestApp::Options{.blocking_threads = 4, .shipped_files = engine.shipped()});
  struct OpenAtTheEnd {
    ReadingGates& gates;
    ~OpenAtTheEnd() { gates.open_all(); }
  } open_at_the_end{*gates};
  std::shared_ptr<sidecar_commands::SidecarState> record =
      Connection::manage(app.handle())->engine();
  record->ENGINE_DIGESTS.use_reader([gates](const std::filesystem::path& path) {
    Result<platform::HashedFile> hashed = platform::hash_file_with_identity(path);
    gates->reading = true;
    ReadingGates::open(gates->began);
    gates->may_finish.wait();
    gates->reading = false;
    return hashed;
  });
  EngineOps ops = make_engine_ops([](int) {});
  testing_support::prefer_reserved_controller_port(ops);
  // Whenever the connect fails, its reading has begun by then.
  ops.release_engine = [gates, release = ops.release_engine](base::AppHandle handle) {
    return release_once_begun(std::move(handle), gates, release);
  };
  FlowParts parts(app.handle(), std::move(ops));
  EXPECT_TRUE(config::app_config::modify_config(app.handle(), [&](AppConfig& config) {
    config.tun_mode = true;
    config.proxy_port = testing_support::free_loopback_ports(1)[0];
  }));
  app.platform().elevation->set_relaunch_result(Error{declined});

  std::future<Result<void>> replied =
      asio::co_spawn(app.runtime().executor(), connect::run(app.handle(), "a"), asio::use_future);
  ASSERT_TRUE(eventually([&] { return gates->releasing.load(); }))
      << "the connect never let go of the engine";
  EXPECT_EQ(replied.wait_for(200ms), std::future_status::timeout)
      << "the connect replied while the engine's file was open";
  ReadingGates::open(gates->finish);
  Result<void> connected = replied.get();
  EXPECT_FALSE(gates->reading) << "the reply came before the reading's end";
  Result<void> deletable = testing_support::open_for_delete(engine.path);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message, platform::tun_mode::rights_missing_message(declined));
  EXPECT_TRUE(deletable) << deletable.error().message;
}

// The flows' network reset and snapshots run the whole steps: the TCP drop,
// then the DNS and ARP flushes; the snapshot's three tools. On Windows the
// tools run; without them (Linux) nothing does.
TEST(NetworkStepsTest, ResetAndSnapshotRunTheirTools) {
  for (bool windows : {true, false}) {
    SCOPED_TRACE(windows ? "with the Windows tools" : "without them");
    testing_support::TestApp app;
    app.platform().tools->set_has_windows_tools(windows);
    EngineOps ops = make_engine_ops([](int) {});
    ops.network_reset(app.handle(), "post-disconnect");
    ops.snapshot(app.handle(), "before-connect");
    const std::vector<std::string> lines = app.platform().tools->command_lines();
    if (!windows) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    const char* expected[] = {"ipconfig /flushdns", "netsh interface ip delete arpcache",
                              "route print 0.0.0.0", "Get-DnsClientServerAddress",
                              "Get-NetAdapter"};
    ASSERT_EQ(lines.size(), std::size(expected));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
    }
  }
}

}  // namespace
}  // namespace commands::connection_flow
