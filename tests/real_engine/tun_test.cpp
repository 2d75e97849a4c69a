// TUN mode over the real engine and the real tunnel helper, between two
// network namespaces of the test's own joined by a veth pair: this process
// (the client side: the flows, the engine and the helper) and a server
// namespace with the far engine and the HTTP target. The target's address
// exists only as the far engine's rewrite to its loopback, so a plain GET
// reaches it through the tunnel alone; the far engine's own address is
// bypassed.

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/utf8.h"
#include "commands/server.h"
#include "core/tunnel/tun2proxy_runner.h"
#include "engine_fixture.h"
#include "lib/setup.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/tun_mode.h"
#include "testing/files.h"
#include "testing/tun_bundle.h"

namespace real_engine {
namespace {

namespace fs = std::filesystem;
namespace runner = core::tun2proxy_runner;
using namespace commands::connection_flow;
using testing_support::eventually;

// Addresses of the test's own, inside its namespaces only: the veth pair
// (the far end is the client side's gateway, for IPv6 too), the far
// engine's address behind that gateway, as a server on the internet is, and
// the target behind the far end.
constexpr const char* CLIENT_ADDRESS = "192.0.2.1";
constexpr const char* GATEWAY_ADDRESS = "192.0.2.2";
constexpr const char* CLIENT_ADDRESS_V6 = "2001:db8:1::1";
constexpr const char* GATEWAY_ADDRESS_V6 = "2001:db8:1::2";
constexpr const char* SERVER_ADDRESS = "203.0.113.2";
constexpr const char* TARGET_ADDRESS = "198.51.100.7";
// A second server's address, also behind the far end (only its bypass route
// matters).
constexpr const char* SECOND_SERVER_ADDRESS = "203.0.113.3";
constexpr const char* CLIENT_LINK = "tsl-c";
constexpr const char* SERVER_LINK = "tsl-s";
constexpr const char* TUN_DEVICE = "tessal-tun";

std::string server_netns() { return fmt::format("tessal-srv-{}", ::getpid()); }

Result<std::string> ip(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), IP_COMMAND);
  return run_command(std::move(arguments));
}

// The server namespace and the veth pair; the client side gets default
// routes through the far end, as a machine's uplink.
Result<void> make_networks() {
  const std::string ns = server_netns();
  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", ns},
      {"-n", ns, "link", "set", "lo", "up"},
      {"link", "add", CLIENT_LINK, "type", "veth", "peer", "name", SERVER_LINK, "netns", ns},
      {"addr", "add", std::string(CLIENT_ADDRESS) + "/24", "dev", CLIENT_LINK},
      {"link", "set", CLIENT_LINK, "up"},
      {"-6", "addr", "add", std::string(CLIENT_ADDRESS_V6) + "/64", "dev", CLIENT_LINK, "nodad"},
      {"-n", ns, "addr", "add", std::string(GATEWAY_ADDRESS) + "/24", "dev", SERVER_LINK},
      {"-n", ns, "addr", "add", std::string(SERVER_ADDRESS) + "/32", "dev", "lo"},
      {"-n", ns, "link", "set", SERVER_LINK, "up"},
      {"route", "add", "default", "via", GATEWAY_ADDRESS},
      {"-6", "route", "add", "default", "via", GATEWAY_ADDRESS_V6, "dev", CLIENT_LINK},
  };
  for (const auto& step : steps) {
    if (auto done = ip(step); !done) return done.error();
  }
  return {};
}

class RealTunTest : public RealEngineTest {
 protected:
  static void SetUpTestSuite() {
    if (far_ || !skip_reason_.empty()) return;
    if (testing_support::real_tun2proxy().empty()) {
      skip_reason_ = "no real tun2proxy configured (TESSAL_REAL_TUN2PROXY)";
      return;
    }
    if (!in_private_network()) {
      skip_reason_ = "needs a network namespace of its own (root): " + private_network_failure();
      return;
    }
    if (auto made = make_networks(); !made) {
      skip_reason_ = "cannot make the test's networks: " + made.error().message;
      return;
    }
    far_ = FarEnd::start(skip_reason_, Placement{.listen = SERVER_ADDRESS,
                                                 .target_address = TARGET_ADDRESS,
                                                 .netns = server_netns()});
  }
  static void TearDownTestSuite() {
    far_.reset();
    (void)ip({"netns", "del", server_netns()});
  }

