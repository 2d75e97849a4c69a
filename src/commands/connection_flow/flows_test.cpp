#include "commands/connection_flow/flows.h"

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf16.h"
#include "base/utf8.h"
#include "commands/connection_flow/connection_flow.h"
#include "commands/connection_flow/owner.h"
#include "commands/proxy.h"
#include "commands/sidecar_commands.h"
#include "config/app_config.h"
#include "core/activity/logs.h"
#include "core/activity/stats.h"
#include "core/engine/sidecar.h"
#include "lib/setup.h"
#include "platform/paths.h"
#include "proxy/windows.h"
#include "testing/control_escapes.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/servers.h"
#include "testing/standin.h"
#include "testing/test_app.h"

namespace commands::connection_flow {
namespace {

using core::connection::ConnectionState;
using platform::KeyAccess;
using platform::SettingType;
using platform::SettingValue;
using Strings = std::vector<std::string>;

// Builds the four bytes of a little-endian number from the low byte alone, so n must stay below
// 256: dword(1) gives 01 00 00 00.
SettingValue dword(std::uint32_t n) {
  return {SettingType::Dword, {static_cast<std::uint8_t>(n), 0, 0, 0}};
}
// The terminator is part of the stored bytes, so a setting equals text(...) only if it was written
// with its terminator too.
SettingValue text(std::string_view utf8) {
  return {SettingType::Sz, base::utf16::encode_le_terminated(utf8)};
}

// Engine calls that record what the flows ask of them; each answer is set by
// the test.
struct FakeEngine {
  // Guards calls and off_strand, which worker threads append to. The error texts and tunnel_ready
  // are not guarded: a test sets them before it starts the flow that reads them.
  std::mutex mutex;
  Strings calls;
  // An empty error text means the call succeeds. Any other text becomes the call's error, which
  // the flow puts its own words before: "exit status 1" reaches the caller as "Failed to start
  // sing-box: exit status 1".
  std::string start_error;
  std::string tunnel_error;
  std::string switch_error;
  std::string restart_error;
  bool tunnel_ready = true;
  // While set, the engine start waits here.
  std::shared_ptr<base::runtime::OneShot<>> start_gate;
  // The connection whose strand every call must come from.
  std::weak_ptr<Connection> owner;
  // Calls made outside the strand are gathered here and not failed on the spot; TearDown compares
  // the list with an empty one, so a failure names the calls.
  Strings off_strand;

  void record(std::string call) {
    std::lock_guard lock(mutex);
    // The strand has to be tested here, inside the call itself, since it depends on who is running
    // now. The text is copied before the next line moves it away. With the owner gone the test is
    // skipped and the call is still recorded.
    if (auto held = owner.lock(); held && !held->on_strand()) off_strand.push_back(call);
    calls.push_back(std::move(call));
  }
  // Hands over the list and leaves an empty one, so a second call returns only what was recorded
  // in between.
  Strings taken() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }

