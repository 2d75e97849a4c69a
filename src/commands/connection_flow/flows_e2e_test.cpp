// The flows end to end: the real engine calls against the sing-box stand-in
// and, in TUN mode, the tunnel helper runner against the tun2proxy stand-in
// (which creates no device), all on loopback. main() below answers the helper
// mode that the tunnel helper's gentle stop starts this executable in.

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/utf16.h"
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
#include "core/tunnel/tun2proxy_runner.h"
#include "platform/file.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "proxy/windows.h"
#include "testing/engine_timings.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/process_counts.h"
#include "testing/servers.h"
#include "testing/standin.h"
#include "testing/test_app.h"
#include "testing/tun_bundle.h"
#include "testing/wine.h"

namespace commands::connection_flow {
namespace {

using testing_support::eventually;
namespace fs = std::filesystem;

using Strings = std::vector<std::string>;

core::sidecar::EngineTimings quick_timings() {
  // Room for a slow stand-in start on a busy machine.
  return testing_support::quick_engine_timings(std::chrono::milliseconds(2), 2500);
}

class FlowsEndToEndTest : public ::testing::Test {
 protected:
  FlowsEndToEndTest() {
    const base::AppHandle& handle = app_.handle();
    handle.states().manage(logs_);
    handle.states().manage(stats_);
    EngineOps ops = make_engine_ops([](int) {});
    // The controller's preferred port is a free one of the moment, not 9090,
    // whose neighbours other tests on the machine take too.
    ops.allocate_ports = [allocate = ops.allocate_ports](base::AppHandle app, std::uint16_t socks,
                                                         std::uint16_t) {
      return allocate(std::move(app), socks, testing_support::free_loopback_ports(1)[0]);
    };
    ops.poller.period = std::chrono::milliseconds(20);
    ops.poller.failures_to_give_up = 3;
    ops.first_snapshot_after = std::chrono::hours(1);
    ops.tunnel_check.first_wait = std::chrono::hours(1);
    ops_ = std::make_shared<EngineOps>(std::move(ops));
    handle.states().manage(ops_);

    for (const char* id : {"a", "b"}) {
      EXPECT_TRUE(server::add_server(
          handle, testing_support::ss_server(id, "127.0.0.1", id[0] == 'a' ? 443 : 444)));
    }
    const std::uint16_t proxy_port = testing_support::free_loopback_ports(1)[0];
    EXPECT_TRUE(config::app_config::modify_config(handle, [&](auto& config) {
      config.tun_mode = false;
      config.proxy_port = proxy_port;
    }));
  }
  ~FlowsEndToEndTest() override {
    (void)app_.run(core::sidecar::SidecarManager::stop(engine_));  // no engine outlives a test
  }

  std::optional<platform::SettingValue> proxy_server() {
    auto key = app_.platform().proxy_settings->store().open(platform::KeyAccess::Read);
    if (!key) return std::nullopt;
    auto value = (*key)->read(::proxy::windows::PROXY_SERVER);
    return value ? *value : std::nullopt;
  }
  Strings state_events() {
    Strings words;
    for (const auto& event : app_.events()) {
      if (event.name == "connection-state-changed") {
        words.push_back(event.payload.get<std::string>());
      }
    }
    return words;
  }

  // Ends the running engine behind the flows' back, as a crash would.
  bool kill_engine() {
    auto process = engine_->with([](core::sidecar::SidecarState& state) { return state.process; });
    return process && *process && (*process)->kill().has_value();
  }

