// The flows end to end: the real engine calls against the sing-box stand-in
// and, in TUN mode, the tunnel helper runner against the tun2proxy stand-in
// (which creates no device), all on loopback. main() below answers the helper
// mode that the tunnel helper's gentle stop starts this executable in.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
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
#include "lib/setup.h"
#include "platform/file.h"
#include "platform/http_client.h"
#include "platform/local_port.h"
#include "platform/net_tables.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "proxy/windows.h"
#include "testing/engine_timings.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/flow_ports.h"
#include "testing/http_server.h"
#include "testing/process_counts.h"
#include "testing/reserved_ports.h"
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
  return testing_support::quick_engine_timings(std::chrono::milliseconds(2));
}

class FlowsEndToEndTest : public ::testing::Test {
 protected:
  FlowsEndToEndTest() {
    const base::AppHandle& handle = app_.handle();
    handle.states().manage(logs_);
    handle.states().manage(stats_);
    EngineOps ops = make_engine_ops([](int) {});
    testing_support::prefer_reserved_controller_port(ops);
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

  // Fetches a page of `size` bytes from target_ through the engine's HTTP
  // inbound; the bytes read (0 on a failure).
  std::size_t fetch_through_engine(std::size_t size) {
    target_.route("/payload", testing_support::ScriptedResponse::text(std::string(size, 'x')));
    auto client = platform::make_http_client();
    if (!client) return 0;
    platform::HttpRequest request;
    request.url = target_.url("/payload");
    request.proxy_mode = platform::ProxyMode::Explicit;
    request.proxy_url = "http://127.0.0.1:" + std::to_string(engine_->ACTIVE_HTTP_PORT.load());
    request.timeout = std::chrono::milliseconds(5000);
    std::size_t read = 0;
    Result<void> sent = (*client)->send(
        request,
        [](const auto&) -> Result<platform::BodyAction> { return platform::BodyAction::Read; },
        [&](std::string_view chunk) -> Result<void> {
          read += chunk.size();
          return {};
        });
    EXPECT_TRUE(sent) << sent.error().message;
    return sent ? read : 0;
  }

  // Ends the running engine behind the flows' back, as a crash would.
  bool kill_engine() {
    auto process = engine_->with([](core::sidecar::SidecarState& state) { return state.process; });
    return process && *process && (*process)->kill().has_value();
  }

  std::shared_ptr<testing_support::StandinScriptLauncher> launcher_ =
      std::make_shared<testing_support::StandinScriptLauncher>();
  // The leak check's IP-echo service (asked only by a test that shortens the
  // check's first wait).
  testing_support::HttpServer echo_;
  testing_support::TestApp app_{testing_support::TestApp::Options{
      .ip_echo_urls = std::vector<std::string>{echo_.url("/ip")}, .launcher = launcher_}};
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
  EXPECT_EQ(fetch_through_engine(4096), 4096u);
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

  // The engine's death recorded the session it ended; a connect straight
  // from the Error records nothing more, and the disconnect records its own.
  EXPECT_EQ(stats_->get_stats().sessions.size(), 1u);
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "b")));
  EXPECT_EQ(stats_->get_stats().sessions.size(), 1u);
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  ASSERT_EQ(stats_->get_stats().sessions.size(), 2u);
  EXPECT_EQ(stats_->get_stats().sessions[1].server_name, "Server b");
}

// A session shorter than the traffic poller's next sample: the disconnect
// reads the engine's own totals before it stops the engine, so the bytes that
// passed are recorded.
TEST_F(FlowsEndToEndTest, ASessionShorterThanASampleIsRecordedWithItsBytes) {
  ops_->poller.period = std::chrono::hours(1);
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  // The poller's one sample, at the connect, is taken before any byte passes.
  ASSERT_TRUE(eventually([&] {
    for (const auto& event : app_.events()) {
      if (event.name == "traffic-stats") return true;
    }
    return false;
  }));
  ASSERT_EQ(fetch_through_engine(4096), 4096u);
  EXPECT_EQ(wrapper_->manager.get_traffic(), core::connection::TrafficFigures{});
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  const auto sessions = stats_->get_stats().sessions;
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_GT(sessions[0].upload, 40u);
  EXPECT_GE(sessions[0].download, 4096u);
}