  // Starts from the unavailable set and replaces the calls these flows use. The lambdas hold a
  // pointer to this object, so it must stay alive and in place for as long as a flow can call
  // them.
  EngineOps ops() {
    EngineOps ops = unavailable_engine_ops();
    ops.clear_leftovers = [this](base::AppHandle) -> Task<void> {
      record("clear_leftovers");
      co_return;
    };
    ops.ensure_tun_capability = [this](base::AppHandle) -> Result<void> {
      record("ensure_tun_capability");
      return {};
    };
    ops.remove_wintun_adapter = [this](base::AppHandle) -> Task<void> {
      record("remove_wintun_adapter");
      co_return;
    };
    ops.start_engine = [this](base::AppHandle, std::string, bool tun) -> Task<Result<void>> {
      // Recorded before the wait at the gate, so a test can see that the start was reached while
      // it is still pending.
      record(std::string("start_engine tun=") + (tun ? "true" : "false"));
      if (start_gate) {
        // Suspends the coroutine and leaves the thread free for other tasks. The lines after it
        // reach start_error through the lambda's capture, which lives in the lambda and not in the
        // coroutine frame, so the EngineOps must outlive the wait.
        co_await start_gate->async_wait(asio::use_awaitable_t<base::runtime::Executor>());
      }
      if (!start_error.empty()) co_return Error{start_error};
      co_return Result<void>{};
    };
    ops.stop_engine = [this](base::AppHandle) -> Task<Result<void>> {
      record("stop_engine");
      co_return Result<void>{};
    };
    ops.switch_proxy = [this](base::AppHandle, std::string id) -> Task<Result<void>> {
      record("switch_proxy " + id);
      if (!switch_error.empty()) co_return Error{switch_error};
      co_return Result<void>{};
    };
    ops.restart_engine = [this](base::AppHandle, std::string) -> Task<Result<void>> {
      record("restart_engine");
      if (!restart_error.empty()) co_return Error{restart_error};
      co_return Result<void>{};
    };
    ops.restart_engine_fast = [this](base::AppHandle, std::string) -> Task<Result<void>> {
      record("restart_engine_fast");
      if (!restart_error.empty()) co_return Error{restart_error};
      co_return Result<void>{};
    };
    ops.check_clash_api = [](base::AppHandle) -> Task<bool> { co_return true; };
    ops.start_tunnel = [this](base::AppHandle, Strings bypass,
                              std::uint16_t port) -> Task<Result<void>> {
      std::string joined;
      for (const std::string& address : bypass) joined += " " + address;
      record("start_tunnel " + std::to_string(port) + joined);
      if (!tunnel_error.empty()) co_return Error{tunnel_error};
      co_return Result<void>{};
    };
    // Left out of the record: a flow that polls for readiness may ask any number of times, and the
    // exact call lists would then depend on timing.
    ops.tunnel_status = [this](base::AppHandle) {
      return TunnelStatus{tunnel_ready, tunnel_ready};
    };
    ops.stop_tunnel = [this](base::AppHandle) -> Task<void> {
      record("stop_tunnel");
      co_return;
    };
    ops.network_reset = [this](base::AppHandle, std::string label) {
      record("network_reset " + label);
    };
    // With a poll every 5 ms this allows about ten looks before the flow gives up, which keeps the
    // case of a helper that is never ready short.
    ops.tunnel_ready_timeout = std::chrono::milliseconds(50);
    ops.tunnel_ready_poll = std::chrono::milliseconds(5);
    // The background tasks stay out of these tests' way.
    ops.first_snapshot_after = std::chrono::hours(1);
    ops.poller.period = std::chrono::hours(1);
    ops.poller.failures_to_give_up = 1000;
    ops.tunnel_check.first_wait = std::chrono::hours(1);
    return ops;
  }
};

class FlowsTest : public ::testing::Test {
 protected:
  // Member initialisers have run by now, so owner_, logs_ and stats_ exist although they are
  // declared further down. The checks use EXPECT because a googletest ASSERT returns from the
  // function, which a constructor does not allow.
  FlowsTest() {
    const base::AppHandle& handle = app_.handle();
    // Set before any flow runs: without an owner, record() would skip the strand check.
    engine_.owner = owner_;
    handle.states().manage(std::make_shared<EngineOps>(engine_.ops()));
    handle.states().manage(logs_);
    handle.states().manage(stats_);
    EXPECT_TRUE(server::add_server(handle, testing_support::ss_server("a", "127.0.0.1")));
    EXPECT_TRUE(server::add_server(handle, testing_support::ss_server("b", "127.0.0.2")));
    set_tun_mode(false);
    // Stands for the proxy the user had before connecting. Tests look for exactly these two values
    // after a disconnect or a failure, so a flow that merely switched the proxy off would not
    // pass.
    put(::proxy::windows::PROXY_ENABLE, dword(1));
    put(::proxy::windows::PROXY_SERVER, text("10.9.8.7:8080"));
  }

  // A failed ASSERT in this helper, as in put() and connected(), leaves the helper alone; the test
  // is marked failed but goes on.
  void set_tun_mode(bool on) {
    ASSERT_TRUE(config::app_config::modify_config(
        app_.handle(), [on](config::app_config::AppConfig& config) { config.tun_mode = on; }));
  }
  void put(std::string_view name, const SettingValue& value) {
    auto key = app_.platform().proxy_settings->store().open(KeyAccess::Write);
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->write(name, value));
  }
  // A key that does not open, a read that fails and a value that is absent all come back as
  // nullopt, so a comparison with an expected value fails in each case.
  std::optional<SettingValue> get(std::string_view name) {
    auto key = app_.platform().proxy_settings->store().open(KeyAccess::Read);
    if (!key) return std::nullopt;
    auto value = (*key)->read(name);
    return value ? *value : std::nullopt;
  }
  // Returns the whole history since the application was made, not just the news since the last
  // look: a connect followed by a disconnect gives four words.
  Strings state_events() {
    Strings words;
    for (const auto& event : app_.events()) {
      if (event.name == "connection-state-changed")
        words.push_back(event.payload.get<std::string>());
    }
    return words;
  }
  Strings activity() {
    Strings messages;
    // The log hands out its newest entry first. Inserting each one at the front turns the order
    // round, so entries[0] is the oldest and back() the latest.
    for (const auto& entry : logs_->get_logs()) messages.insert(messages.begin(), entry.message);
    return messages;
  }
  // Blocks the calling thread until the flow has answered. The name before :: is looked up among
  // namespaces and types only, so the member function connect does not hide the namespace connect.
  Result<void> connect(std::string id) { return app_.run(connect::run(app_.handle(), id)); }
  Result<void> disconnect() { return app_.run(disconnect::run(app_.handle())); }
  // Starts a test from a live connection to server a and drops the connect's engine calls. Its
  // state events and activity entries remain and must be counted in.
  void connected() {
    ASSERT_TRUE(connect("a"));
    engine_.taken();
  }

  // Every change of the connection runs on its strand: each engine call of
  // every test here comes from it.
  void TearDown() override {
    std::lock_guard lock(engine_.mutex);
    EXPECT_EQ(engine_.off_strand, Strings{});
  }

  // Members are built in this order, and later ones need earlier ones: owner_ is made from app_,
  // wrapper_ and proxy_ come from owner_, and both managers take the app's handle.
  testing_support::TestApp app_;
  FakeEngine engine_;
  std::shared_ptr<Connection> owner_ = Connection::manage(app_.handle());
  std::shared_ptr<ConnectionStateWrapper> wrapper_ = owner_->state();
  std::shared_ptr<proxy::ProxyState> proxy_ = owner_->proxy();
  std::shared_ptr<core::logs::LogManager> logs_ =
      std::make_shared<core::logs::LogManager>(app_.handle());
  std::shared_ptr<core::stats::StatsManager> stats_ =
      std::make_shared<core::stats::StatsManager>(app_.handle());
};

