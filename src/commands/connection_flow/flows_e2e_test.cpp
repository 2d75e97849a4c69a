// The flows end to end: the real engine calls against the sing-box stand-in,
// all on loopback.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/utf16.h"
#include "commands/connection_flow/connection_flow.h"
#include "commands/connection_flow/flows.h"
#include "commands/proxy.h"
#include "commands/sidecar_commands.h"
#include "config/app_config.h"
#include "core/logs.h"
#include "core/sidecar.h"
#include "core/stats.h"
#include "platform/http_client.h"
#include "proxy/windows.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/standin.h"
#include "testing/test_app.h"

namespace commands::connection_flow {
namespace {

using Strings = std::vector<std::string>;

template <class Condition>
bool eventually(Condition done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

core::sidecar::EngineTimings quick_timings() {
  core::sidecar::EngineTimings timings;
  timings.health_interval = std::chrono::milliseconds(2);
  timings.orphan_settle = std::chrono::milliseconds(1);
  timings.restart_pause = std::chrono::milliseconds(1);
  timings.controller_interval = std::chrono::milliseconds(2);
  return timings;
}

class FlowsEndToEndTest : public ::testing::Test {
 protected:
  FlowsEndToEndTest() {
    const base::AppHandle& handle = app_.handle();
    handle.states().manage(engine_);
    handle.states().manage(wrapper_);
    handle.states().manage(proxy_);
    handle.states().manage(logs_);
    handle.states().manage(stats_);
    EngineOps ops = make_engine_ops([](int) {});
    ops.poller.period = std::chrono::milliseconds(20);
    ops.poller.failures_to_give_up = 3;
    ops.first_snapshot_after = std::chrono::hours(1);
    ops.tunnel_check.first_wait = std::chrono::hours(1);
    handle.states().manage(std::make_shared<EngineOps>(std::move(ops)));
    core::sidecar::INTENTIONAL_SHUTDOWN = false;
    core::sidecar::RESTART_IN_PROGRESS = false;

    for (const char* id : {"a", "b"}) {
      server::Server server;
      server.id = id;
      server.name = std::string("Server ") + id;
      server.address = "127.0.0.1";
      server.port = id[0] == 'a' ? 443 : 444;
      server.protocol = "ss";
      server.method = "aes-128-gcm";
      server.password = "pw";
      server.status = "available";
      server.added_at = "2026-01-01T00:00:00+00:00";
      EXPECT_TRUE(server::add_server(handle, server));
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

  std::shared_ptr<testing_support::StandinScriptLauncher> launcher_ =
      std::make_shared<testing_support::StandinScriptLauncher>();
  testing_support::TestApp app_{testing_support::TestApp::Options{.launcher = launcher_}};
  std::shared_ptr<sidecar_commands::SidecarState> engine_ =
      std::make_shared<sidecar_commands::SidecarState>(quick_timings());
  std::shared_ptr<ConnectionStateWrapper> wrapper_ = std::make_shared<ConnectionStateWrapper>();
  std::shared_ptr<proxy::ProxyState> proxy_ = std::make_shared<proxy::ProxyState>();
  std::shared_ptr<core::logs::LogManager> logs_ =
      std::make_shared<core::logs::LogManager>(app_.handle());
  std::shared_ptr<core::stats::StatsManager> stats_ =
      std::make_shared<core::stats::StatsManager>(app_.handle());
  testing_support::HttpServer target_;
};

TEST_F(FlowsEndToEndTest, ConnectRelaySwitchReloadDisconnect) {
  const auto before = proxy_server();
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  EXPECT_EQ(wrapper_->manager.get_state(), core::connection::CONNECTED);
  const std::uint16_t socks = core::sidecar::ACTIVE_SOCKS_PORT;
  const std::uint16_t http = core::sidecar::ACTIVE_HTTP_PORT;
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
  bool stats_event = false;
  for (const auto& event : app_.events()) stats_event |= event.name == "traffic-stats";
  EXPECT_TRUE(stats_event);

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

TEST_F(FlowsEndToEndTest, KilledEngineEndsInErrorWithTheProxyGivenBack) {
  const auto before = proxy_server();
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  auto process = engine_->with([](core::sidecar::SidecarState& state) { return state.process; });
  ASSERT_TRUE(process && *process);
  ASSERT_TRUE((*process)->kill());
  ASSERT_TRUE(eventually([&] {
    return wrapper_->manager.get_state() ==
               core::connection::ConnectionState::error("sing-box process died") &&
           proxy_server() == before && !wrapper_->op_in_progress->load();
  }));
  EXPECT_EQ(state_events().back(), "Error");
}

}  // namespace
}  // namespace commands::connection_flow
