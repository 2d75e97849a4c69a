/*
 * Checks the diagnostics report by running the command inside a test application and reading back
 * the file it wrote. The fixture stores settings, runs the coroutine to completion and hands out
 * the file's raw text beside its parsed form. One run finds nothing listening and another goes
 * through a running engine and an echo server; between them they cover the texts a probe gives on
 * failure and on success. The remaining tests cover control characters, a write that fails, an
 * unresolvable data directory, truncation, and the wording of the snapshot taken from the managed
 * records. Settings must be stored before a run, because the run reads them.
 */
#include "commands/diagnostics.h"

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf8.h"
#include "commands/connection_flow/connection_flow.h"
#include "commands/connection_flow/owner.h"
#include "commands/sidecar_commands.h"
#include "config/app_config.h"
#include "core/activity/connection.h"
#include "testing/control_escapes.h"
#include "testing/engine_fixture.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/test_app.h"

namespace {

using commands::diagnostics::EngineSnapshot;
using testing_support::TestApp;

// Compared as a whole list, so a field added, dropped or moved in DiagnosticsReport::json_fields()
// must be changed here in the same position.
const std::vector<std::string> REPORT_KEYS = {
    "timestamp",          "platform",         "connection_state",
    "active_server",      "sidecar_status",   "port_checks",
    "clash_api_response", "socks_proxy_test", "http_proxy_test",
    "socks_real_test",    "http_real_test",   "singbox_config",
    "singbox_output",     "system_proxy",     "errors"};

// The keys of the report's top-level object in file order.
std::vector<std::string> top_level_keys(const std::string& text) {
  std::vector<std::string> keys;
  // Exactly two spaces before the quote select the top level. A nested key is indented further, so
  // its third character is a space and the match fails; this depends on the report being written
  // with two-space indentation.
  const std::regex key("^  \"([a-z_]+)\":");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line break still counts; `start` then becomes size + 1, which ends the
    // loop.
    if (end == std::string::npos) end = text.size();
    std::smatch match;
    const std::string line = text.substr(start, end - start);
    if (std::regex_search(line, match, key)) keys.push_back(match[1]);
    start = end + 1;
  }
  return keys;
}

// The id also gives the name, so "a" becomes "Name a", which the tests expect in the report. No
// transport is set; a test that needs one sets it on the returned value.
server::Server make_server(std::string id, std::string password) {
  server::Server server;
  server.id = id;
  server.name = "Name " + id;
  server.address = "127.0.0.1";
  server.port = 443;
  server.protocol = "trojan";
  server.password = std::move(password);
  server.tls = true;
  server.status = "available";
  server.added_at = "2026-01-01T00:00:00+00:00";
  return server;
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  // Both forms are kept because they answer different questions: the text shows the order of keys
  // and whether a secret occurs anywhere, the parsed value gives single fields.
  struct Written {
    std::string path;
    std::string text;
    base::json::Value report;
  };

  Written run(EngineSnapshot snapshot) {
    Result<std::string> path =
        app_.run(commands::diagnostics::run_diagnostics(app_.handle(), std::move(snapshot)));
    // An ASSERT macro returns without a value and cannot be used in a function that returns
    // Written. The failure is recorded here and an empty Written goes back to the caller.
    EXPECT_TRUE(path) << (path ? "" : path.error().message);
    if (!path) return {};
    const std::string text = testing_support::read_file(base::utf8::to_path(*path));
    return {*path, text, base::json::parse(text).value()};
  }

  // Starts from a default AppConfig, so a second call puts back the defaults of the other settings
  // as well. `echo_host` is where the two real requests through the proxies go. The function
  // returns void because ASSERT_TRUE requires it.
  void configure(std::uint16_t proxy_port, std::string echo_host) {
    config::app_config::AppConfig config;
    config.proxy_port = proxy_port;
    config.ip_echo_host = std::move(echo_host);
    ASSERT_TRUE(config::app_config::update_config(app_.handle(), config));
  }

  // A stopped engine's snapshot on free ports, the settings' proxy port the
  // first of them.
  EngineSnapshot nothing_listening() {
    const std::vector<std::uint16_t> ports = testing_support::free_loopback_ports(3);
    EngineSnapshot snapshot;
    snapshot.socks_port = ports[0];
    snapshot.http_port = ports[1];
    snapshot.clash_api_port = ports[2];
    // While disconnected the report takes its proxy ports from the settings, not from the
    // snapshot, so the free port has to be configured too.
    configure(ports[0], "echo.test");
    return snapshot;
  }

  TestApp app_;
};