TEST_F(FlowsTest, ProxyModeConnectThenDisconnect) {
  ASSERT_TRUE(connect("a"));
  EXPECT_EQ(state_events(), (Strings{"Connecting", "Connected"}));
  EXPECT_EQ(engine_.taken(), (Strings{"clear_leftovers", "start_engine tun=false",
                                      "network_reset post-sidecar-start"}));
  EXPECT_EQ(wrapper_->manager.get_state(), core::connection::CONNECTED);
  EXPECT_EQ(wrapper_->manager.get_active_server()->id, "a");
  EXPECT_TRUE(wrapper_->manager.get_started_at());
  // HTTP and HTTPS share port 1081 and SOCKS has 1080, the port that the helper is given in TUN
  // mode.
  EXPECT_EQ(get(::proxy::windows::PROXY_SERVER),
            text("http=127.0.0.1:1081;https=127.0.0.1:1081;socks=127.0.0.1:1080"));
  EXPECT_TRUE(std::filesystem::exists(app_.data_dir() / "sing-box-config.json"));
  Strings entries = activity();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "Connecting to Server a (127.0.0.1:443)");
  // The entry ends with the elapsed time, which differs from run to run, so only the part before
  // it is compared.
  EXPECT_TRUE(entries[1].starts_with("Connected to Server a (127.0.0.1:443) in ")) << entries[1];
  EXPECT_EQ(config::app_config::get_config(app_.handle())->last_server_id, "a");

  // The poller is kept quiet, so the figures are set by hand. The disconnect has to put them into
  // the session before it clears them: below, the session holds 100 and 2000 while the manager is
  // back at zero.
  wrapper_->manager.update_traffic(100, 2000);
  ASSERT_TRUE(disconnect());
  EXPECT_EQ(state_events(), (Strings{"Connecting", "Connected", "Disconnecting", "Disconnected"}));
  // The tunnel is stopped before the engine, and it is stopped even though proxy mode never
  // started one.
  EXPECT_EQ(engine_.taken(),
            (Strings{"stop_tunnel", "stop_engine", "network_reset post-disconnect"}));
  EXPECT_EQ(get(::proxy::windows::PROXY_ENABLE), dword(1));
  EXPECT_EQ(get(::proxy::windows::PROXY_SERVER), text("10.9.8.7:8080"));
  EXPECT_EQ(wrapper_->manager.get_state(), core::connection::DISCONNECTED);
  EXPECT_EQ(wrapper_->manager.get_traffic(), core::connection::TrafficFigures{});
  auto stats = stats_->get_stats();
  ASSERT_EQ(stats.sessions.size(), 1u);
  EXPECT_EQ(stats.sessions[0].upload, 100u);
  EXPECT_EQ(stats.sessions[0].download, 2000u);
  EXPECT_EQ(stats.sessions[0].server_name, "Server a");
  entries = activity();
  EXPECT_EQ(entries[2], "Disconnecting from Server a (127.0.0.1:443)");
  EXPECT_TRUE(entries[3].starts_with("Disconnected in ")) << entries[3];
}

TEST_F(FlowsTest, TunModeConnectPassesTheBypassListAndTheSocksPort) {
  set_tun_mode(true);
  // The same address twice is let past once.
  server::Server twin = testing_support::ss_server("c", "127.0.0.1");
  // A different port makes this a separate server on the address that server a already has.
  twin.port = 8443;
  ASSERT_TRUE(server::add_server(app_.handle(), twin));
  ASSERT_TRUE(connect("a"));
  EXPECT_EQ(engine_.taken(),
            (Strings{"ensure_tun_capability", "clear_leftovers", "remove_wintun_adapter",
                     "start_engine tun=true", "start_tunnel 1080 127.0.0.1 127.0.0.2",
                     "network_reset post-sidecar-start"}));
  // No system proxy in TUN mode.
  EXPECT_EQ(get(::proxy::windows::PROXY_SERVER), text("10.9.8.7:8080"));
}