// The engine's own end takes the connection down at once, by the exit
// watcher's report: the traffic poller here takes one sample at the connect
// and sleeps for the rest of the test.
TEST_F(FlowsEndToEndTest, AnEngineKilledFromOutsideTakesTheConnectionDownAtOnce) {
  ops_->poller.period = std::chrono::hours(1);
  const auto before = proxy_server();
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  ASSERT_NE(proxy_server(), before);
  ASSERT_TRUE(kill_engine());
  ASSERT_TRUE(eventually([&] {
    return wrapper_->manager.get_state() ==
               core::connection::ConnectionState::error("sing-box process died") &&
           !wrapper_->op_in_progress->load();
  }));
  EXPECT_EQ(proxy_server(), before);
  EXPECT_EQ(state_events(), (Strings{"Connecting", "Connected", "Error"}));
  ASSERT_EQ(stats_->get_stats().sessions.size(), 1u);
  EXPECT_EQ(stats_->get_stats().sessions[0].server_name, "Server a");
  // Nothing is left to refuse the next connect.
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "b")));
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  EXPECT_EQ(stats_->get_stats().sessions.size(), 2u);
}

// A leak check whose connection ended while its request was under way: the
// address it then gets is dropped, and it asks nothing of the engine that a
// new connect started on the same SOCKS port. That connect's own check runs.
TEST_F(FlowsEndToEndTest, ALeakCheckOfAnEndedConnectionJudgesNothing) {
  ops_->tunnel_check = {.first_wait = std::chrono::milliseconds(0),
                        .between_attempts = std::chrono::milliseconds(0),
                        .request_timeout = std::chrono::seconds(60),
                        .attempts = 2};
  // The first check's proxied ask fails and its direct one waits at the gate;
  // every later ask gets the same address, which in proxy mode is a leak. The
  // failing answer is too long for an address and held open, so the check's
  // client is the one that closes the connection through the engine's SOCKS
  // port (a close from the engine's side would keep that port in TIME_WAIT).
  struct Gate {
    std::atomic<int> asked{0};
    std::atomic<bool> held{false};
    std::promise<void> opening;
    std::shared_future<void> opened = opening.get_future().share();
    std::once_flag once;
    void open() {
      std::call_once(once, [this] { opening.set_value(); });
    }
  };
  auto gate = std::make_shared<Gate>();
  // Whatever ends the test opens the gate: the echo service's thread waits there.
  std::shared_ptr<void> opens_at_the_end(nullptr, [gate](void*) { gate->open(); });
  echo_.route("/ip", [gate](const testing_support::RecordedRequest&) {
    const int number = ++gate->asked;
    if (number == 1) {
      testing_support::ScriptedResponse page =
          testing_support::ScriptedResponse::text(std::string(1024, 'x'));
      page.stall_after_bytes = page.body.size();
      return page;
    }
    if (number == 2) {
      gate->held = true;
      gate->opened.wait();
    }
    return testing_support::ScriptedResponse::text("203.0.113.9\n");
  });
  const auto leak_events = [&] {
    std::size_t count = 0;
    for (const auto& event : app_.events()) count += event.name == "tunnel-leak-detected";
    return count;
  };
  base::log::CaptureSink log;

  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  const std::uint16_t socks = engine_->ACTIVE_SOCKS_PORT;
  ASSERT_TRUE(eventually([&] { return gate->held.load(); }));
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "b")));
  ASSERT_EQ(engine_->ACTIVE_SOCKS_PORT, socks);
  ASSERT_EQ(wrapper_->manager.get_state(), core::connection::CONNECTED);
  gate->open();

  EXPECT_TRUE(eventually([&] {
    return log.contains(base::log::Level::Debug,
                        "[tunnel-check] its connection ended; the check stops");
  }));
  ASSERT_TRUE(eventually([&] { return leak_events() >= 1; }));
  EXPECT_EQ(leak_events(), 1u);
  std::size_t verdicts = 0;
  for (const base::log::Record& record : log.records()) {
    if (!record.message.starts_with("[tunnel-check]")) continue;
    EXPECT_NE(record.level, base::log::Level::Error) << record.message;
    verdicts += record.message.starts_with("[tunnel-check] LEAK DETECTED");
  }
  EXPECT_EQ(verdicts, 1u);
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
}