  std::shared_ptr<testing_support::StandinScriptLauncher> launcher_ =
      std::make_shared<testing_support::StandinScriptLauncher>();
  testing_support::TestApp app_{testing_support::TestApp::Options{.launcher = launcher_}};
  std::shared_ptr<Connection> owner_ = Connection::manage(app_.handle(), quick_timings());
  std::shared_ptr<sidecar_commands::SidecarState> engine_ = owner_->engine();
  std::shared_ptr<ConnectionStateWrapper> wrapper_ = owner_->state();
  std::shared_ptr<proxy::ProxyState> proxy_ = owner_->proxy();
  std::shared_ptr<core::logs::LogManager> logs_ =
      std::make_shared<core::logs::LogManager>(app_.handle());
  std::shared_ptr<core::stats::StatsManager> stats_ =
      std::make_shared<core::stats::StatsManager>(app_.handle());
  // The real calls; a test may change a timing before it runs a flow.
  std::shared_ptr<EngineOps> ops_;
  testing_support::HttpServer target_;
};

TEST_F(FlowsEndToEndTest, ConnectRelaySwitchReloadDisconnect) {
  const auto before = proxy_server();
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  EXPECT_EQ(wrapper_->manager.get_state(), core::connection::CONNECTED);
  const std::uint16_t socks = engine_->ACTIVE_SOCKS_PORT;
  const std::uint16_t http = engine_->ACTIVE_HTTP_PORT;
  EXPECT_EQ(http, socks + 1);
  const std::string list = "http=127.0.0.1:" + std::to_string(http) +
                           ";https=127.0.0.1:" + std::to_string(http) +
                           ";socks=127.0.0.1:" + std::to_string(socks);
  EXPECT_EQ(proxy_server(), (platform::SettingValue{platform::SettingType::Sz,
                                                    base::utf16::encode_le_terminated(list)}));

  // Real bytes through the engine's HTTP inbound show up in the figures.
  target_.route("/payload", testing_support::ScriptedResponse::text(std::string(4096, 'x')));
  auto client = platform::make_http_client();
  ASSERT_TRUE(client);
  platform::HttpRequest request;
  request.url = target_.url("/payload");
  request.proxy_mode = platform::ProxyMode::Explicit;
  request.proxy_url = "http://127.0.0.1:" + std::to_string(http);
  request.timeout = std::chrono::milliseconds(5000);
  std::string body;
  ASSERT_TRUE((*client)->send(
      request,
      [](const auto&) -> Result<platform::BodyAction> { return platform::BodyAction::Read; },
      [&](std::string_view chunk) -> Result<void> {
        body.append(chunk);
        return {};
      }));
  EXPECT_EQ(body.size(), 4096u);
  ASSERT_TRUE(eventually([&] { return wrapper_->manager.get_traffic().download >= 4096; }));
  // The poller stores a sample before it emits it.
  EXPECT_TRUE(eventually([&] {
    bool stats_event = false;
    for (const auto& event : app_.events()) stats_event |= event.name == "traffic-stats";
    return stats_event;
  }));

  ASSERT_TRUE(app_.run(switch_server::run(app_.handle(), "b")));
  EXPECT_EQ(wrapper_->manager.get_active_server()->id, "b");
  ASSERT_TRUE(app_.run(reload_config::run(app_.handle())));
  EXPECT_EQ(wrapper_->manager.get_state(), core::connection::CONNECTED);

  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  EXPECT_EQ(state_events(), (Strings{"Connecting", "Connected", "Connecting", "Connected",
                                     "Disconnecting", "Disconnected"}));
  EXPECT_EQ(proxy_server(), before);
  // The switch zeroed the figures; the session is recorded all the same.
  ASSERT_EQ(stats_->get_stats().sessions.size(), 1u);
  EXPECT_EQ(stats_->get_stats().sessions[0].server_name, "Server b");
  EXPECT_EQ(core::sidecar::SidecarManager::status(*engine_).kind,
            core::sidecar::SidecarStatus::Kind::Stopped);
}

TEST_F(FlowsEndToEndTest, ASwitchTheSelectorRefusesRestartsTheEngineOnTheNewServer) {
  launcher_->set_script(app_.data_dir() / "standin-script.json",
                        base::json::Value{{"sing-box", {{"put_status", 500}}}});
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  const auto engine_pid = [&] { return core::sidecar::SidecarManager::pid(*engine_); };
  const auto first = engine_pid();
  ASSERT_TRUE(first);

  ASSERT_TRUE(app_.run(switch_server::run(app_.handle(), "b")));
  EXPECT_EQ(wrapper_->manager.get_state(), core::connection::CONNECTED);
  EXPECT_EQ(wrapper_->manager.get_active_server()->id, "b");
  // The instant switch was refused, so a new engine runs the new document.
  ASSERT_TRUE(engine_pid());
  EXPECT_NE(*engine_pid(), *first);
  EXPECT_EQ(state_events(), (Strings{"Connecting", "Connected", "Connecting", "Connected"}));
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
}

// Many rounds of connect, switch and disconnect, with the engine killed
// behind the flows' back now and then, leave no child, no thread and no lost
// session behind.
TEST_F(FlowsEndToEndTest, RoundsOfConnectSwitchAndDisconnectLeaveNothingBehind) {
#ifdef _WIN32
  // A connect under wine costs about ten times what it costs on Linux.
  constexpr int ROUNDS = 40;
#else
  constexpr int ROUNDS = 200;
#endif
  constexpr int KILL_EVERY = 20;
  // A first round starts what lives as long as the process (the runtime's
  // pools, the process launcher's thread).
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  ASSERT_TRUE(app_.run(switch_server::run(app_.handle(), "b")));
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  [[maybe_unused]] const std::size_t idle_threads = testing_support::thread_count();
  ASSERT_EQ(testing_support::child_count(), 0u);

  int killed = 0;
  for (int round = 1; round <= ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string first = round % 2 == 0 ? "a" : "b";
    ASSERT_TRUE(app_.run(connect::run(app_.handle(), first)));
    if (round % KILL_EVERY == 0) {
      ASSERT_TRUE(kill_engine());
      ++killed;
      ASSERT_TRUE(eventually([&] {
        return wrapper_->manager.get_state() ==
                   core::connection::ConnectionState::error("sing-box process died") &&
               !wrapper_->op_in_progress->load();
      }));
    } else {
      ASSERT_TRUE(app_.run(switch_server::run(app_.handle(), first == "a" ? "b" : "a")));
    }
    ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
    ASSERT_EQ(wrapper_->manager.get_state(), core::connection::DISCONNECTED);
    ASSERT_EQ(testing_support::child_count(), 0u);
#ifndef _WIN32
    // On Windows the system's own thread pool keeps idle workers for a while,
    // so the count there does not tell Tessal's threads. Here a helper thread
    // of the last step may still be on its way out; one left behind in any
    // round adds up over the rounds.
    ASSERT_TRUE(eventually([&] { return testing_support::thread_count() <= idle_threads; }))
        << testing_support::thread_count() << " threads, " << idle_threads << " when idle";
#endif
  }
  EXPECT_EQ(killed, ROUNDS / KILL_EVERY);
  auto saved = base::json::parse(*platform::read_file(app_.data_dir() / "stats.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["sessions"].size(), static_cast<std::size_t>(ROUNDS + 1));
}

TEST_F(FlowsEndToEndTest, KilledEngineEndsInErrorWithTheProxyGivenBack) {
  const auto before = proxy_server();
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  ASSERT_TRUE(kill_engine());
  ASSERT_TRUE(eventually([&] {
    return wrapper_->manager.get_state() ==
               core::connection::ConnectionState::error("sing-box process died") &&
           proxy_server() == before && !wrapper_->op_in_progress->load();
  }));
  EXPECT_EQ(state_events().back(), "Error");

  // A connect straight from the Error, without a disconnect between, still
  // records the session the engine's death ended; the disconnect records its
  // own.
  EXPECT_TRUE(stats_->get_stats().sessions.empty());
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "b")));
  EXPECT_EQ(stats_->get_stats().sessions.size(), 1u);
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  ASSERT_EQ(stats_->get_stats().sessions.size(), 2u);
  EXPECT_EQ(stats_->get_stats().sessions[1].server_name, "Server b");
}

using base::json::Value;
namespace runner = core::tun2proxy_runner;

// TUN mode with administrator rights: the stand-in installed as the bundle's
// helper (beside a wintun.dll where the helper loads one), with the digests
// this run trusts.
class TunFlowsEndToEndTest : public FlowsEndToEndTest {
 protected:
  TunFlowsEndToEndTest() {
    app_.platform().elevation->set_elevated(true);
    testing_support::install_tun_bundle(bundle_dir(), fs::absolute(TESSAL_TUN2PROXY_STANDIN),
                                        *settings_);
    // The runner's own readiness wait keeps its real pace (8 polls of 150 ms):
    // a helper that exits at once is then seen exiting by the runner, even
    // when its start is slow.
    settings_->watchdog_interval = std::chrono::milliseconds(20);
    // Ready as the real helper is on an idle machine: by its device alone.
    settings_->find_device = testing_support::standin_tunnel_device(device_file());
    app_.handle().states().manage(settings_);
    helper_script(Value::object());

    // A host name resolved before the start and one that does not resolve.
    app_.network().map("edge.test", {"127.0.0.3"});
    for (auto [id, address] : {std::pair{"c", "edge.test"}, std::pair{"d", "nowhere.invalid"}}) {
      server::Server server = *server::get_server(app_.handle(), "a");
      server.id = id;
      server.name = std::string("Server ") + id;
      server.address = address;
      EXPECT_TRUE(server::add_server(app_.handle(), server));
    }
    EXPECT_TRUE(config::app_config::modify_config(app_.handle(),
                                                  [](auto& config) { config.tun_mode = true; }));
  }
  ~TunFlowsEndToEndTest() override {
    runner::stop(*runner_);  // no helper outlives a test
    EXPECT_TRUE(eventually([this] { return runner::running_watchdogs(*runner_) == 0; }));
  }

