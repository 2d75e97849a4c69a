// The connection flows over the real engine in proxy mode: each protocol's
// traffic through both inbounds (TUIC to a server taking only "h3"), a server
// known by an international name, servers added from share links and from a
// subscription, the selector switch, the controller, reload, stop, quit and a
// connect after the engine was killed.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "commands/server.h"
#include "commands/subscription.h"
#include "core/engine/sidecar.h"
#include "engine_fixture.h"
#include "lib/setup.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "server/server.h"

namespace real_engine {
namespace {

using namespace commands::connection_flow;
using testing_support::eventually;
using Strings = std::vector<std::string>;

TEST_F(RealEngineTest, EachProtocolFromAShareLinkCarriesAGetThroughBothInbounds) {
  for (std::size_t i = 0; i < PROTOCOL_COUNT; ++i) {
    SCOPED_TRACE(PROTOCOLS[i]);
    auto added = commands::server::add_server_manual(
        app_.handle(), share_link(far_->keys(), i, "127.0.0.1", far_->port(i)));
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(added->protocol, PROTOCOLS[i]);
    const std::size_t relays_before = far_->relays(i);

    auto connected = app_.run(connect::run(app_.handle(), added->id));
    ASSERT_TRUE(connected) << connected.error().message;
    EXPECT_EQ(wrapper_->manager.get_state(), core::connection::CONNECTED);
    expect_hello_through_both_inbounds();
    // Both requests went through this protocol's server.
    EXPECT_TRUE(eventually([&] { return far_->relays(i) >= relays_before + 2; }));
    ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
    EXPECT_FALSE(engine_pid());
  }
  Strings expected;
  for (std::size_t i = 0; i < PROTOCOL_COUNT; ++i) {
    expected.insert(expected.end(), {"Connecting", "Connected", "Disconnecting", "Disconnected"});
  }
  EXPECT_EQ(state_events(), expected);
  // The leak check asked the loopback echo service, through the engine too.
  EXPECT_GE(echo_.requests().size(), PROTOCOL_COUNT);
}

// The engine does no IDNA: a server known by an international name carries
// traffic whichever form its record holds (a URL-form link stores it
// percent-encoded, a vmess link in Unicode). The name is mapped to the far
// end in the test network, which pre-resolution asks in its ASCII form.
TEST_F(RealEngineTest, AServerKnownByAnInternationalNameCarriesAGet) {
  const std::string name = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84";
  app_.network().map("xn--e1afmkfd.xn--p1ai", {"127.0.0.1"});
  for (std::size_t index : {std::size_t{3}, std::size_t{1}}) {
    SCOPED_TRACE(PROTOCOLS[index]);
    auto added = commands::server::add_server_manual(
        app_.handle(), share_link(far_->keys(), index, name, far_->port(index)));
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_NE(added->address.find(index == 3 ? "%D0%BF" : name), std::string::npos)
        << added->address;
    const std::size_t relays_before = far_->relays(index);
    auto connected = app_.run(connect::run(app_.handle(), added->id));
    ASSERT_TRUE(connected) << connected.error().message;
    expect_hello_through_both_inbounds();
    EXPECT_TRUE(eventually([&] { return far_->relays(index) >= relays_before + 2; }));
    ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  }
}

TEST_F(RealEngineTest, ASubscriptionsServersEachTakeTheNextRequestAfterASwitch) {
  std::string links;
  for (std::size_t i = 0; i < PROTOCOL_COUNT; ++i) {
    links += share_link(far_->keys(), i, "127.0.0.1", far_->port(i),
                        std::string("sub-") + PROTOCOLS[i]) +
             "\n";
  }
  testing_support::HttpServer subscription_server;
  subscription_server.route("/sub",
                            testing_support::ScriptedResponse::text(base::base64::encode(links)));
  auto subscription = app_.run(commands::subscription::add_subscription_with_fetch(
      app_.handle(), subscription_server.url("/sub", "subscriptions.test"), "loopback"));
  ASSERT_TRUE(subscription) << subscription.error().message;
  auto servers = server::list_servers_by_subscription(app_.handle(), subscription->id);
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), PROTOCOL_COUNT);

  ASSERT_TRUE(app_.run(connect::run(app_.handle(), (*servers)[0].id)));
  const auto pid = engine_pid();
  ASSERT_TRUE(pid);
  // Round the list and back to the first, so every protocol is switched to.
  for (std::size_t step = 0; step <= PROTOCOL_COUNT; ++step) {
    const std::size_t i = step % PROTOCOL_COUNT;
    const server::Server& chosen = (*servers)[i];
    SCOPED_TRACE(chosen.name);
    EXPECT_EQ(chosen.protocol, PROTOCOLS[i]);
    if (step > 0) {
      auto switched = app_.run(switch_server::run(app_.handle(), chosen.id));
      ASSERT_TRUE(switched) << switched.error().message;
    }
    EXPECT_EQ(wrapper_->manager.get_active_server()->id, chosen.id);
    const std::size_t relays_before = far_->relays(i);
    auto body = fetch_through(fmt::format("socks5h://127.0.0.1:{}", engine_->ACTIVE_SOCKS_PORT),
                              hello_url());
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, HELLO);
    EXPECT_TRUE(eventually([&] { return far_->relays(i) > relays_before; }));
  }
  // The selector switched in the running engine: no restart.
  EXPECT_EQ(engine_pid(), pid);
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
}