// In TUN mode an IPv4 address in brackets is let past as the bare address,
// and a zoned link-local one needs no lookup (its interface's route is the
// more specific): neither is reported as a name that did not resolve.
TEST_F(FlowsTest, TunModeTakesBracketedAndZonedAddressesAsAddresses) {
  set_tun_mode(true);
  ASSERT_TRUE(server::add_server(app_.handle(), testing_support::ss_server("v4", "[127.0.0.4]")));
  // %25 is the percent escape of the percent sign, so the address is fe80::1 with the zone lo.
  ASSERT_TRUE(server::add_server(app_.handle(), testing_support::ss_server("z", "[fe80::1%25lo]")));
  for (const char* id : {"v4", "z"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(connect(id));
    EXPECT_EQ(engine_.taken(),
              (Strings{"ensure_tun_capability", "clear_leftovers", "remove_wintun_adapter",
                       "start_engine tun=true", "start_tunnel 1080 127.0.0.1 127.0.0.2 127.0.0.4",
                       "network_reset post-sidecar-start"}));
    for (const std::string& entry : activity()) {
      EXPECT_EQ(entry.find("could not be resolved"), std::string::npos) << entry;
    }
    // Without this the second round would be refused as already connected. The calls it makes are
    // dropped so that they do not mix with the next connect's.
    ASSERT_TRUE(disconnect());
    engine_.taken();
  }
}

// The activity log shows an international host as the page does, decoded
// from the percent escapes a URL-form link stores it with.
TEST_F(FlowsTest, ActivityLogShowsAnInternationalHostAsThePageDoes) {
  ASSERT_TRUE(server::add_server(
      app_.handle(),
      testing_support::ss_server("i", "%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84")));
  const std::string shown = "Server i (пример.рф:443)";
  connected();
  ASSERT_TRUE(app_.run(switch_server::run(app_.handle(), "i")));
  EXPECT_EQ(activity().back(), "Switched to server " + shown);
  ASSERT_TRUE(disconnect());
  ASSERT_TRUE(connect("i"));
  const Strings entries = activity();
  // Protects the index arithmetic below: with fewer than four entries the unsigned subtraction
  // would wrap round.
  ASSERT_GE(entries.size(), 4u);
  // The last four entries are the start and end of the disconnect, then the start and end of the
  // connect, so size - 4 and size - 2 are the two starts.
  EXPECT_EQ(entries[entries.size() - 4], "Disconnecting from " + shown);
  EXPECT_EQ(entries[entries.size() - 2], "Connecting to " + shown);
  EXPECT_TRUE(entries.back().starts_with("Connected to " + shown + " in ")) << entries.back();
}

// Each row breaks the connect at a later point, and the outcome must be the same: state Error with
// the row's message, no active server, tunnel and engine stopped, the user's proxy in place and
// the operation guard free again.
TEST_F(FlowsTest, FailuresAfterTheEngineStartedLeaveNothingRunning) {
  struct Row {
    const char* name;
    bool tun_mode;
    std::string start_error;
    std::string tunnel_error;
    bool tunnel_ready;
    const char* message;
  };
  const Row rows[] = {
      {"engine start", false, "exit status 1", "", true, "Failed to start sing-box: exit status 1"},
      {"helper start", true, "", "wintun.dll not found", true,
       "tun2proxy sidecar failed to start: wintun.dll not found"},
      {"helper never ready", true, "", "", false, "tun2proxy did not become ready"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_tun_mode(row.tun_mode);
    engine_.start_error = row.start_error;
    engine_.tunnel_error = row.tunnel_error;
    engine_.tunnel_ready = row.tunnel_ready;
    engine_.taken();
    // Rows after the first connect from the Error state that the row before left, with no
    // disconnect between them, so Error must not count as being connected.
    Result<void> result = connect("a");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, row.message);
    EXPECT_EQ(wrapper_->manager.get_state(), ConnectionState::error(row.message));
    EXPECT_FALSE(wrapper_->manager.get_active_server());
    EXPECT_EQ(state_events().back(), "Error");
    Strings calls = engine_.taken();
    ASSERT_GE(calls.size(), 2u);
    // Both stops are expected in every row, even where the engine start itself failed and no
    // tunnel was tried.
    EXPECT_EQ(calls[calls.size() - 2], "stop_tunnel");
    EXPECT_EQ(calls.back(), "stop_engine");
    EXPECT_EQ(get(::proxy::windows::PROXY_SERVER), text("10.9.8.7:8080"));
    EXPECT_FALSE(wrapper_->op_in_progress->load());
  }
}

// Whatever step refuses the connect after "Connecting to ...", the activity log
// says why, once.
TEST_F(FlowsTest, ARefusedConnectIsAnErrorInTheActivityLog) {
  // The server can be stored without its password; it is refused only when the engine's document
  // is generated, which is after the "Connecting to" entry.
  server::Server without_password = testing_support::ss_server("c", "127.0.0.3");
  without_password.password.reset();
  ASSERT_TRUE(server::add_server(app_.handle(), without_password));
  struct Row {
    const char* name;
    std::string server;
    std::string start_error;
    std::string message;
  };
  const Row rows[] = {
      {"the generator refuses the server", "c", "",
       "Shadowsocks server has no password configured"},
      {"the engine does not start", "a", "exit status 1",
       "Failed to start sing-box: exit status 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine_.start_error = row.start_error;
    // The log grows over the rows, so each row counts from here. Exactly two more entries means
    // the reason was logged once and not a second time by an outer step.
    const std::size_t before = activity().size();
    Result<void> result = connect(row.server);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, row.message);
    const Strings entries = activity();
    ASSERT_EQ(entries.size(), before + 2);
    EXPECT_TRUE(entries[before].starts_with("Connecting to ")) << entries[before];
    EXPECT_EQ(entries[before + 1], row.message);
    EXPECT_EQ(logs_->get_logs().front().level, "error");
  }
}

// A server's name is stored as it came (a link's fragment, a feed, an
// add_server record) and the activity log keeps it so; the export writes it
// out, one entry to a line.
TEST_F(FlowsTest, EachActivityEntryIsOneExportedLineWhateverTheServerName) {
  const std::vector<testing_support::ControlEscape> rows = testing_support::control_escapes();
  // An empty table would let the loop below pass without testing anything.
  ASSERT_FALSE(rows.empty());
  // In this regex grammar a dot does not match a line break, so a raw line feed or carriage return
  // left in an exported line makes the match fail.
  const std::regex line_shape(R"(\[\d{4}-\d\d-\d\dT[0-9:.]+\+00:00\] \[(INFO|ERROR)\] .*)");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].written);
    server::Server named = testing_support::ss_server("n" + std::to_string(i), "127.0.0.9",
                                                      static_cast<std::uint16_t>(2000 + i));
    named.name = rows[i].text;
    ASSERT_TRUE(server::add_server(app_.handle(), named));
    // Leaves exactly the four entries of this round's connect and disconnect, which the fixed
    // indexes below count on.
    ASSERT_TRUE(logs_->clear_logs());
    ASSERT_TRUE(connect(named.id));
    ASSERT_TRUE(disconnect());

    std::vector<core::logs::LogEntry> stored = logs_->get_logs();
    ASSERT_EQ(stored.size(), 4u);
    // get_logs() is newest first, so index 3 is the connect's first entry, and it holds the name
    // unescaped. The export runs the other way: the same entry is lines[0].
    EXPECT_EQ(stored[3].message,
              "Connecting to " + rows[i].text + " (127.0.0.9:" + std::to_string(named.port) + ")");
    Strings lines;
    const std::string exported = logs_->export_logs();
    // Splits at line feeds and keeps the last piece. For "a\nb" the start goes 0, 2, 4 and gives
    // "a" and "b". The <= matters for a text ending in a line feed: it gives one more, empty
    // piece, which the count below would catch.
    for (std::size_t start = 0; start <= exported.size();) {
      const std::size_t end = std::min(exported.find('\n', start), exported.size());
      lines.push_back(exported.substr(start, end - start));
      start = end + 1;
    }
    ASSERT_EQ(lines.size(), stored.size()) << exported;
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, line_shape)) << line;
    const std::string endpoint = " (127.0.0.9:" + std::to_string(named.port) + ")";
    EXPECT_TRUE(lines[0].ends_with("] [INFO] Connecting to " + rows[i].written + endpoint))
        << lines[0];
    EXPECT_NE(lines[1].find("] [INFO] Connected to " + rows[i].written + endpoint + " in "),
              std::string::npos)
        << lines[1];
    EXPECT_TRUE(lines[2].ends_with("] [INFO] Disconnecting from " + rows[i].written + endpoint))
        << lines[2];
  }
}