  fs::path bundle_dir() const { return dir_ / "bundle"; }
  fs::path runs_file() const { return dir_ / "runs.jsonl"; }
  fs::path device_file() const { return dir_ / "device"; }

  // What the helper stand-in does in the runs after this call.
  void helper_script(Value tun2proxy) {
    tun2proxy["runs_file"] = base::utf8::path_text(runs_file());
    tun2proxy["device_file"] = base::utf8::path_text(device_file());
    launcher_->set_script(dir_ / "script.json", Value{{"tun2proxy", std::move(tun2proxy)}});
  }
  std::vector<Value> runs() const { return testing_support::read_json_lines(runs_file()); }
  bool every_helper_gone() const {
    for (const Value& run : runs()) {
      if (platform::process_exists(run["pid"].get<std::uint32_t>())) return false;
    }
    return true;
  }
  core::sidecar::SidecarStatus::Kind engine_status() const {
    return core::sidecar::SidecarManager::status(*engine_).kind;
  }

  testing_support::TempDir dir_;
  std::shared_ptr<runner::Runner> runner_ = owner_->tunnel();
  std::shared_ptr<runner::RunnerSettings> settings_ = std::make_shared<runner::RunnerSettings>();
  base::log::CaptureSink log_;
};

TEST_F(TunFlowsEndToEndTest, ConnectStartsTheHelperOnTheSocksPortAndDisconnectStopsIt) {
  const auto before = proxy_server();
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  EXPECT_EQ(wrapper_->manager.get_state(), core::connection::CONNECTED);
  EXPECT_EQ(engine_status(), core::sidecar::SidecarStatus::Kind::Running);
  // No system proxy in TUN mode.
  EXPECT_EQ(proxy_server(), before);

  const std::vector<Value> started = runs();
  ASSERT_EQ(started.size(), 1u);
  const std::string proxy = "socks5://127.0.0.1:" + std::to_string(engine_->ACTIVE_SOCKS_PORT);
  // Every resolved server address once, sorted; the unresolved name is left out.
  EXPECT_EQ(started[0]["args"],
            (Value{"--proxy", proxy, "--setup", "--tun", "tessal-tun", "--verbosity", "info",
                   "--bypass", "127.0.0.1", "--bypass", "127.0.0.3"}));
  const auto pid = started[0]["pid"].get<std::uint32_t>();
  EXPECT_TRUE(platform::process_exists(pid));
  EXPECT_TRUE(runner_->READY.load());
  EXPECT_TRUE(runner_->ALIVE.load());

  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  EXPECT_EQ(state_events(), (Strings{"Connecting", "Connected", "Disconnecting", "Disconnected"}));
  EXPECT_FALSE(platform::process_exists(pid));
  EXPECT_FALSE(runner_->ALIVE.load());
  EXPECT_EQ(engine_status(), core::sidecar::SidecarStatus::Kind::Stopped);
  EXPECT_TRUE(
      log_.contains(base::log::Level::Warn, "No active proxy manager to clear during disconnect"));
  // The gentle stop reached it (wine forwards no Ctrl-Break), and an
  // expected exit is no death.
  if (!testing_support::running_under_wine()) {
    EXPECT_FALSE(log_.contains(base::log::Level::Warn, "forcing kill"));
  }
  ASSERT_TRUE(eventually([this] { return runner::running_watchdogs(*runner_) == 0; }));
  for (const auto& event : app_.events()) EXPECT_NE(event.name, runner::DIED_EVENT);
}

TEST_F(TunFlowsEndToEndTest, AChosenServerWhoseNameDidNotResolveIsReported) {
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "d")));
  const std::string warning =
      "Server Server d (nowhere.invalid) could not be resolved; in TUN mode its traffic would "
      "loop through the tunnel";
  EXPECT_TRUE(log_.contains(base::log::Level::Warn, warning));
  bool in_activity = false;
  for (const auto& entry : logs_->get_logs()) {
    in_activity = in_activity || (entry.level == "error" && entry.message == warning);
  }
  EXPECT_TRUE(in_activity);
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
}