TEST_F(DiagnosticsTest, DisconnectedWithNothingListening) {
  const EngineSnapshot snapshot = nothing_listening();
  const std::uint16_t ports[] = {snapshot.socks_port, snapshot.http_port, snapshot.clash_api_port};
  std::string log;
  // The lines end in CRLF while the expected ones below carry no "\r", so this also checks that
  // the carriage return is dropped.
  for (int i = 1; i <= 120; ++i) log += "line " + std::to_string(i) + "\r\n";
  testing_support::write_file(app_.data_dir() / "sing-box.log", log);

  const Written written = run(snapshot);
  EXPECT_EQ(top_level_keys(written.text), REPORT_KEYS);
  EXPECT_TRUE(std::regex_search(
      written.path, std::regex("diagnostics[/\\\\]diagnostics_[0-9]{8}_[0-9]{6}\\.json$")))
      << written.path;
  const base::json::Value& report = written.report;
  EXPECT_EQ(report["platform"], "windows x86_64");
  EXPECT_TRUE(report["timestamp"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(report["connection_state"], "Disconnected");
  EXPECT_TRUE(report["active_server"].is_null());
  EXPECT_EQ(report["sidecar_status"],
            base::json::parse(R"({"status":"Stopped","pid":null,"process_alive":false})").value());
  ASSERT_EQ(report["port_checks"].size(), 3u);
  const char* descriptions[] = {"SOCKS5 proxy", "HTTP proxy", "sing-box clash-api"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(report["port_checks"][i]["description"], descriptions[i]);
    EXPECT_EQ(report["port_checks"][i]["listening"], false);
    EXPECT_TRUE(report["port_checks"][i]["response_time_ms"].is_null());
  }
  EXPECT_EQ(report["port_checks"][0]["port"], ports[0]);
  // The port after the configured one, not snapshot.http_port: with P = ports[0] the report checks
  // P and P + 1. The controller's port still comes from the snapshot.
  EXPECT_EQ(report["port_checks"][1]["port"], ports[0] + 1);
  EXPECT_EQ(report["port_checks"][2]["port"], ports[2]);
  // Only the beginnings are compared, since what follows carries a port or the reason for the
  // failure.
  const std::pair<const char*, const char*> prefixes[] = {
      {"clash_api_response", "Connection failed: "},
      {"socks_proxy_test", "Cannot connect to SOCKS5 port "},
      {"http_proxy_test", "Cannot connect to HTTP proxy port "},
      {"socks_real_test", "SOCKS5 real test failed: "},
      {"http_real_test", "HTTP proxy real test failed: "},
  };
  for (const auto& [key, prefix] : prefixes) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(report[key].get<std::string>().starts_with(prefix)) << report[key];
  }
  EXPECT_TRUE(report["singbox_config"].is_null());
  ASSERT_EQ(report["singbox_output"].size(), 50u);
  // 120 lines were written and the last 50 are kept, so the first one is 120 - 50 + 1 = 71.
  EXPECT_EQ(report["singbox_output"][0], "line 71");
  EXPECT_EQ(report["singbox_output"][49], "line 120");
  EXPECT_EQ(report["system_proxy"], "No system proxy configured\n");
  // All the connection probes failed, yet the list stays empty: a probe's failure is the text of
  // its own field.
  EXPECT_TRUE(report["errors"].empty());
}

// Texts from outside (a server's name, an error, the engine's log lines) stay
// one line each in the report, written out as the diagnostic log writes them.
TEST_F(DiagnosticsTest, OutsideTextsAreWrittenOutOnOneLine) {
  const std::vector<testing_support::ControlEscape> rows = testing_support::control_escapes();
  ASSERT_FALSE(rows.empty());
  std::string names;
  std::string written_names;
  std::string log;
  std::vector<std::string> written_lines;
  for (const testing_support::ControlEscape& row : rows) {
    // The joined text includes the rows with a line break, which the log below has to leave out,
    // so those are checked through the name, the state and the transport.
    names += row.text + " | ";
    written_names += row.written + " | ";
    // The file's own line breaks end its lines.
    if (row.text.find('\n') != std::string::npos) continue;
    log += row.text + "\n";
    written_lines.push_back(row.written);
  }
  testing_support::write_file(app_.data_dir() / "sing-box.log", log);
  EngineSnapshot snapshot = nothing_listening();
  snapshot.connection_state = "Error: " + names;
  snapshot.active_server = commands::diagnostics::ActiveServerInfo{
      names, "127.0.0.1", 443, "trojan", true, "ws" + names, std::nullopt};

  const Written written = run(snapshot);
  const base::json::Value& report = written.report;
  EXPECT_EQ(report["connection_state"], "Error: " + written_names);
  EXPECT_EQ(report["active_server"]["name"], written_names);
  EXPECT_EQ(report["active_server"]["transport_type"], "ws" + written_names);
  // The whole list is compared, which works only while the rows written to the log number at most
  // 50, the length of the reported tail.
  EXPECT_EQ(report["singbox_output"].get<std::vector<std::string>>(), written_lines);
}

TEST_F(DiagnosticsTest, ConnectedUsesTheActivePortsAndMasksCredentials) {
  ASSERT_TRUE(server::add_server(app_.handle(), make_server("a", "hunter2-secret-pw")));
  server::Server over_ws = make_server("b", "other-secret-pw");
  over_ws.transport_type = "ws";
  // Both the path and its query carry a recognisable word, so a leak of either part alone is found
  // by the search below.
  over_ws.ws_path = "/priv-u7x9k2?user=alice";
  ASSERT_TRUE(server::add_server(app_.handle(), over_ws));
  testing_support::HttpServer echo;
  echo.route("/ip", testing_support::ScriptedResponse::text("203.0.113.7"));
  engine_fixture::RunningEngine engine(app_, "a");
  // The allocation moved the engine away from the configured port.
  configure(testing_support::free_loopback_ports(1)[0], "127.0.0.1:" + std::to_string(echo.port()));

  EngineSnapshot snapshot;
  snapshot.connection_state = "Connected";
  snapshot.active_server = commands::diagnostics::ActiveServerInfo{
      "Name a", "127.0.0.1", 443, "trojan", true, std::nullopt, std::nullopt};
  snapshot.sidecar_status = "Running";
  snapshot.pid = engine.process->pid();
  snapshot.socks_port = engine.socks_port;
  snapshot.http_port = engine.http_port;
  snapshot.clash_api_port = engine.api_port;
  snapshot.clash_api_secret = engine.record->CLASH_API_SECRET.get();
  const std::string pid = std::to_string(*snapshot.pid);
  app_.platform().tools->answer(
      [pid](const platform::ToolCommand& command) -> Result<platform::ToolOutput> {
        // The pid in the output is what marks the process as alive. Any other program gets an
        // error, and the count of runs below would show it.
        if (command.program != "tasklist") return Error{"unexpected tool"};
        return platform::ToolOutput{0, "sing-box.exe  " + pid + " Console  1  20,000 K\r\n", ""};
      });
  const Written written = run(snapshot);
  EXPECT_EQ(top_level_keys(written.text), REPORT_KEYS);
  const base::json::Value& report = written.report;
  EXPECT_EQ(report["connection_state"], "Connected");
  EXPECT_EQ(report["active_server"],
            base::json::parse(R"({"name":"Name a","address":"127.0.0.1","port":443,)"
                              R"("protocol":"trojan","tls":true,"transport_type":null,)"
                              R"("flow":null})")
                .value());
  EXPECT_EQ(report["sidecar_status"]["process_alive"], true);
  // tasklist runs through the tool runner, which starts every tool without a
  // window.
  const std::vector<platform::ToolCommand> runs = app_.platform().tools->runs();
  ASSERT_EQ(runs.size(), 1u);
  // The filter limits tasklist to this one process and /NH leaves out the header line.
  EXPECT_EQ(runs[0].arguments, (std::vector<std::string>{"/FI", "PID eq " + pid, "/NH"}));
  EXPECT_EQ(report["port_checks"][0]["port"], engine.socks_port);
  EXPECT_EQ(report["port_checks"][1]["port"], engine.http_port);
  EXPECT_EQ(report["port_checks"][2]["port"], engine.api_port);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(report["port_checks"][i]["listening"], true);
  EXPECT_TRUE(report["clash_api_response"].get<std::string>().starts_with("HTTP 200 OK — "))
      << report["clash_api_response"];
  // Method 0 is SOCKS5's "no authentication required".
  EXPECT_EQ(report["socks_proxy_test"], "SOCKS5 handshake OK (server chose auth method: 0)");
  EXPECT_TRUE(
      report["http_proxy_test"].get<std::string>().starts_with("HTTP proxy response: HTTP/1.1 200"))
      << report["http_proxy_test"];
  // The address is the echo server's scripted body, so its presence shows that the request went
  // through the inbound and the answer came back.
  EXPECT_EQ(report["socks_real_test"], "HTTP 200 OK via SOCKS5 — 203.0.113.7");
  EXPECT_EQ(report["http_real_test"], "HTTP 200 OK via HTTP proxy — 203.0.113.7");

  // The engine's document is in the report, masked: no password and no
  // controller secret appears anywhere in the file.
  ASSERT_TRUE(report["singbox_config"].is_string());
  const std::string secret = snapshot.clash_api_secret;
  // An empty string is found at position 0 of any text, so the search below only means something
  // for a non-empty secret.
  ASSERT_FALSE(secret.empty());
  for (const std::string& hidden :
       {std::string("hunter2-secret-pw"), std::string("other-secret-pw"), secret,
        std::string("priv-u7x9k2"), std::string("alice")}) {
    // Searches the raw file rather than one field, so a secret leaking through the log tail or a
    // probe's text is caught as well.
    EXPECT_EQ(written.text.find(hidden), std::string::npos) << hidden;
  }
  // The configuration is embedded as a string that itself holds JSON, hence the second parse.
  const base::json::Value document =
      base::json::parse(report["singbox_config"].get<std::string>()).value();
  EXPECT_EQ(document["experimental"]["clash_api"]["secret"], "***");
  // A transport path holds per-user tokens, its query too: its shape stays.
  ASSERT_EQ(document["outbounds"][2]["tag"], "b");
  // "/priv-u7x9k2?user=alice" keeps its slash and question mark, and the text after each becomes
  // "***".
  EXPECT_EQ(document["outbounds"][2]["transport"]["path"], "/***?***");
  EXPECT_EQ(report["singbox_output"],
            base::json::parse(R"(["No sing-box.log file found"])").value());
}

#ifndef _WIN32
// A full disk: the report is written as the stores are, so its write fails
// whole and leaves no empty or partial report, nor its temporary, behind.
TEST_F(DiagnosticsTest, AFullDiskLeavesNoPartOfTheReportBehind) {
  EngineSnapshot snapshot = nothing_listening();
  std::optional<Result<std::string>> path;
  {
    // The inner scope confines the limit to the run, so the checks below work without it. The
    // optional lets the result be declared outside that scope.
    testing_support::FileSizeLimit full(256);
    path = app_.run(commands::diagnostics::run_diagnostics(app_.handle(), std::move(snapshot)));
  }
  ASSERT_FALSE(*path);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(
      path->error().message.rfind("Failed to write diagnostics file: Failed to write tmp file ", 0),
      0u)
      << path->error().message;
  std::vector<std::string> left;
  // The iterator throws if the folder is absent, so the test also relies on the run having created
  // "diagnostics" before the write failed.
  for (const auto& entry : std::filesystem::directory_iterator(app_.data_dir() / "diagnostics")) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}
#endif

TEST(DiagnosticsTextTest, TruncatesAtACharacterBoundary) {
  EXPECT_EQ(commands::diagnostics::truncate_str(std::string(500, 'x'), 500), std::string(500, 'x'));
  // The limit counts only the kept bytes: 600 become 500 plus the 15 of the suffix, 515 in all.
  EXPECT_EQ(commands::diagnostics::truncate_str(std::string(600, 'x'), 500),
            std::string(500, 'x') + "... (truncated)");
  // "é" is two bytes; a cut after its first byte backs off before it.
  EXPECT_EQ(commands::diagnostics::truncate_str("abé", 3), "ab... (truncated)");
}

TEST(DiagnosticsFailureTest, NoDataDirectoryFailsTheCommand) {
  TestApp app;
  // Without a data directory there is nowhere to put the report, so the error is returned by the
  // command instead of being recorded in the report.
  app.fail_data_dir("denied");
  Result<std::string> path =
      app.run(commands::diagnostics::run_diagnostics(app.handle(), EngineSnapshot{}));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, "Cannot resolve app data dir: denied");
}

}  // namespace