// The server is looked up before the state moves to Connecting, so an unknown id leaves no event
// and no Error state, unlike a failure later in the connect.
TEST_F(FlowsTest, FailureBeforeTheStateChangesAnnouncesNothing) {
  Result<void> result = connect("missing");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Server missing not found");
  EXPECT_TRUE(state_events().empty());
  EXPECT_EQ(wrapper_->manager.get_state(), core::connection::DISCONNECTED);
}

// A write of the engine's document that fails half-way (a full disk) must
// leave the document of the last connect whole, never a truncated file.
TEST_F(FlowsTest, AFailedDocumentWriteLeavesThePreviousDocumentWhole) {
  connected();
  ASSERT_TRUE(disconnect());
  const std::filesystem::path file = app_.data_dir() / "sing-box-config.json";
  const std::string before = testing_support::read_file(file);
  // Makes sure the text kept for comparison is itself a whole document; otherwise equality at the
  // end would prove little.
  ASSERT_TRUE(base::json::parse(before));
  // The temporary cannot be created: the write fails before the file is touched.
  const std::filesystem::path blocked =
      app_.data_dir() /
      base::utf8::to_path(".sing-box-config.json.tmp." + std::to_string(platform::process_id()));
  // A directory under the temporary file's name cannot be opened as a file. The name carries the
  // process id, which is this process's, as the flow runs inside the test.
  std::filesystem::create_directory(blocked);
  engine_.taken();

  Result<void> result = connect("b");
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().message.starts_with("Failed to write config file: Failed to write "
                                         "tmp file "))
      << result.error().message;
  EXPECT_EQ(testing_support::read_file(file), before);
  // The document is written before the first engine call, so a failed write leaves nothing to
  // stop.
  EXPECT_TRUE(engine_.taken().empty());
  EXPECT_EQ(wrapper_->manager.get_state().kind(), ConnectionState::Kind::Error);
}

TEST_F(FlowsTest, ConnectWhileConnectedIsRefused) {
  connected();
  Result<void> again = connect("b");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Already connected, disconnect first");
  EXPECT_TRUE(engine_.taken().empty());
  EXPECT_EQ(wrapper_->manager.get_active_server()->id, "a");
}

TEST_F(FlowsTest, EveryGuardedOperationRefusesWhileAnotherRuns) {
  // The guard stays taken for as long as this variable lives, so it has to outlast the four flows
  // run below.
  auto held = wrapper_->try_acquire_op();
  ASSERT_TRUE(held);
  struct Row {
    const char* name;
    Result<void> result;
    const char* message;
  };
  const base::AppHandle& app = app_.handle();
  // The flows run while the table is being filled, from top to bottom; the loop after it only
  // looks at the results.
  const Row rows[] = {
      {"connect", app_.run(connect::run(app, "a")),
       "Connection attempt already in progress, please wait"},
      {"disconnect", app_.run(disconnect::run(app)), "Disconnect/connect already in progress"},
      {"switch", app_.run(switch_server::run(app, "b")), "Switch already in progress"},
      {"reload", app_.run(reload_config::run(app)),
       "Reload refused: another connection operation is in progress"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.result);
    EXPECT_EQ(row.result.error().message, row.message);
  }
  EXPECT_TRUE(state_events().empty());
  EXPECT_TRUE(engine_.taken().empty());
}