TEST_F(TunFlowsEndToEndTest, AHelperThatDoesNotComeUpEndsInErrorWithNothingLeftRunning) {
  struct Row {
    const char* name;
    Value script;
    std::chrono::milliseconds ready_timeout;
    std::string message;  // the start of it
  };
  // The helper's own words are in the message.
  const std::string start_lines =
      "[INFO  tun2proxy] tun2proxy 0.8.7 ( 2026-01-01 00:00:00) starting...\n[INFO  tun2proxy] "
      "Proxy socks5 server: 127.0.0.1:";
  const std::string not_ready = "tun2proxy did not become ready; stderr tail:\n" + start_lines;
  const Row rows[] = {
      {"exits at once", Value{{"ready", false}, {"exit_after_ms", 0}, {"exit_code", 3}},
       std::chrono::milliseconds(10000),
       "tun2proxy sidecar failed to start: tun2proxy exited within 1.2s of spawn without adapter "
       "conflict; stderr tail:\n" +
           start_lines},
      {"never ready", Value{{"ready", false}}, std::chrono::milliseconds(300), not_ready},
      // Past the runner's own wait (1.2 s), inside the flow's: the flow stops
      // waiting once the helper is gone.
      {"exits while waited for", Value{{"ready", false}, {"exit_after_ms", 3000}},
       std::chrono::seconds(120), not_ready},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    helper_script(row.script);
    ops_->tunnel_ready_timeout = row.ready_timeout;
    const auto began = std::chrono::steady_clock::now();
    Result<void> result = app_.run(connect::run(app_.handle(), "a"));
    // Only a helper that runs on without its ready line waits the flow's time out.
    if (row.ready_timeout < std::chrono::seconds(1)) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, row.ready_timeout);
    } else {
      EXPECT_LT(std::chrono::steady_clock::now() - began, row.ready_timeout);
    }
    ASSERT_FALSE(result);
    const std::string& message = result.error().message;
    EXPECT_EQ(testing_support::without_log_times(message).rfind(row.message, 0), 0u) << message;
    EXPECT_EQ(wrapper_->manager.get_state(), core::connection::ConnectionState::error(message));
    EXPECT_FALSE(wrapper_->manager.get_active_server());
    EXPECT_EQ(state_events().back(), "Error");
    EXPECT_EQ(engine_status(), core::sidecar::SidecarStatus::Kind::Stopped);
    EXPECT_FALSE(runner_->ALIVE.load());
    EXPECT_TRUE(every_helper_gone());
    EXPECT_FALSE(wrapper_->op_in_progress->load());
  }
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(TunFlowsEndToEndTest, AnEngineThatDiesTakesTheHelperWithIt) {
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  ASSERT_EQ(runs().size(), 1u);
  ASSERT_TRUE(kill_engine());
  ASSERT_TRUE(eventually([&] {
    return wrapper_->manager.get_state() ==
               core::connection::ConnectionState::error("sing-box process died") &&
           !wrapper_->op_in_progress->load();
  }));
  EXPECT_TRUE(every_helper_gone());
  EXPECT_FALSE(runner_->ALIVE.load());
}

// The helper's reader and watchdog go with it, whether a disconnect stopped it
// or an engine death took it down.
TEST_F(TunFlowsEndToEndTest, RoundsInTunModeLeaveNoThreadOrChildBehind) {
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  const std::size_t idle_threads = testing_support::thread_count();
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
    EXPECT_GT(testing_support::thread_count(), idle_threads);
    if (round % 2 == 0) {
      ASSERT_TRUE(kill_engine());
      ASSERT_TRUE(eventually([&] {
        return wrapper_->manager.get_state() ==
                   core::connection::ConnectionState::error("sing-box process died") &&
               !wrapper_->op_in_progress->load();
      }));
    }
    ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
    ASSERT_EQ(testing_support::child_count(), 0u);
    ASSERT_EQ(testing_support::thread_count(), idle_threads);
  }
}

}  // namespace
}  // namespace commands::connection_flow