namespace {

TEST(EngineSnapshotTest, ReadsTheManagedRecordsInTheReportsWords) {
  TestApp app;
  // Nothing is managed yet, so this reads the initial values; it has to come before manage()
  // below.
  EXPECT_EQ(commands::diagnostics::engine_snapshot(app.handle()).connection_state, "Disconnected");
  auto owner = commands::connection_flow::Connection::manage(app.handle());
  auto wrapper = owner->state();
  auto engine = owner->engine();
  server::Server active = make_server("a", "pw");
  active.transport_type = "ws";
  wrapper->manager.set_active_server(active);
  wrapper->manager.set_state(core::connection::ConnectionState::error("engine \"died\""));
  engine->with([](core::sidecar::SidecarState& record) {
    record.status = core::sidecar::SidecarStatus::error("bad \"config\"");
    record.pid = 4242;
  });
  // The three ports differ from the snapshot's defaults of 1080, 1081 and 9090, so a port that was
  // not read from the record would show.
  engine->set_active_ports(20000, 20001, 9191);
  engine->CLASH_API_SECRET.set("k3y");
  const EngineSnapshot snapshot = commands::diagnostics::engine_snapshot(app.handle());
  EXPECT_EQ(snapshot.connection_state, "Error: engine \"died\"");
  ASSERT_TRUE(snapshot.active_server);
  EXPECT_EQ(snapshot.active_server->name, "Name a");
  EXPECT_EQ(snapshot.active_server->transport_type, "ws");
  // The two errors are worded differently: the connection's text is appended as it is, while the
  // engine's is put in quotes with its inner quotes escaped, giving Error("bad \"config\"").
  EXPECT_EQ(snapshot.sidecar_status, "Error(\"bad \\\"config\\\"\")");
  EXPECT_EQ(snapshot.pid, 4242u);
  EXPECT_EQ(snapshot.socks_port, 20000);
  EXPECT_EQ(snapshot.http_port, 20001);
  EXPECT_EQ(snapshot.clash_api_port, 9191);
  EXPECT_EQ(snapshot.clash_api_secret, "k3y");
}

}  // namespace