  void SetUp() override {
    RealEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    app_.platform().elevation->set_elevated(true);
    // The real helper as the bundle's, under this system's name and without
    // a wintun.dll (the Linux helper loads none).
    ASSERT_FALSE(platform::tun_mode::needs_wintun_dll());
    helper_ = testing_support::install_tun_bundle(bundle_dir(), testing_support::real_tun2proxy(),
                                                  *settings_);
    ASSERT_EQ(helper_.filename(), "tun2proxy-bin");
    settings_->watchdog_interval = std::chrono::milliseconds(20);
    app_.handle().states().manage(settings_);
    ops_->tunnel_ready_timeout = std::chrono::seconds(30);
    ASSERT_TRUE(config::app_config::modify_config(app_.handle(),
                                                  [](auto& config) { config.tun_mode = true; }));
    auto added = commands::server::add_server_manual(
        app_.handle(), share_link(far_->keys(), 0, SERVER_ADDRESS, far_->port(0)));
    ASSERT_TRUE(added) << added.error().message;
    server_id_ = added->id;
  }
  void TearDown() override {
    runner::stop(*runner_);  // no helper outlives a test
    EXPECT_TRUE(eventually([this] { return runner::running_watchdogs(*runner_) == 0; }));
  }

  fs::path bundle_dir() const { return dir_.path() / "bundle"; }
  std::vector<std::uint32_t> helpers() const { return processes_of(helper_); }

  // No traffic meanwhile: the real helper writes its ready line ("Beginning
  // #") only when a first connection enters the tunnel, and an idle machine
  // must connect all the same.
  Result<void> connect() { return app_.run(connect::run(app_.handle(), server_id_)); }

  // The program's reaction to the helper's death: a start with the same
  // parameters while Connected. True when it announced the restart; the
  // events before the `seen`th are not looked at.
  bool react_to_the_death(std::size_t seen) {
    std::string payload;
    EXPECT_TRUE(eventually([&] {
      const auto events = app_.events();
      for (std::size_t i = seen; i < events.size(); ++i) {
        const auto& event = events[i];
        if (event.name == runner::DIED_EVENT) {
          payload = base::json::to_compact(event.payload);
          return true;
        }
      }
      return false;
    }));
    app_.run(
        runner::tun2proxy_reactor(runner_, app_.handle(), payload, [this](const base::AppHandle&) {
          return Result<bool>(wrapper_->manager.get_state() == core::connection::CONNECTED);
        }));
    bool restarted = false;
    const auto events = app_.events();
    for (std::size_t i = seen; i < events.size(); ++i) {
      restarted |= events[i].name == runner::RESTARTED_EVENT;
    }
    return restarted;
  }

  // A plain GET of the target, not through any proxy, and that the far
  // engine relayed it.
  void expect_get_through_the_tunnel() {
    const std::size_t before = far_->relays(0);
    auto body = fetch_direct(far_->target_url("/hello"));
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, HELLO);
    EXPECT_TRUE(eventually([&] { return far_->relays(0) > before; }));
  }

  static std::string route_to(const char* address) {
    auto route = ip({"route", "get", address});
    return route ? *route : route.error().message;
  }

  // The routes of the main table to the far engine alone (the helper's
  // bypass route), and the IPv6 default routes (which its set-up deletes).
  static std::string bypass_routes(const char* address = SERVER_ADDRESS) {
    auto routes = ip({"route", "show", "exact", std::string(address) + "/32"});
    return routes ? *routes : routes.error().message;
  }
  static std::string ipv6_default_routes() {
    auto routes = ip({"-6", "route", "show", "default"});
    return routes ? *routes : routes.error().message;
  }

  testing_support::TempDir dir_;
  std::shared_ptr<runner::Runner> runner_ = owner_->tunnel();
  std::shared_ptr<runner::RunnerSettings> settings_ = std::make_shared<runner::RunnerSettings>();
  std::string server_id_;
  fs::path helper_;
};