TEST_F(RealEngineTest, ControllerSecretTrafficReloadAndStop) {
  auto added = commands::server::add_server_manual(
      app_.handle(), share_link(far_->keys(), 0, "127.0.0.1", far_->port(0)));
  ASSERT_TRUE(added);
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), added->id)));

  // The health check's request: answered with the secret only.
  auto client = platform::make_http_client();
  ASSERT_TRUE(client);
  const std::uint16_t api = engine_->clash_api_port();
  const std::string secret = engine_->CLASH_API_SECRET.get();
  ASSERT_EQ(secret.size(), 32u);
  struct Row {
    const char* name;
    std::string secret;
    int status;
  };
  const Row rows[] = {{"the document's secret", secret, 200},
                      {"a wrong secret", secret.substr(1) + "0", 401},
                      {"no secret", "", 401}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto status =
        core::sidecar::controller_status(**client, api, std::chrono::seconds(5), row.secret);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, row.status);
  }

  // The figures read from /traffic move with a large download.
  far_->target().route("/large",
                       testing_support::ScriptedResponse::text(std::string(1 << 20, 'z')));
  auto body = fetch_through(fmt::format("http://127.0.0.1:{}", engine_->ACTIVE_HTTP_PORT),
                            far_->target().url("/large"));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(body->size(), 1u << 20);
  EXPECT_TRUE(eventually([&] { return wrapper_->manager.get_traffic().download >= (1u << 20); }))
      << wrapper_->manager.get_traffic().download;

  // A reload runs the engine on a fresh document, which carries traffic.
  ASSERT_TRUE(app_.run(reload_config::run(app_.handle())));
  EXPECT_EQ(wrapper_->manager.get_state(), core::connection::CONNECTED);
  expect_hello_through_both_inbounds();

  // Stop ends the real engine.
  const auto pid = engine_pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(app_.run(core::sidecar::SidecarManager::stop(engine_)));
  EXPECT_EQ(core::sidecar::SidecarManager::status(*engine_).kind,
            core::sidecar::SidecarStatus::Kind::Stopped);
  EXPECT_TRUE(eventually([&] { return !platform::process_exists(*pid); }));
}

// The real engine's /traffic sends its first line a second after a stream
// opens; bytes after the poller's last sample are in the totals of the
// engine's GET /connections, which the disconnect reads before the stop.
TEST_F(RealEngineTest, BytesAfterTheLastTrafficSampleAreRecordedWithTheSession) {
  auto added = commands::server::add_server_manual(
      app_.handle(), share_link(far_->keys(), 0, "127.0.0.1", far_->port(0)));
  ASSERT_TRUE(added);
  ops_->poller.period = std::chrono::hours(1);
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), added->id)));
  // The poller's one sample, taken before any byte passed.
  ASSERT_TRUE(eventually([&] {
    for (const auto& event : app_.events()) {
      if (event.name == "traffic-stats") return true;
    }
    return false;
  }));
  far_->target().route("/large",
                       testing_support::ScriptedResponse::text(std::string(1 << 16, 'z')));
  auto body = fetch_through(fmt::format("http://127.0.0.1:{}", engine_->ACTIVE_HTTP_PORT),
                            far_->target().url("/large"));
  ASSERT_TRUE(body) << body.error().message;
  ASSERT_EQ(body->size(), 1u << 16);
  // The sample's window may have held a few bytes of the engine's own.
  EXPECT_LT(wrapper_->manager.get_traffic().download, 1u << 16);
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  const auto sessions = stats_->get_stats().sessions;
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_GT(sessions[0].upload, 40u);
  EXPECT_GE(sessions[0].download, 1u << 16);
}

TEST_F(RealEngineTest, AConnectAfterTheEngineWasKilledWorksAndQuitLeavesNoEngine) {
  auto added = commands::server::add_server_manual(
      app_.handle(), share_link(far_->keys(), 3, "127.0.0.1", far_->port(3)));
  ASSERT_TRUE(added);
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), added->id)));
  auto process = engine_->with([](core::sidecar::SidecarState& state) { return state.process; });
  ASSERT_TRUE(process && *process);
  const std::uint32_t killed = (*process)->pid();
  ASSERT_TRUE((*process)->kill());
  ASSERT_TRUE(eventually([&] {
    return wrapper_->manager.get_state() ==
               core::connection::ConnectionState::error("sing-box process died") &&
           !wrapper_->op_in_progress->load();
  }));

  auto again = app_.run(connect::run(app_.handle(), added->id));
  ASSERT_TRUE(again) << again.error().message;
  const auto pid = engine_pid();
  ASSERT_TRUE(pid);
  EXPECT_NE(*pid, killed);
  expect_hello_through_both_inbounds();

  // The tray's quit steps, as the program runs them before it exits.
  const lib::setup::CoreHooks hooks = lib::setup::default_hooks();
  hooks.quit.disconnect(app_.handle());
  hooks.quit.stop_tunnel(app_.handle());
  (void)hooks.quit.stop_engine(app_.handle());
  hooks.quit.give_back_proxy(app_.handle());
  EXPECT_TRUE(eventually([&] { return !platform::process_exists(*pid); }));
  EXPECT_EQ(wrapper_->manager.get_state(), core::connection::DISCONNECTED);
}

}  // namespace
}  // namespace real_engine