TEST_F(FlowsTest, HundredConcurrentConnectsMakeExactlyOneConnection) {
  // Set before the first connect starts, so whichever one gets through is held in the engine start
  // and keeps the guard.
  engine_.start_gate = std::make_shared<base::runtime::OneShot<>>();
  std::mutex mutex;
  std::vector<Result<void>> results;
  std::atomic<int> refused{0};
  for (int i = 0; i < 100; ++i) {
    // The lambda takes what it needs as parameters and captures nothing: parameters are kept in
    // the coroutine frame, while captures would go with the temporary lambda. The references stay
    // valid because the test does not end before all 100 results are in.
    app_.runtime().spawn(
        [](base::AppHandle app, std::mutex& mutex, std::vector<Result<void>>& results,
           std::atomic<int>& refused) -> Task<void> {
          Task<Result<void>> connecting = connect::run(app, "a");
          Result<void> result = co_await std::move(connecting);
          // Counted before the result is stored, so 99 refusals do not yet mean 99 stored results.
          // That is why a second loop waits for the full 100.
          if (!result) ++refused;
          std::lock_guard lock(mutex);
          results.push_back(std::move(result));
        }(app_.handle(), mutex, results, refused),
        "test", "[connect]");
  }
  // The one connect that got the guard waits in the engine start until every
  // other one has been turned away.
  while (refused.load() < 99) std::this_thread::yield();
  engine_.start_gate->complete();
  for (;;) {
    // Taken anew in each round, so the tasks get a chance to store their results in between.
    std::lock_guard lock(mutex);
    if (results.size() == 100) break;
  }
  int succeeded = 0;
  for (const Result<void>& result : results) {
    if (result) {
      ++succeeded;
    } else {
      EXPECT_EQ(result.error().message, "Connection attempt already in progress, please wait");
    }
  }
  EXPECT_EQ(succeeded, 1);
  Strings calls = engine_.taken();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "start_engine tun=false"), 1);
}

TEST_F(FlowsTest, InstantSwitchAndRestartFallback) {
  connected();
  ASSERT_TRUE(app_.run(switch_server::run(app_.handle(), "b")));
  // An accepted switch leaves the engine running: no stop and no restart appear in the list.
  EXPECT_EQ(engine_.taken(), (Strings{"switch_proxy b", "network_reset post-selector-switch"}));
  EXPECT_EQ(wrapper_->manager.get_active_server()->id, "b");
  EXPECT_EQ(activity().back(), "Switched to server Server b (127.0.0.2:443)");

  // A refused switch is not an error to the caller: the flow falls back to a full restart, and the
  // call still succeeds.
  engine_.switch_error = "PUT /proxies returned 404 Not Found: {}";
  ASSERT_TRUE(app_.run(switch_server::run(app_.handle(), "a")));
  EXPECT_EQ(engine_.taken(), (Strings{"switch_proxy a", "restart_engine"}));
  EXPECT_EQ(wrapper_->manager.get_active_server()->id, "a");
  // One pair for the connect and one for each switch, the instant one included.
  EXPECT_EQ(state_events(), (Strings{"Connecting", "Connected", "Connecting", "Connected",
                                     "Connecting", "Connected"}));
}

TEST_F(FlowsTest, SwitchFallbackFailingBeforeTheRestartKeepsThePreviousServer) {
  connected();
  engine_.switch_error = "refused";
  // Makes the fallback fail before it reaches the restart. The engine is still running with server
  // a, so the connection must return to Connected with a active, not go to Error.
  app_.fail_data_dir("no data dir");
  Result<void> result = app_.run(switch_server::run(app_.handle(), "b"));
  app_.fail_data_dir("");
  ASSERT_FALSE(result);
  EXPECT_EQ(wrapper_->manager.get_state(), core::connection::CONNECTED);
  EXPECT_EQ(wrapper_->manager.get_active_server()->id, "a");
  EXPECT_EQ(state_events().back(), "Connected");
}