TEST_F(RealTunTest, ConnectCarriesPlainTrafficAndDisconnectRemovesTheDevice) {
  auto connected = connect();
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_EQ(wrapper_->manager.get_state(), core::connection::CONNECTED);
  EXPECT_TRUE(runner_->READY.load());
  EXPECT_TRUE(runner_->ALIVE.load());
  ASSERT_EQ(helpers().size(), 1u);

  // The target is reached through the device, the far engine past it.
  EXPECT_NE(route_to(TARGET_ADDRESS).find(std::string("dev ") + TUN_DEVICE), std::string::npos)
      << route_to(TARGET_ADDRESS);
  EXPECT_NE(route_to(SERVER_ADDRESS).find(std::string("dev ") + CLIENT_LINK), std::string::npos)
      << route_to(SERVER_ADDRESS);
  EXPECT_NE(bypass_routes().find(std::string("via ") + GATEWAY_ADDRESS), std::string::npos)
      << bypass_routes();
  EXPECT_EQ(ipv6_default_routes(), "");
  expect_get_through_the_tunnel();

  const std::uint32_t helper = helpers()[0];
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  EXPECT_EQ(wrapper_->manager.get_state(), core::connection::DISCONNECTED);
  EXPECT_FALSE(platform::process_exists(helper));
  EXPECT_FALSE(engine_pid());
  EXPECT_FALSE(ip({"link", "show", TUN_DEVICE}));
  auto routes = ip({"route", "show"});
  ASSERT_TRUE(routes);
  EXPECT_EQ(routes->find(TUN_DEVICE), std::string::npos) << *routes;
  EXPECT_NE(route_to(TARGET_ADDRESS).find(std::string("dev ") + CLIENT_LINK), std::string::npos);
  EXPECT_EQ(bypass_routes(), "");
  EXPECT_NE(ipv6_default_routes().find(GATEWAY_ADDRESS_V6), std::string::npos);
}

// A helper killed with SIGKILL runs no clean-up: its bypass route to the far
// engine stays (and, once the program started another, that one found the
// route there and did not take it as its own), and the IPv6 default route
// its set-up deleted stays deleted. The disconnect leaves neither, whether
// the program started a new helper meanwhile or not.
TEST_F(RealTunTest, TheRoutesOfAKilledHelperAreUndoneByTheDisconnect) {
  for (bool restarted : {true, false}) {
    SCOPED_TRACE(restarted ? "started again" : "not started again");
    const std::size_t seen = app_.events().size();
    auto connected = connect();
    ASSERT_TRUE(connected) << connected.error().message;
    ASSERT_EQ(helpers().size(), 1u);
    ASSERT_EQ(::kill(static_cast<pid_t>(helpers()[0]), SIGKILL), 0);
    if (restarted) {
      EXPECT_TRUE(react_to_the_death(seen)) << runner::snapshot_stderr(*runner_);
      EXPECT_NE(bypass_routes().find(std::string("via ") + GATEWAY_ADDRESS), std::string::npos)
          << bypass_routes();
      expect_get_through_the_tunnel();
    } else {
      EXPECT_TRUE(eventually([&] { return !runner::is_alive(*runner_); }));
    }

    ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
    EXPECT_EQ(bypass_routes(), "");
    EXPECT_NE(ipv6_default_routes().find(GATEWAY_ADDRESS_V6), std::string::npos)
        << ipv6_default_routes();
    EXPECT_NE(route_to(SERVER_ADDRESS).find(std::string("via ") + GATEWAY_ADDRESS),
              std::string::npos)
        << route_to(SERVER_ADDRESS);
  }
}