// A GET through the engine's HTTP inbound at `http_port` read to its end
// before this side closes: the target closes first, so the engine's side of
// the connection, on its own port, is left in TIME_WAIT.
std::string get_through_http_inbound(std::uint16_t http_port, const std::string& url) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), http_port});
  const std::string request =
      "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string reply;
  asio::error_code end;
  asio::read(socket, asio::dynamic_buffer(reply), end);
  return reply;
}

// Whether a connection on 127.0.0.1 at `port` lies in TIME_WAIT.
bool time_wait_on(std::uint16_t port) {
  const platform::TcpTable table = platform::make_net_tables()->ipv4_tcp_table();
  for (const platform::TcpRow& row : table.rows) {
    const auto local =
        static_cast<std::uint16_t>(((row.local_port & 0xff) << 8) | ((row.local_port >> 8) & 0xff));
    if (local == port && row.state == static_cast<std::uint32_t>(platform::TcpState::TimeWait)) {
      return true;
    }
  }
  return false;
}

TEST_F(FlowsEndToEndTest, AReconnectRightAfterTrafficKeepsThePorts) {
  if (!platform::LISTEN_REUSES_ADDRESS) {
    GTEST_SKIP() << "here a port in TIME_WAIT is busy for the engine as well";
  }
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  const std::uint16_t socks = engine_->ACTIVE_SOCKS_PORT;
  const std::uint16_t http = engine_->ACTIVE_HTTP_PORT;
  const std::uint16_t controller = engine_->CLASH_API_PORT;
  target_.route("/payload", testing_support::ScriptedResponse::text(std::string(4096, 'x')));
  EXPECT_TRUE(
      get_through_http_inbound(http, target_.url("/payload")).ends_with(std::string(4096, 'x')));
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  ASSERT_TRUE(eventually([&] { return time_wait_on(http); }))
      << "no closed connection of the engine lingers on its HTTP port";

  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  EXPECT_EQ(engine_->ACTIVE_SOCKS_PORT, socks);
  EXPECT_EQ(engine_->ACTIVE_HTTP_PORT, http);
  EXPECT_EQ(engine_->CLASH_API_PORT, controller);
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
}

// A test that makes its reserved port busy (the SOCKS port, its HTTP port
// above it, or the controller's) sees the engine move onto other ports of its
// own process's reservation: never into another test process's block, nor
// into the system's ephemeral range, as the program's +10000 ladder would.
TEST_F(FlowsEndToEndTest, ABusyReservedPortMovesTheEngineOntoPortsOfThisProcess) {
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  const std::uint16_t socks = engine_->ACTIVE_SOCKS_PORT;
  const std::uint16_t controller = engine_->CLASH_API_PORT;
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  struct Row {
    const char* name;
    std::uint16_t held;
  };
  for (const Row& row :
       {Row{"the SOCKS port", socks}, Row{"the HTTP port", static_cast<std::uint16_t>(socks + 1)},
        Row{"the controller's", controller}}) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::loopback(), row.held});
    ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
    const std::uint16_t moved[] = {engine_->ACTIVE_SOCKS_PORT, engine_->ACTIVE_HTTP_PORT,
                                   engine_->CLASH_API_PORT};
    for (std::uint16_t port : moved) {
      EXPECT_NE(port, row.held);
      EXPECT_TRUE(testing_support::reserved_by_this_process(port)) << port;
    }
    ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  }
}