TEST_F(FlowsTest, FailedRestartsGiveTheSystemProxyBack) {
  struct Row {
    const char* name;
    bool reload;
    const char* message;
  };
  const Row rows[] = {
      {"switch", false, "Failed to restart sing-box: port busy"},
      {"reload", true, "Failed to fast-restart sing-box: port busy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Concerns the switch row alone, where it forces the fallback to a restart; a reload goes to
    // the fast restart directly.
    engine_.switch_error = "refused";
    engine_.restart_error = "";
    // Also shows, in the second row, that a new connect works from the Error state the first row
    // ended in.
    connected();
    engine_.restart_error = "port busy";
    Result<void> result = row.reload ? app_.run(reload_config::run(app_.handle()))
                                     : app_.run(switch_server::run(app_.handle(), "b"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, row.message);
    EXPECT_EQ(wrapper_->manager.get_state(), ConnectionState::error(row.message));
    EXPECT_EQ(state_events().back(), "Error");
    EXPECT_EQ(get(::proxy::windows::PROXY_SERVER), text("10.9.8.7:8080"));
    Strings calls = engine_.taken();
    EXPECT_EQ(calls.back(), "stop_engine");
  }
}

// A connection that ended in Error (a failed restart here; the poller's give-up
// goes the same way) is still a session: the disconnect after it records one,
// with no server name since the Error cleared the active server.
TEST_F(FlowsTest, SessionsEndedByAFailureAreRecordedAtTheDisconnect) {
  struct Row {
    const char* name;
    bool reload;
  };
  const Row rows[] = {{"switch", false}, {"reload", true}};
  // Sessions pile up over the rows, so the expected count is 1 after the first and 2 after the
  // second.
  std::size_t recorded = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine_.switch_error = "refused";
    engine_.restart_error = "";
    connected();
    // Given while still connected: the figures must survive the move to Error, since the session
    // is recorded only at the disconnect.
    wrapper_->manager.update_traffic(7, 70);
    engine_.restart_error = "port busy";
    ASSERT_FALSE(row.reload ? app_.run(reload_config::run(app_.handle()))
                            : app_.run(switch_server::run(app_.handle(), "b")));
    ASSERT_TRUE(disconnect());
    auto stats = stats_->get_stats();
    ASSERT_EQ(stats.sessions.size(), ++recorded);
    EXPECT_EQ(stats.sessions.back().server_name, "");
    EXPECT_EQ(stats.sessions.back().upload, 7u);
    EXPECT_EQ(stats.sessions.back().download, 70u);
  }
}

TEST_F(FlowsTest, ReloadNeedsAConnection) {
  Result<void> result = app_.run(reload_config::run(app_.handle()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Not connected");
  // The refusal comes before the engine's document is written, so no file may appear.
  EXPECT_FALSE(std::filesystem::exists(app_.data_dir() / "sing-box-config.json"));
  connected();
  ASSERT_TRUE(app_.run(reload_config::run(app_.handle())));
  // A reload uses the fast restart and, unlike a connect or an instant switch, the flow itself
  // makes no network reset.
  EXPECT_EQ(engine_.taken(), (Strings{"restart_engine_fast"}));
  EXPECT_EQ(activity().back(), "Hot-reloaded config via SIGHUP (routing_mode=global)");
}

TEST_F(FlowsTest, PoisonedProxyStateStillEndsDisconnected) {
  connected();
  // An exception that leaves the callback marks the state as poisoned, and later use of it is
  // answered with an error.
  EXPECT_THROW(
      (void)proxy_->with([](auto&) -> Result<void> { throw std::runtime_error("broken"); }),
      std::runtime_error);
  // The error is returned only after the teardown has run: the calls, the state and the restored
  // proxy checked below are those of a complete disconnect.
  Result<void> result = disconnect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Lock poisoned: poisoned lock: another task failed inside");
  EXPECT_EQ(engine_.taken(),
            (Strings{"stop_tunnel", "stop_engine", "network_reset post-disconnect"}));
  EXPECT_EQ(wrapper_->manager.get_state(), core::connection::DISCONNECTED);
  // The copy saved at connect put the user's proxy back.
  EXPECT_EQ(get(::proxy::windows::PROXY_SERVER), text("10.9.8.7:8080"));
}

TEST_F(FlowsTest, DisconnectWhileDisconnectedRunsEveryStep) {
  ASSERT_TRUE(disconnect());
  EXPECT_EQ(state_events(), (Strings{"Disconnecting", "Disconnected"}));
  // There was no connection, so the disconnect has no session to record although it goes through
  // its steps.
  EXPECT_TRUE(stats_->get_stats().sessions.empty());
  Strings entries = activity();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "Disconnecting");
}

// The traffic poller is the connection's watchdog: its give-up takes the
// connection down on the strand, like a flow, and a second application in the
// process keeps its own connection.
TEST_F(FlowsTest, ThePollersGiveUpTakesTheConnectionDownOnTheStrand) {
  // This is the object the application itself holds, so the changes reach the flows. They are made
  // before the connect, which starts the poller.
  std::shared_ptr<EngineOps> ops = *app_.handle().state<EngineOps>();
  ops->poller.period = std::chrono::milliseconds(1);
  ops->poller.failures_to_give_up = 2;
  // Nobody answers on the controller port: every sample fails.
  owner_->engine()->CLASH_API_PORT = testing_support::free_loopback_ports(1)[0];
  testing_support::TestApp other;
  std::shared_ptr<Connection> other_owner = Connection::manage(other.handle());
  ASSERT_NE(other_owner, owner_);
  // The poller may give up before the connect's reply is read here: the
  // connect's own calls are not cleared first, the last two are the give-up's.
  ASSERT_TRUE(connect("a"));
  ASSERT_TRUE(testing_support::eventually(
      [&] { return wrapper_->manager.get_state().kind() == ConnectionState::Kind::Error; }));
  EXPECT_EQ(wrapper_->manager.get_state(), ConnectionState::error("sing-box process died"));
  const Strings calls = engine_.taken();
  ASSERT_GE(calls.size(), 2u);
  // Only the tail is compared. The connect's own calls come before it in the same list, and the
  // give-up stops the tunnel first and then the engine.
  EXPECT_EQ(Strings(calls.end() - 2, calls.end()), (Strings{"stop_tunnel", "stop_engine"}));
  EXPECT_EQ(other_owner->state()->manager.get_state(), core::connection::DISCONNECTED);
  // Asking again for the same application returns its existing connection and does not make a new
  // one.
  EXPECT_EQ(Connection::manage(other.handle()), other_owner);
}

// The quit while a connect runs: it does not go beside the connect but waits
// for the strand; the connect gives up at its next step and gives back what
// it started, then the quit takes the connection down, and no connect comes
// after it.
TEST_F(FlowsTest, TheQuitWaitsForAConnectUnderWayAndThenTakesTheConnectionDown) {
  engine_.start_gate = std::make_shared<base::runtime::OneShot<>>();
  // Written by the connecting thread and read only after its join, so it needs no lock.
  std::optional<Result<void>> connected;
  std::thread connecting([&] { connected = connect("a"); });
  // The call is recorded just before the wait at the gate, so seeing it last in the list means the
  // connect has got as far as the engine start.
  ASSERT_TRUE(testing_support::eventually([&] {
    std::lock_guard lock(engine_.mutex);
    return !engine_.calls.empty() && engine_.calls.back() == "start_engine tun=false";
  }));
  lib::setup::CoreHooks hooks = lib::setup::default_hooks();
  std::thread quitting([&] { hooks.quit.disconnect(app_.handle()); });
  // The gate may open only once the quit has marked the connection as closing. Opened earlier, the
  // connect could run to its end and there would be nothing to cancel.
  ASSERT_TRUE(testing_support::eventually([&] { return owner_->closing(); }));
  engine_.start_gate->complete();
  quitting.join();
  connecting.join();
  ASSERT_TRUE(connected);
  ASSERT_FALSE(*connected);
  EXPECT_EQ(connected->error().message, "Connect cancelled: the application is quitting");
  EXPECT_EQ(wrapper_->manager.get_state(), core::connection::DISCONNECTED);
  EXPECT_EQ(state_events(), (Strings{"Connecting", "Error", "Disconnecting", "Disconnected"}));
  // The loopback proxy was never set.
  EXPECT_EQ(get(::proxy::windows::PROXY_SERVER), text("10.9.8.7:8080"));
  // The first pair of stops is the connect giving back what it started, the second is the quit's
  // own disconnect. No "post-sidecar-start" reset appears because the connect gives up right after
  // the engine start.
  EXPECT_EQ(engine_.taken(),
            (Strings{"clear_leftovers", "start_engine tun=false", "stop_tunnel", "stop_engine",
                     "stop_tunnel", "stop_engine", "network_reset post-disconnect"}));
  // The closing mark is not lifted when the quit has finished, so a later connect gets the same
  // refusal.
  Result<void> after = connect("a");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "Connect cancelled: the application is quitting");
}

// A child whose kill waits at a gate, as a slow end does.
class HeldKillChild final : public platform::ChildProcess {
 public:
  std::uint32_t pid() const override { return 4242; }
  std::unique_ptr<platform::ReadStream> take_stdout() override { return nullptr; }
  std::unique_ptr<platform::ReadStream> take_stderr() override { return nullptr; }
  // Gives no exit code, so the child counts as still running for whoever asks.
  Result<std::optional<int>> try_wait() override { return std::optional<int>(); }
  Result<int> wait() override { return 0; }
  Result<std::optional<int>> wait_timeout(std::chrono::milliseconds) override {
    return std::optional<int>(0);
  }
  // Sets entered before it blocks, so a test can tell that the kill has begun. The wait holds the
  // whole calling thread, not just a coroutine.
  Result<void> kill() override {
    entered = true;
    released.wait();
    return {};
  }

  std::atomic<bool> entered{false};
  std::promise<void> release;
  // Declared after release because it is made from it. Once the promise is set, each wait returns
  // at once, including one that begins later.
  std::shared_future<void> released = release.get_future().share();
};

// The engine stop's kill waits for the engine's end off the workers: the
// connection's strand runs another task meanwhile.
TEST_F(FlowsTest, TheEngineStopWaitsForTheKillWithoutHoldingTheStrand) {
  auto child = std::make_shared<HeldKillChild>();
  std::shared_ptr<sidecar_commands::SidecarState> engine = owner_->engine();
  // The record is filled in by hand, so the stop finds a running engine without a real process
  // having been started.
  ASSERT_TRUE(engine->with([&](core::sidecar::SidecarState& record) {
    record.status = {core::sidecar::SidecarStatus::Kind::Running, {}};
    record.process = child;
  }));
  std::optional<Result<void>> stopped;
  // Needs a thread of its own, as app_.run() does not return before the stop is done, and the stop
  // waits for the gate this test opens.
  std::thread stopping(
      [&] { stopped = app_.run(owner_->run(core::sidecar::SidecarManager::stop(engine))); });
  ASSERT_TRUE(testing_support::eventually([&] { return child->entered.load(); }));
  std::atomic<bool> ran{false};
  auto probe = [](std::atomic<bool>& flag) -> Task<void> {
    flag = true;
    co_return;
  };
  // Queued on the same strand as the stop: it can run now only if the pending kill does not occupy
  // that strand.
  owner_->spawn(probe(ran), "test", "[probe]");
  // Kept in a variable and checked after the join. An ASSERT here would return with the kill still
  // blocked and the thread unjoined, and destroying a joinable std::thread ends the process.
  const bool ran_meanwhile = testing_support::eventually([&] { return ran.load(); });
  child->release.set_value();
  stopping.join();
  EXPECT_TRUE(ran_meanwhile);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(core::sidecar::SidecarManager::status(*engine).kind,
            core::sidecar::SidecarStatus::Kind::Stopped);
}

}  // namespace
}  // namespace commands::connection_flow