// A helper killed with SIGKILL and Tessal killed right after, before it could
// start the helper again or undo anything, leave both bypass routes behind and
// the machine's IPv6 default route deleted. The next start's clean-up finds
// them in the record the killed run left in the data folder: it removes the
// bypass routes and puts the IPv6 default route back, unless the network has
// given the machine one meanwhile. Its connect and disconnect then leave
// everything as it was.
TEST_F(RealTunTest, TheRoutesLeftByAKilledHelperAndTessalAreUndoneAtTheNextStart) {
  auto second = commands::server::add_server_manual(
      app_.handle(), share_link(far_->keys(), 0, SECOND_SERVER_ADDRESS, far_->port(0)));
  ASSERT_TRUE(second) << second.error().message;
  const fs::path record =
      *app_.handle().app_data_dir() / base::utf8::to_path(runner::ROUTES_RECORD_FILE);
  const std::string via = std::string("via ") + GATEWAY_ADDRESS;
  // The machine's own IPv6 default route, as its network gives it.
  const std::vector<std::string> ipv6_default = {"default", "via", GATEWAY_ADDRESS_V6, "dev",
                                                 CLIENT_LINK};
  if (ipv6_default_routes().empty()) {
    std::vector<std::string> give = {"-6", "route", "add"};
    give.insert(give.end(), ipv6_default.begin(), ipv6_default.end());
    ASSERT_TRUE(ip(give));
  }
  const std::string machines_route = ipv6_default_routes();
  ASSERT_NE(machines_route.find(GATEWAY_ADDRESS_V6), std::string::npos) << machines_route;

  auto connected = connect();
  ASSERT_TRUE(connected) << connected.error().message;
  ASSERT_EQ(helpers().size(), 1u);
  EXPECT_TRUE(fs::exists(record));
  ASSERT_EQ(::kill(static_cast<pid_t>(helpers()[0]), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !runner::is_alive(*runner_); }));
  {
    // Tessal killed right after: what it knew of the helper's routes is gone
    // with it.
    std::lock_guard lock(runner_->ROUTES_MUTEX);
    runner_->HELPER_ROUTES.reset();
  }
  ASSERT_NE(bypass_routes().find(via), std::string::npos) << bypass_routes();
  ASSERT_NE(bypass_routes(SECOND_SERVER_ADDRESS).find(via), std::string::npos)
      << bypass_routes(SECOND_SERVER_ADDRESS);
  ASSERT_EQ(ipv6_default_routes(), "");
  auto left = platform::read_file(record);
  ASSERT_TRUE(left) << left.error().message;

  // The next start: a new application over the same data folder.
  const base::AppHandle next_start(
      [dir = *app_.handle().app_data_dir()] { return Result<fs::path>(dir); },
      [](std::string_view, const base::json::Value&) -> Result<void> { return {}; },
      app_.handle().shared_services());
  const auto clean_up = [&] {
    lib::setup::default_hooks().undo_recorded_tunnel_routes(next_start);
  };

  // The network gave the machine an IPv6 default route of its own meanwhile:
  // that one is the machine's, and the recorded one stays out.
  const auto networks_own = [&](const char* verb) {
    std::vector<std::string> command = {"-6", "route", verb};
    command.insert(command.end(), ipv6_default.begin(), ipv6_default.end());
    command.insert(command.end(), {"metric", "100"});
    return ip(command);
  };
  ASSERT_TRUE(networks_own("add"));
  clean_up();
  EXPECT_EQ(bypass_routes(), "");
  EXPECT_EQ(bypass_routes(SECOND_SERVER_ADDRESS), "");
  EXPECT_FALSE(fs::exists(record));
  const std::string given = ipv6_default_routes();
  EXPECT_NE(given.find("metric 100"), std::string::npos) << given;
  EXPECT_EQ(given.find("default"), given.rfind("default")) << given;  // that one alone

  // Without one: the recorded route is back, as the machine had it.
  ASSERT_TRUE(networks_own("del"));
  ASSERT_EQ(ipv6_default_routes(), "");
  ASSERT_TRUE(platform::write_file_durably(record, *left));
  clean_up();
  EXPECT_EQ(ipv6_default_routes(), machines_route);
  EXPECT_FALSE(fs::exists(record));

  // What is left of the killed run here (its engine) goes, then the next
  // start's own connect and disconnect.
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  connected = connect();
  ASSERT_TRUE(connected) << connected.error().message;
  expect_get_through_the_tunnel();
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  EXPECT_EQ(bypass_routes(), "");
  EXPECT_EQ(bypass_routes(SECOND_SERVER_ADDRESS), "");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(ipv6_default_routes(), machines_route);
}

// Ended by the system with SIGTERM the helper cleans up as on Ctrl-C; with
// SIGKILL it leaves its read-only resolv.conf mount behind, on which the
// next helper's set-up failed (EROFS) until the runner undid it.
TEST_F(RealTunTest, AKilledHelperIsStartedAgainWhileConnected) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    const std::size_t seen = app_.events().size();
    if (wrapper_->manager.get_state() != core::connection::CONNECTED) {
      auto connected = connect();
      ASSERT_TRUE(connected) << connected.error().message;
    }
    ASSERT_EQ(helpers().size(), 1u);
    const std::uint32_t first = helpers()[0];
    ASSERT_EQ(::kill(static_cast<pid_t>(first), signal), 0);

    EXPECT_TRUE(react_to_the_death(seen)) << runner::snapshot_stderr(*runner_);
    ASSERT_EQ(helpers().size(), 1u);
    EXPECT_NE(helpers()[0], first);
    EXPECT_TRUE(ip({"link", "show", TUN_DEVICE}));
    expect_get_through_the_tunnel();
  }
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  // The helper's clean-up gave the machine its own resolv.conf back.
  EXPECT_FALSE(testing_support::read_file("/etc/resolv.conf").starts_with("nameserver 10.0.0.1"));
}

}  // namespace
}  // namespace real_engine