// Ports are probed, never held, so a port can be taken between the
// allocation and the engine's bind (here by the test, right after each of the
// first `taken` allocations). A start that fails on it allocates again and
// starts once more, and only once.
TEST_F(FlowsEndToEndTest, AnEngineWhosePortWasTakenStartsOnceMoreOnFreshPorts) {
  struct Row {
    const char* name;
    int taken;
    bool connects;
    // The controller's port rather than the SOCKS port: the start's own probe
    // finds it taken before the engine runs.
    bool controller = false;
  };
  for (const Row& row :
       {Row{"taken once: the second start runs", 1, true},
        Row{"taken twice: the connect fails", 2, false},
        Row{"the controller's taken once: the second start runs", 1, true, true}}) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> holders;
    std::vector<std::uint16_t> allocated;
    const auto real = ops_->allocate_ports;
    ops_->allocate_ports = [&, real](base::AppHandle app, std::uint16_t socks,
                                     std::uint16_t clash_api) {
      auto ports = real(std::move(app), socks, clash_api);
      if (!ports) return ports;
      const std::uint16_t port = row.controller ? ports->clash_api : ports->socks;
      allocated.push_back(port);
      if (static_cast<int>(holders.size()) < row.taken) {
        // Another program's listener (which a connection of an earlier test in
        // TIME_WAIT does not keep from binding).
        auto holder = std::make_unique<asio::ip::tcp::acceptor>(
            io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
        holders.push_back(std::move(holder));
      }
      return ports;
    };
    base::log::CaptureSink sink;
    Result<void> connected = app_.run(connect::run(app_.handle(), "a"));
    ops_->allocate_ports = real;
    ASSERT_EQ(allocated.size(), 2u);
    EXPECT_NE(allocated[1], allocated[0]);
    EXPECT_TRUE(sink.contains(base::log::Level::Warn, "allocating them again and retrying once"));
    if (row.connects) {
      ASSERT_TRUE(connected) << connected.error().message;
      EXPECT_EQ(row.controller ? engine_->CLASH_API_PORT.load() : engine_->ACTIVE_SOCKS_PORT.load(),
                allocated[1]);
      ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
    } else {
      ASSERT_FALSE(connected);
      EXPECT_TRUE(connected.error().message.starts_with("Failed to start sing-box: "))
          << connected.error().message;
      EXPECT_NE(connected.error().message.find("bind: address already in use"), std::string::npos)
          << connected.error().message;
      EXPECT_TRUE(wrapper_->manager.get_state().is(core::connection::ConnectionState::Kind::Error));
      (void)app_.run(disconnect::run(app_.handle()));  // from the Error, as the page does
    }
  }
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
       std::chrono::seconds(120),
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

// A switch that begins while the helper's restart waits for the new helper
// holds Connecting when the restart looks at the connection again: that is no
// disconnect, and the new helper stays. The restart here is the program's
// own (the shell's hook and readers).
TEST_F(TunFlowsEndToEndTest, ASwitchDuringTheHelpersRestartKeepsTheNewHelper) {
  ASSERT_TRUE(app_.run(connect::run(app_.handle(), "a")));
  const std::size_t spawned = runs().size();
  // The switch waits at its selector request, in Connecting.
  auto selector_gate =
      std::make_shared<base::runtime::OneShot<std::error_code>>(asio::error::operation_aborted);
  ops_->switch_proxy = [inner = ops_->switch_proxy, selector_gate](
                           base::AppHandle app, std::string id) -> Task<Result<void>> {
    co_await selector_gate->async_wait(
        asio::experimental::as_tuple(asio::use_awaitable_t<base::runtime::Executor>()));
    Task<Result<void>> switching = inner(std::move(app), std::move(id));
    co_return co_await std::move(switching);
  };
  // The new helper is ready only once the switch holds Connecting, so the
  // switch lands inside the restart's window.
  settings_->ready_polls = 1000000;
  settings_->find_device =
      [inner = settings_->find_device,
       this](std::string_view name) -> std::optional<platform::tun_mode::TunnelDevice> {
    if (wrapper_->manager.get_state() != core::connection::CONNECTING) return std::nullopt;
    return inner(name);
  };
  lib::setup::CoreHooks hooks = lib::setup::default_hooks();
  hooks.tun2proxy_reactor(app_.handle(), "{}", hooks.is_connected);
  // The restart's spawn: past its first look at the connection.
  ASSERT_TRUE(eventually([&] { return runs().size() == spawned + 1; }));
  std::optional<Result<void>> switched;
  std::thread switching([&] { switched = app_.run(switch_server::run(app_.handle(), "b")); });
  const bool restarted = eventually([&] {
    for (const auto& event : app_.events()) {
      if (event.name == runner::RESTARTED_EVENT) return true;
    }
    return false;
  });
  selector_gate->complete({});
  switching.join();
  EXPECT_TRUE(restarted);
  ASSERT_TRUE(switched);
  EXPECT_TRUE(*switched);
  EXPECT_EQ(wrapper_->manager.get_state(), core::connection::CONNECTED);
  EXPECT_TRUE(runner_->ALIVE.load());
  EXPECT_TRUE(platform::process_exists(runs().back()["pid"].get<std::uint32_t>()));
  EXPECT_FALSE(
      log_.contains(base::log::Level::Warn, "[tun2proxy reactor] disconnected during the restart"));
  ASSERT_TRUE(app_.run(disconnect::run(app_.handle())));
  EXPECT_TRUE(every_helper_gone());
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
