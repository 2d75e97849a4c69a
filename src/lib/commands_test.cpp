/*
 * Drives the command table the way the page does, with a name and a JSON payload in and a reply
 * text out, and compares the replies with exact texts. CommandsTest adds helpers to the shared
 * fixture, CommandTableTest redirects the engine's controller port to a local server, and
 * CommandMachineryTest runs a small table of its own on a clock that the test moves by hand. Many
 * cases are rows of name, command, arguments and expected reply, checked by expect_replies. Log
 * and stats managers are not registered by default, so tests that need them call
 * manage_log_and_stats first.
 */
#include "lib/commands.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf8.h"
#include "commands/sidecar_commands.h"
#include "config/app_config.h"
#include "core/activity/logs.h"
#include "core/activity/stats.h"
#include "core/engine/sidecar.h"
#include "core/tunnel/tun2proxy_runner.h"
#include "lib/command_names.h"
#include "lib/setup.h"
#include "server/server.h"
#include "subscription/subscription.h"
#include "testing/command_fixture.h"
#include "testing/engine_timings.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/manual_clock.h"
#include "testing/reserved_ports.h"

namespace lib {
namespace {

namespace fs = std::filesystem;

class CommandsTest : public CommandFixture {
 protected:
  // The timings pass through to the fixture, so that a derived test can shorten the engine's
  // waits; the empty braces before them leave the other fixture options at their defaults.
  explicit CommandsTest(core::sidecar::EngineTimings engine_timings = {})
      : CommandFixture({}, engine_timings) {}

  // Calls through the table, with `prefix` taken off the front of an error.
  std::function<Result<std::string>(std::string_view, std::string_view)> calls_without(
      std::string prefix) {
    // The returned function holds `this`, so it must not outlive the fixture. The prefix is moved
    // into it and needs no such care.
    return [this, prefix = std::move(prefix)](std::string_view command,
                                              std::string_view args) -> Result<std::string> {
      Result<std::string> reply = call(command, args);
      // An error that does not begin with the prefix is passed on whole. A wrong prefix therefore
      // shows up as a mismatch in the table instead of being hidden.
      if (!reply && reply.error().message.starts_with(prefix)) {
        return Error{reply.error().message.substr(prefix.size())};
      }
      return reply;
    };
  }

  // Breaks the engine record, so that an engine command whose arguments were
  // accepted ends at once with the record's text.
  void break_engine_record() {
    auto engine = test_app_.handle().state<::commands::sidecar_commands::SidecarState>();
    ASSERT_TRUE(engine);
    // An exception that leaves the callback marks the record as broken for later users, and `with`
    // lets it through to here. Arguments are decoded before the record is used, so a test can tell
    // an accepted argument (the record's text) from a refused one (an argument error) without
    // starting an engine.
    EXPECT_THROW((void)(*engine)->with([](auto&) { throw std::runtime_error("broken"); }),
                 std::runtime_error);
  }

  // MissingManagedStateIsNamed relies on this not being done by the fixture. A test that calls the
  // log or stats commands and expects a normal answer has to call it first.
  void manage_log_and_stats() {
    test_app_.handle().states().manage(std::make_shared<core::logs::LogManager>(app_.handle()));
    test_app_.handle().states().manage(std::make_shared<core::stats::StatsManager>(app_.handle()));
  }
};

// Compared as a whole with the reply, so it has to change together with the text the engine record
// reports.
constexpr const char* ENGINE_RECORD_BROKEN = "poisoned lock: another task failed inside";

// The members are plain pointers, so a text built at run time, such as held.c_str(), must come
// from a string that outlives the rows.
struct ReplyRow {
  const char* name;
  const char* command;
  const char* args;
  // The reply text on success, or the error's text.
  const char* reply;
  bool ok;
};

// Takes the calling function as a parameter, so that a table can use the plain fixture call or one
// that strips a common prefix.
void expect_replies(
    const std::vector<ReplyRow>& rows,
    const std::function<Result<std::string>(std::string_view, std::string_view)>& call) {
  for (const ReplyRow& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::string> reply = call(row.command, row.args);
    if (row.ok) {
      // A row that succeeds where it should fail, or the reverse, leaves this helper and skips the
      // remaining rows. A mere difference in the text is recorded and the loop goes on.
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(*reply, row.reply);
    } else {
      ASSERT_FALSE(reply) << *reply;
      EXPECT_EQ(reply.error().message, row.reply);
    }
  }
}

// The whole table, the engine commands among them: with nothing configured
// they start the stand-in on no document, and the health check asks the
// controller port of the engine record for a while. That port is one of this
// process's reservations, where a server of the test stands in for the
// controller and answers nothing it asks, at the tests' pace: the program's
// 9090 is where any other program on the machine may listen.
class CommandTableTest : public CommandsTest {
 protected:
  CommandTableTest()
      : CommandsTest(testing_support::quick_engine_timings(std::chrono::milliseconds(2), 3)),
        ports_(testing_support::free_loopback_ports(2)),
        controller_("127.0.0.1", ports_[1]) {
    // Runs before the test body, so the first engine command already finds the redirected ports.
    // The constructor uses EXPECT and a plain `if`, because ASSERT would return a value-less
    // statement from a constructor, which does not compile.
    auto engine = test_app_.handle().state<::commands::sidecar_commands::SidecarState>();
    EXPECT_TRUE(engine);
    if (engine) (*engine)->set_active_ports(ports_[0], ports_[0] + 1, ports_[1]);
  }

  // Must be declared before controller_: members are built in declaration order, and the server is
  // opened on ports_[1].
  std::vector<std::uint16_t> ports_;
  testing_support::HttpServer controller_;
};

// The set drops duplicates, so 57 distinct names together with 57 rows prove that no name occurs
// twice. With 22 tasks, the other 35 rows are spot commands.
TEST_F(CommandTableTest, TheTableHoldsTheFiftySevenNamesWithTheirKinds) {
  std::set<std::string_view> names;
  int tasks = 0;
  for (const CommandRow& row : wired_commands()) {
    names.insert(row.name);
    // The comparison yields true or false, which adds 1 or 0 to the count.
    tasks += row.kind == CommandKind::Task;
  }
  EXPECT_EQ(names.size(), 57u);
  EXPECT_EQ(wired_commands().size(), 57u);
  EXPECT_EQ(tasks, 22);

  // Every name is found and answered exactly once, whatever the payload lacks.
  manage_log_and_stats();
  // The set hands out the names in sorted order, not in table order, so the commands must cope
  // with running in that sequence. The replies are dropped, because many of these calls lack their
  // arguments and are expected to fail.
  for (std::string_view name : names) {
    SCOPED_TRACE(name);
    (void)call(name);
  }
  // Guards the redirection itself: without a recorded request, the loop could have passed while
  // the health check asked some other port.
  EXPECT_FALSE(controller_.requests().empty()) << "no health check asked port " << ports_[1];
}

TEST_F(CommandsTest, NamesMatchWholeAndByteForByte) {
  // Covers case, surrounding blanks, a missing or extra letter, other spellings and the empty
  // name. The explicit length 11 keeps the zero byte after the ten letters of get_config; built
  // from the literal alone, the string would end before it and match a real command.
  const std::string near_misses[] = {
      "Connect",
      "CONNECT",
      "connect ",
      " connect",
      "connec",
      "connectx",
      "connect\n",
      "",
      "get-config",
      "getConfig",
      std::string("get_config\0", 11),
      "list_servers_",
  };
  for (const std::string& name : near_misses) {
    SCOPED_TRACE("[" + name + "]");
    bool replied = false;
    // Both halves matter: false tells the caller that nobody will answer, so the callback must
    // stay unused as well.
    EXPECT_FALSE(
        dispatch_command(app_, name, payload("{}"), [&](Result<std::string>) { replied = true; }));
    EXPECT_FALSE(replied);
  }
  bool replied = false;
  // The counterpart with a real name shows that the refusals above come from the names and not
  // from the payload or the application.
  EXPECT_TRUE(dispatch_command(app_, command_names::GET_CONFIG, payload("{}"),
                               [&](Result<std::string>) { replied = true; }));
  // A spot command has answered before dispatch returns.
  EXPECT_TRUE(replied);
}

TEST_F(CommandsTest, ServerCommandsReadTheirKeysAndAnswerTheStore) {
  // The reply to a manual add is the stored record. Its id is made by the program, so the test
  // reads it from the reply and builds the next payloads with it.
  Result<std::string> added =
      call(command_names::ADD_SERVER_MANUAL, R"({"vlessLink":"trojan://pw@t.test:443#T"})");
  ASSERT_TRUE(added) << added.error().message;
  const std::string id = base::json::parse(*added).value().at("id").get<std::string>();
  EXPECT_EQ(call(command_names::TOGGLE_FAVORITE, "{\"id\":\"" + id + "\"}").value(), "null");
  EXPECT_EQ(call(command_names::REORDER_FAVORITES, "{\"ids\":[\"" + id + "\"]}").value(), "null");
  Result<std::string> listed = call(command_names::LIST_SERVERS, "{}");
  ASSERT_TRUE(listed);
  // One toggle has to turn the flag on, which also shows that a server added by hand does not
  // start as a favourite.
  EXPECT_TRUE(base::json::parse(*listed).value().at(0).at("favorite").get<bool>());
  // An unknown id ends at the lookup, so neither this call nor the next one needs a reachable
  // server or a running proxy.
  EXPECT_EQ(call(command_names::PING_SERVER, R"({"id":"ghost"})").error().message,
            "Server ghost not found");
  EXPECT_EQ(
      call(command_names::URL_TEST_SERVER, R"({"id":"ghost","proxyPort":1080})").error().message,
      "Server ghost not found");
  ASSERT_TRUE(call(command_names::DELETE_SERVER, "{\"id\":\"" + id + "\"}"));
  // The only server has just been deleted, so the test of all servers has nothing to probe and
  // answers an empty list instead of an error.
  EXPECT_EQ(call(command_names::TEST_ALL_SERVERS, "{}").value(), "[]");
}

TEST_F(CommandsTest, PortArgumentsAcceptOnlyIntegersUpTo65535) {
  asio::io_context io;
  // Binding to port 0 lets the system pick a free port. The acceptor then holds it until the end
  // of the test, so the check for that port must report false.
  asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::loopback(), 0});
  const std::string held = "{\"port\":" + std::to_string(holder.local_endpoint().port()) + "}";
  const std::string prefix = "invalid argument `port` of command `check_port_available`: ";
  // The first two rows show the command's real answers, the others are refused while the argument
  // is read. 80.0 is refused although it is a whole number, because it is written as a float.
  // "Port" does not count as "port", and a payload that is an array is treated like an object
  // without the key.
  expect_replies(
      {
          {"system's choice", "check_port_available", R"({"port":0})", "true", true},
          {"held by a socket", "check_port_available", held.c_str(), "false", true},
          {"too large", "check_port_available", R"({"port":70000})",
           "invalid value: integer `70000`, expected u16", false},
          {"one too large", "check_port_available", R"({"port":65536})",
           "invalid value: integer `65536`, expected u16", false},
          {"negative", "check_port_available", R"({"port":-1})",
           "invalid value: integer `-1`, expected u16", false},
          {"fraction", "check_port_available", R"({"port":1.5})",
           "invalid type: floating point `1.5`, expected u16", false},
          {"whole float", "check_port_available", R"({"port":80.0})",
           "invalid type: floating point `80.0`, expected u16", false},
          {"text", "check_port_available", R"({"port":"80"})",
           "invalid type: string \"80\", expected u16", false},
          {"null", "check_port_available", R"({"port":null})", "invalid type: null, expected u16",
           false},
          {"boolean", "check_port_available", R"({"port":true})",
           "invalid type: boolean `true`, expected u16", false},
          {"absent", "check_port_available", R"({"Port":80})",
           "command check_port_available is missing the required key port", false},
          {"payload not an object", "check_port_available", R"([80])",
           "command check_port_available is missing the required key port", false},
      },
      calls_without(prefix));
}

TEST_F(CommandsTest, ArgumentErrorsNameTheKeyTheCommandAndTheReason) {
  manage_log_and_stats();
  // From here on an engine command can go no further than its record, so the start_sidecar rows
  // below are decided by their arguments alone.
  break_engine_record();
  // Whole messages are compared here, prefix included, because naming the right key and command is
  // the point. In the row {"url":1} both arguments are bad, since `name` is absent too, and the
  // reply must speak of `url`, the first one in the table row.
  expect_replies(
      {
          {"text missing", "connect", "{}",
           "invalid argument `serverId` of command `connect`: command connect is missing the "
           "required key serverId",
           false},
          {"text as number", "delete_server", R"({"id":5})",
           "invalid argument `id` of command `delete_server`: invalid type: integer `5`, "
           "expected a string",
           false},
          {"text as null", "delete_server", R"({"id":null})",
           "invalid argument `id` of command `delete_server`: invalid type: null, expected a "
           "string",
           false},
          {"text as list", "delete_server", R"({"id":["s1"]})",
           "invalid argument `id` of command `delete_server`: invalid type: sequence, expected a "
           "string",
           false},
          {"text naming no server: the store's own text", "delete_server", R"({"id":"s9"})",
           "Server s9 not found", false},
          // Both accepted: the engine record comes next, which this test
          // has broken.
          {"optional text and flag absent", "start_sidecar", "{}", ENGINE_RECORD_BROKEN, false},
          {"optional text and flag null", "start_sidecar", R"({"configPath":null,"tunMode":null})",
           ENGINE_RECORD_BROKEN, false},
          {"flag as text", "start_sidecar", R"({"tunMode":"true"})",
           "invalid argument `tunMode` of command `start_sidecar`: invalid type: string "
           "\"true\", expected a boolean",
           false},
          {"flag as number", "start_sidecar", R"({"tunMode":1})",
           "invalid argument `tunMode` of command `start_sidecar`: invalid type: integer `1`, "
           "expected a boolean",
           false},
          {"optional text as number", "start_sidecar", R"({"configPath":7})",
           "invalid argument `configPath` of command `start_sidecar`: invalid type: integer `7`, "
           "expected a string",
           false},
          {"list of texts", "reorder_routing_rules", R"({"ids":[]})", "null", true},
          {"list holding a number", "reorder_routing_rules", R"({"ids":["a",1]})",
           "invalid argument `ids` of command `reorder_routing_rules`: invalid type: integer "
           "`1`, expected a string",
           false},
          {"list as text", "reorder_routing_rules", R"({"ids":"a"})",
           "invalid argument `ids` of command `reorder_routing_rules`: invalid type: string "
           "\"a\", expected a sequence",
           false},
          {"list naming no rule", "reorder_routing_rules", R"({"ids":["r9"]})",
           "Rule 'r9' not found during reorder", false},
          {"record missing a field", "update_config",
           R"({"config":{"proxy_port":1080,"theme":"dark","language":"en","autostart":false}})",
           "invalid argument `config` of command `update_config`: missing field "
           "`minimize_to_tray`",
           false},
          {"record of the wrong kind", "update_config", R"({"config":"{}"})",
           "invalid argument `config` of command `update_config`: invalid type: string \"{}\", "
           "expected struct AppConfig",
           false},
          {"record field out of range", "update_config",
           R"({"config":{"proxy_port":65536,"theme":"dark","language":"en","autostart":false,)"
           R"("minimize_to_tray":true}})",
           "invalid argument `config` of command `update_config`: invalid value: integer "
           "`65536`, expected u16",
           false},
          {"first failing argument wins", "add_subscription_with_fetch", R"({"url":1})",
           "invalid argument `url` of command `add_subscription_with_fetch`: invalid type: "
           "integer `1`, expected a string",
           false},
          {"second argument missing", "add_subscription_with_fetch", R"({"url":"https://a"})",
           "invalid argument `name` of command `add_subscription_with_fetch`: command "
           "add_subscription_with_fetch is missing the required key name",
           false},
          {"injected keys in the payload are ignored", "get_logs",
           R"({"state":null,"logState":5,"appHandle":"x"})", "[]", true},
          {"unread keys are ignored", "list_servers", R"({"id":5})", "[]", true},
      },
      [&](std::string_view command, std::string_view args) { return call(command, args); });
  // The refused calls changed nothing and told nobody.
  EXPECT_TRUE(test_app_.events().empty());
  // The settings file is created by a write, so its absence shows that none of the refused
  // update_config calls got as far as storing something.
  EXPECT_FALSE(fs::exists(test_app_.data_dir() / "config.json"));
}

TEST_F(CommandsTest, RawBytesFailEveryCommandThatReadsAnArgument) {
  manage_log_and_stats();
  // The length 2 is given because the first byte is zero; without it the string would be empty.
  const host::bridge::Payload bytes = host::bridge::Payload::raw(std::string("\x00\xff", 2));
  auto delete_reply = call(command_names::DELETE_SERVER, bytes);
  ASSERT_FALSE(delete_reply);
  EXPECT_EQ(delete_reply.error().message,
            "invalid argument `id` of command `delete_server`: command delete_server expected a "
            "value for the key id, but the call carried a bytes payload");
  // Optional arguments too: the payload carries no value at all.
  auto start_reply = call(command_names::START_SIDECAR, bytes);
  // A missing optional key in a JSON object is fine, but a bytes payload has no keys to be
  // missing. The first argument of the row, configPath, is therefore the one reported.
  ASSERT_FALSE(start_reply);
  EXPECT_TRUE(start_reply.error().message.starts_with(
      "invalid argument `configPath` of command `start_sidecar`: "))
      << start_reply.error().message;

  // Commands that read no argument run normally.
  EXPECT_TRUE(call(command_names::GET_CONFIG, bytes));
  // value_or("?") turns a failure into a text that cannot match, so the test reports a difference
  // instead of reading a value that is not there.
  EXPECT_EQ(call(command_names::LIST_SERVERS, bytes).value_or("?"), "[]");
  // The manifest's default host does not resolve on the test network.
  EXPECT_TRUE(call(command_names::CHECK_FOR_UPDATES, bytes)
                  .error()
                  .message.starts_with("Failed to fetch https://tessal.app/version.json: "));
}

TEST_F(CommandsTest, MissingManagedStateIsNamed) {
  // No log manager has been registered in this test, so the lookup fails before the body. Only the
  // two ends of the message and the type's name inside it are checked, not the exact spelling of
  // the full type.
  auto reply = call(command_names::GET_LOGS);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().message.starts_with("state ")) << reply.error().message;
  EXPECT_NE(reply.error().message.find("LogManager"), std::string::npos);
  EXPECT_TRUE(reply.error().message.ends_with(" not managed"));
}

// The application's own handle has no state but those registered: the
// tunnel helper's runner is one of them, so a TUN connect finds it.
TEST(ManageCommandStatesTest, RegistersTheTunnelHelpersRunner) {
  // This handle has no usable data directory and swallows its events, so registration must manage
  // without either.
  const base::AppHandle handle(
      []() -> Result<std::filesystem::path> { return Error{"no dir"}; },
      [](std::string_view, const base::json::Value&) -> Result<void> { return {}; });
  // Shows that the runner is absent beforehand; otherwise the check after manage_command_states
  // would prove nothing about that call.
  ASSERT_FALSE(core::tun2proxy_runner::runner_of(handle));
  manage_command_states(handle);
  auto runner = core::tun2proxy_runner::runner_of(handle);
  ASSERT_TRUE(runner) << runner.error().message;
  // A registered runner has not started a child yet, so it must report that none is alive.
  EXPECT_FALSE(core::tun2proxy_runner::is_alive(**runner));
}

TEST_F(CommandsTest, StoreCommandsReplyWithRecordsInDeclaredOrder) {
  manage_log_and_stats();
  // The record carries a key the server type need not know, "extra", to show that such a key does
  // not make the add fail.
  const std::string server =
      R"({"id":"s1","name":"One","address":"127.0.0.1","port":443,"protocol":"trojan",)"
      R"("status":"available","added_at":"2026-01-01T00:00:00Z","password":"pw","extra":1})";
  ASSERT_EQ(call(command_names::ADD_SERVER, R"({"server":)" + server + "}").value_or("?"), "null");
  auto listed = call(command_names::LIST_SERVERS);
  ASSERT_TRUE(listed);
  // Compares the beginning of the text and not a parsed object, since parsing would hide the order
  // of the keys.
  EXPECT_TRUE(listed->starts_with(R"([{"id":"s1","name":"One","address":"127.0.0.1","port":443,)"))
      << *listed;
  // The same id a second time is an error and does not replace the stored server.
  EXPECT_EQ(call(command_names::ADD_SERVER, R"({"server":)" + server + "}").error().message,
            "Server with id s1 already exists");
  EXPECT_EQ(call(command_names::DELETE_SERVER, R"({"id":"s1"})").value_or("?"), "null");

  auto config = call(command_names::GET_CONFIG);
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->starts_with(R"({"proxy_port":1080,"theme":"system",)")) << *config;

  EXPECT_EQ(call(command_names::ADD_ROUTING_RULE,
                 R"({"rule":{"id":"r1","name":"","enabled":true,"action":"direct",)"
                 R"("conditions":[{"type":"domain_suffix","value":"lan"}]}})")
                .value_or("?"),
            "null");
  EXPECT_EQ(call(command_names::LIST_ROUTING_RULES).value_or("?"),
            R"([{"id":"r1","name":"","enabled":true,"action":"direct",)"
            R"("conditions":[{"type":"domain_suffix","value":"lan"}]}])");
  EXPECT_EQ(call(command_names::APPLY_PRESET_RULESET, R"({"presetId":"nope"})").error().message,
            "Preset 'nope' not found");

  // The export is a JSON string, so an empty log comes back as two quotation marks and not as an
  // empty reply.
  EXPECT_EQ(call(command_names::EXPORT_LOGS).value_or("?"), "\"\"");
  EXPECT_EQ(call(command_names::GET_CUMULATIVE_STATS).value_or("?"),
            R"({"total_upload":0,"total_download":0,"sessions":[]})");
  EXPECT_TRUE(call(command_names::VERIFY_SIDECAR_INTEGRITY)
                  .value_or("?")
                  .starts_with("\"sing-box binary verified: "));
}

// A store file that is not UTF-8 text (saved by an editor in a legacy code
// page, say) reads as the default, and the store's next write keeps its bytes
// aside instead of failing or replacing them.
TEST_F(CommandsTest, StoresReadANonUtf8FileAsTheDefaultAndKeepItAsideAtTheNextWrite) {
  // Pairs the command that reads a store with one that writes it. `empty` is the reply for a store
  // without entries, or null where the default is not an empty list, as with the settings.
  struct Row {
    const char* file;
    std::string_view list;
    const char* empty;
    std::string_view write;
    const char* args;
  };
  const Row rows[] = {
      {"servers.json", command_names::LIST_SERVERS, "[]", command_names::ADD_SERVER_MANUAL,
       R"({"vlessLink":"trojan://pw@t.test:443#T"})"},
      {"subscriptions.json", command_names::LIST_SUBSCRIPTIONS, "[]",
       command_names::ADD_SUBSCRIPTION,
       R"({"subscription":{"id":"a","name":"A","url":"https://feed.test/a","format":"auto",)"
       R"("last_updated":"","auto_update_interval":6,"group_tag":""}})"},
      {"routing.json", command_names::LIST_ROUTING_RULES, "[]", command_names::ADD_ROUTING_RULE,
       R"({"rule":{"id":"r1","name":"","enabled":true,"action":"direct",)"
       R"("conditions":[{"type":"domain_suffix","value":"lan"}]}})"},
      {"config.json", command_names::GET_CONFIG, nullptr, command_names::UPDATE_CONFIG,
       R"({"config":{"proxy_port":2080,"theme":"dark","language":"en","autostart":false,)"
       R"("minimize_to_tray":true}})"},
  };
  const fs::path dir = test_app_.data_dir();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    // The byte E9 would have to be followed by continuation bytes, and FE does not occur in UTF-8
    // at all, so the file is not valid text although its JSON punctuation is in place.
    const std::string bytes = std::string("{\"caf\xe9\": [\"\xfe\"]}");
    testing_support::write_settled_file(dir / base::utf8::to_path(row.file), bytes);
    Result<std::string> listed = call(row.list);
    ASSERT_TRUE(listed) << listed.error().message;
    if (row.empty) {
      EXPECT_EQ(*listed, row.empty);
    }
    Result<std::string> written = call(row.write, row.args);
    ASSERT_TRUE(written) << written.error().message;
    // The list must hold exactly one entry with the original bytes, so a missing copy, a second
    // copy or a converted one would fail here.
    EXPECT_EQ(testing_support::kept_aside(dir, row.file), std::vector<std::string>{bytes});
    Result<std::string> again = call(row.list);
    ASSERT_TRUE(again) << again.error().message;
    // The settings have no empty text to compare with; their new content is checked after the loop
    // instead.
    if (row.empty) {
      EXPECT_NE(*again, row.empty);
    }
  }
  // The written port 2080 differs from the default 1080, so this value can only come from the
  // update in the last row.
  EXPECT_EQ(config::app_config::get_config(test_app_.handle())->proxy_port, 2080);
}

TEST_F(CommandsTest, FetchCommandsRunTheirOperationAsATask) {
  // The download guard refuses the address before any connection.
  auto reply = call(command_names::ADD_SUBSCRIPTION_WITH_FETCH,
                    R"({"url":"http://127.0.0.1:9/list","name":"Local"})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "URL points to a private/internal IP address");
  // The refused download does not undo the add: the subscription is in the store, still with the
  // format "auto" it has before any content has been read.
  auto stored = subscription::list_subscriptions(test_app_.handle());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].format, "auto");
  EXPECT_EQ(call(command_names::FETCH_SUBSCRIPTION, R"({"id":"nope"})").error().message,
            "Subscription nope not found");

  // A feed on the loopback network: the coroutine operations are awaited.
  testing_support::HttpServer feed;
  // Two links separated by line breaks, without any encoding around them, which is what the format
  // "url-list" below stands for.
  feed.route("/feed",
             testing_support::ScriptedResponse::text(
                 "trojan://a@one.example.com:443#One\ntrojan://b@two.example.com:443#Two\n"));
  base::json::Value args = {{"url", feed.url("/feed", "feed.test")}, {"name", "Feed"}};
  auto added = call(command_names::ADD_SUBSCRIPTION_WITH_FETCH, base::json::to_compact(args));
  ASSERT_TRUE(added) << added.error().message;
  auto record = base::json::parse(*added);
  ASSERT_TRUE(record && record->is_object());
  EXPECT_EQ((*record)["format"], "url-list");
  // The second command gets the id the first one returned and downloads the feed again, so the two
  // commands are tested as a chain.
  base::json::Value refresh = {{"id", (*record)["id"]}};
  auto servers = call(command_names::FETCH_SUBSCRIPTION, base::json::to_compact(refresh));
  ASSERT_TRUE(servers) << servers.error().message;
  auto list = base::json::parse(*servers);
  ASSERT_TRUE(list && list->is_array());
  ASSERT_EQ(list->size(), 2u);
  // Index 1 is the second line of the feed, so the servers come back in the order of the feed.
  EXPECT_EQ((*list)[1]["name"], "Two");
}

TEST_F(CommandsTest, ActivePortsAreTheLastStored) {
  // The pointer lets the test change the very record the command reads. The first expectation
  // shows the ports it holds before anything has been stored: 1080, 1081 and 9090.
  auto engine = *test_app_.handle().state<::commands::sidecar_commands::SidecarState>();
  EXPECT_EQ(call(command_names::GET_ACTIVE_PORTS).value_or("?"),
            R"({"socks":1080,"http":1081,"clash_api":9090})");
  // Another application in the same process keeps its own engine record.
  testing_support::TestApp other;
  manage_command_states(other.handle());
  auto others = *other.handle().state<::commands::sidecar_commands::SidecarState>();
  // Two different records are the precondition for the checks below; with a shared one, the new
  // ports would appear in both applications.
  ASSERT_NE(others, engine);
  engine->set_active_ports(20000, 20001, 9191);
  EXPECT_EQ(call(command_names::GET_ACTIVE_PORTS).value_or("?"),
            R"({"socks":20000,"http":20001,"clash_api":9191})");
  EXPECT_EQ(others->active_socks_port(), 1080);
  EXPECT_EQ(others->active_http_port(), 1081);
  EXPECT_EQ(others->clash_api_port(), 9090);
}

TEST_F(CommandsTest, InformationCommands) {
  // A failed call becomes the JSON text null, which parses but is no object, so the next line
  // fails with a clear message.
  auto memory = base::json::parse(call(command_names::GET_MEMORY_STATS).value_or("null"));
  ASSERT_TRUE(memory && memory->is_object());
  EXPECT_GT((*memory)["rss_kb"].get<std::uint64_t>(), 0u);
  EXPECT_GT((*memory)["vm_kb"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE((*memory)["rss_human"].is_string());

  auto build = call(command_names::GET_BUILD_INFO);
  ASSERT_TRUE(build);
  EXPECT_TRUE(build->starts_with(R"({"version":"0.2.0","branch":")")) << *build;
  // The closing brace in the searched text also fixes arch as the last key. The value ties this
  // test to builds for x86_64.
  EXPECT_NE(build->find(R"(","arch":"x86_64"})"), std::string::npos) << *build;
}

TEST_F(CommandsTest, SystemProxyPortsLeaveRoomForTheHttpPort) {
  // 65535 fits in 16 bits but leaves no next port, so it gets the proxy text. 65534 passes, with
  // 65535 for HTTP. 70000 does not fit in 16 bits and already fails the number check, hence its
  // different message.
  EXPECT_EQ(call(command_names::SET_SYSTEM_PROXY, R"({"proxyPort":65535})").error().message,
            "invalid argument `proxyPort` of command `set_system_proxy`: invalid value: integer "
            "`65535`, expected a port up to 65534 (the HTTP port is the next one)");
  EXPECT_EQ(call(command_names::SET_SYSTEM_PROXY, R"({"proxyPort":65534})").value_or(""), "null");
  EXPECT_EQ(call(command_names::SET_SYSTEM_PROXY, R"({"proxyPort":70000})").error().message,
            "invalid argument `proxyPort` of command `set_system_proxy`: invalid value: integer "
            "`70000`, expected u16");

  auto stored = config::app_config::get_config(test_app_.handle());
  ASSERT_TRUE(stored);
  stored->proxy_port = 65535;
  // Stored through the settings function and not through the command, because the command refuses
  // 65535 and the value could not get into the file that way.
  ASSERT_TRUE(config::app_config::update_config(test_app_.handle(), *stored));
  EXPECT_EQ(call(command_names::CONNECT, R"({"serverId":"s1"})").error().message,
            "Proxy port 65535 leaves no room for the HTTP port (the next one); choose a port up "
            "to 65534 in the settings");
  // One port lower, the same call gets past the port check and fails at the server lookup, which
  // shows that the port alone stopped the first attempt.
  stored->proxy_port = 65534;
  ASSERT_TRUE(config::app_config::update_config(test_app_.handle(), *stored));
  EXPECT_EQ(call(command_names::CONNECT, R"({"serverId":"s1"})").error().message,
            "Server s1 not found");
}

// Connect clicks during the start-up clean-up wait for it without holding the
// runtime's workers, which the clean-up itself needs (the fixture's runtime
// has two).
TEST_F(CommandsTest, ConnectsWaitingForTheStartupCleanupLeaveTheWorkersFree) {
  // A new gate is closed until finish() is called, so the connects below find a clean-up that is
  // still running.
  auto gate = std::make_shared<setup::StartupCleanup>();
  test_app_.handle().states().manage(gate);
  std::vector<std::future<Result<std::string>>> replies;
  // Two calls for two workers: if a waiting connect blocked its thread, both workers would be
  // taken and the probe below could not run.
  for (int click = 0; click < 2; ++click) {
    // The promise is held by a shared pointer because the reply comes after this loop pass has
    // ended, and because a promise itself cannot be copied along with the callback.
    auto reply = std::make_shared<std::promise<Result<std::string>>>();
    replies.push_back(reply->get_future());
    ASSERT_TRUE(dispatch_command(
        app_, command_names::CONNECT, payload(R"({"serverId":"s1"})"),
        [reply](Result<std::string> answer) { reply->set_value(std::move(answer)); }));
  }
  std::promise<void> probe;
  std::future<void> probed = probe.get_future();
  // The promise is passed as a parameter and not captured. The lambda object is a temporary that
  // is gone when the coroutine runs, and its captures would be gone with it, while a parameter is
  // kept in the coroutine's frame.
  test_app_.runtime().spawn(
      [](std::promise<void>& ran) -> base::runtime::Task<void> {
        ran.set_value();
        co_return;
      }(probe),
      "test", "[probe]");
  EXPECT_EQ(probed.wait_for(std::chrono::seconds(3)), std::future_status::ready)
      << "a runtime task ran within 3 s: no";
  for (auto& reply : replies) {
    // A wait of zero only asks for the state: both connects must still be unanswered while the
    // gate is closed, so the free worker is not due to them having given up.
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }

  // Both go on once it opens; the second may find the first still running.
  gate->finish();
  // Either call may come first after the gate opens. If they overlap, one gets the text about an
  // attempt in progress; if not, both reach the lookup. At least one lookup is therefore the
  // strongest count that holds in both cases.
  int looked_up = 0;
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string message = reply.get().error().message;
    looked_up += message == "Server s1 not found";
    if (message != "Server s1 not found") {
      EXPECT_EQ(message, "Connection attempt already in progress, please wait");
    }
  }
  EXPECT_GE(looked_up, 1);
}

// What the page refuses, the core refuses too: a bad value sent by another
// caller must not point the system at port 0 or the update check at this
// machine.
TEST_F(CommandsTest, ProxyPortsAndOutsideAddressesAreRefusedWithTheirReason) {
  const std::string proxy_prefix = "invalid argument `proxyPort` of command `set_system_proxy`: ";
  const std::string low = "expected a port from 1024 (the ports below are the system's)";
  // 1023 and 1024 are the two sides of the lower limit. Minus zero is a valid JSON number and is
  // read as the integer 0, so it gets the same refusal as 0.
  expect_replies(
      {
          {"zero", "set_system_proxy", R"({"proxyPort":0})",
           "invalid value: integer `0`, expected a port from 1024 (the ports below are the "
           "system's)",
           false},
          {"minus zero", "set_system_proxy", R"({"proxyPort":-0})",
           "invalid value: integer `0`, expected a port from 1024 (the ports below are the "
           "system's)",
           false},
          {"a system port", "set_system_proxy", R"({"proxyPort":1023})",
           "invalid value: integer `1023`, expected a port from 1024 (the ports below are the "
           "system's)",
           false},
          {"the lowest", "set_system_proxy", R"({"proxyPort":1024})", "null", true},
      },
      calls_without(proxy_prefix));

  auto stored = config::app_config::get_config(test_app_.handle());
  ASSERT_TRUE(stored);
  // Sends the whole record without `keys`, as a caller that saves all settings at once does.
  auto send = [&](const config::app_config::AppConfig& config) {
    return call(command_names::UPDATE_CONFIG,
                "{\"config\":" + base::json::to_compact_text(config) + "}");
  };
  // `change` spoils a single setting of a valid record, so the reason in the reply can only refer
  // to that one.
  struct Row {
    const char* name;
    std::function<void(config::app_config::AppConfig&)> change;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"port 0", [](auto& c) { c.proxy_port = 0; },
       "proxy_port: invalid value: integer `0`, " + low},
      {"port 80", [](auto& c) { c.proxy_port = 80; },
       "proxy_port: invalid value: integer `80`, " + low},
      {"port 1023", [](auto& c) { c.proxy_port = 1023; },
       "proxy_port: invalid value: integer `1023`, " + low},
      {"port 65535", [](auto& c) { c.proxy_port = 65535; },
       "proxy_port: invalid value: integer `65535`, expected a port up to 65534 (the HTTP port is "
       "the next one)"},
      {"file URL", [](auto& c) { c.connectivity_url = "file:///etc/passwd"; },
       "connectivity_url: Unsupported URL scheme: 'file'. Only http and https are allowed."},
      {"loopback test URL", [](auto& c) { c.connectivity_url = "http://127.0.0.1:8080/204"; },
       "connectivity_url: URL points to a private/internal IP address"},
      {"private manifest", [](auto& c) { c.update_manifest_url = "https://192.168.1.1/v.json"; },
       "update_manifest_url: URL points to a private/internal IP address"},
      {"internal manifest name", [](auto& c) { c.update_manifest_url = "http://localhost/v.json"; },
       "update_manifest_url: URL points to an internal hostname"},
      {"not a URL", [](auto& c) { c.update_manifest_url = "version.json"; },
       "update_manifest_url: Invalid URL: relative URL without a base"},
  };
  const std::string before = testing_support::read_file(test_app_.data_dir() / "config.json");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row, so that a bad value from an earlier row cannot cause the refusal
    // of a later one.
    config::app_config::AppConfig changed = *stored;
    row.change(changed);
    Result<std::string> reply = send(changed);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message,
              "invalid argument `config` of command `update_config`: " + row.reason);
    // A refusal must come before the file is touched, so its content has to stay the same byte for
    // byte.
    EXPECT_EQ(testing_support::read_file(test_app_.data_dir() / "config.json"), before);
  }

  // Values stored before these checks existed stay as they are while other
  // settings change.
  config::app_config::AppConfig old = *stored;
  old.proxy_port = 80;
  old.connectivity_url = "http://127.0.0.1:9/204";
  // Written through the settings function, which takes these values although the command would
  // refuse them as new ones. This is how the test gets them into the file.
  ASSERT_TRUE(config::app_config::update_config(test_app_.handle(), old));
  old.theme = "dark";
  // The record still carries port 80 and the loopback address. Both equal what is stored, so only
  // the changed theme counts and the save goes through.
  ASSERT_TRUE(send(old)) << "a stored value is not judged again";
  EXPECT_EQ(config::app_config::get_config(test_app_.handle())->theme, "dark");
  old.connectivity_url = "https://probe.example/generate_204";
  old.proxy_port = 2080;
  // Both old values are replaced by acceptable ones in one save, so a stored value that would be
  // refused today does not keep its setting from being changed.
  ASSERT_TRUE(send(old));
  EXPECT_EQ(*config::app_config::get_config(test_app_.handle()), old);
}

// The page sends the record it loaded and names the settings the user
// changed: those alone are written, over the file as it is then, so a hand
// edit of another setting made meanwhile stays. Without the names the record
// is written whole, as before.
TEST_F(CommandsTest, ASettingsSaveWithKeysWritesOnlyTheNamedSettings) {
  auto loaded = config::app_config::get_config(test_app_.handle());
  ASSERT_TRUE(loaded);
  // Writes the defaults out first, so that the test starts from an existing settings file.
  ASSERT_TRUE(config::app_config::update_config(test_app_.handle(), *loaded));
  auto send = [&](const config::app_config::AppConfig& config, std::string_view keys) {
    return call(command_names::UPDATE_CONFIG,
                "{\"config\":" + base::json::to_compact_text(config) + std::string(keys) + "}");
  };
  const fs::path file = test_app_.data_dir() / "config.json";
  // Edited by hand while the page shows `loaded`.
  config::app_config::AppConfig by_hand = *loaded;
  // Neither of these two settings is named in the save below, and the page's record does not
  // contain the new values. They survive only if the file is read again at the moment of saving.
  by_hand.leak_check_urls = {"https://hand.example/ip"};
  by_hand.dns_remote = "9.9.9.9";
  testing_support::write_file(file, base::json::to_pretty_text(by_hand));

  config::app_config::AppConfig page = *loaded;
  page.theme = "dark";
  page.dns_hijack = true;
  ASSERT_TRUE(send(page, R"(,"keys":["theme","dns_hijack"])"));
  // The expected result starts from the hand-edited record, not from the page's, and takes over
  // just the two named settings.
  config::app_config::AppConfig expected = by_hand;
  expected.theme = "dark";
  expected.dns_hijack = true;
  EXPECT_EQ(*config::app_config::get_config(test_app_.handle()), expected);

  const std::string before = testing_support::read_file(file);
  // One unknown name makes the whole save fail, including the valid `theme` next to it; the
  // comparison of the file further down confirms that nothing was written.
  Result<std::string> unknown = send(page, R"(,"keys":["theme","colour"])");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown setting `colour`");
  // An emptied address list is refused when it is named. The list is put back before the last
  // save, which sends the record whole.
  page.leak_check_urls.clear();
  Result<std::string> no_urls = send(page, R"(,"keys":["leak_check_urls"])");
  ASSERT_FALSE(no_urls);
  EXPECT_EQ(no_urls.error().message, "leak_check_urls needs at least one address");
  EXPECT_EQ(testing_support::read_file(file), before);

  page.leak_check_urls = loaded->leak_check_urls;
  ASSERT_TRUE(send(page, ""));
  // Without names the page's record replaces the file, so the hand-edited dns_remote and
  // leak_check_urls are gone. Callers that want to keep such edits have to send `keys`.
  EXPECT_EQ(*config::app_config::get_config(test_app_.handle()), page);
}

TEST_F(CommandsTest, EngineConfigPathMustBeAFileInTheDataDirectory) {
  // With the record broken, an accepted path still ends in an error, but in the record's own text.
  // Each row can thus tell acceptance from refusal without an engine being started.
  break_engine_record();
  const fs::path dir = test_app_.data_dir();
  fs::create_directories(dir / "sub");
  fs::create_directories(dir.parent_path() / "elsewhere");
  std::ofstream(dir / "sing-box-config.json") << "{}";
  std::ofstream(dir.parent_path() / "elsewhere" / "x.json") << "{}";
  // u8string returns char8_t characters, which do not convert to std::string by themselves, so
  // they are copied over one by one.
  auto text = [](const fs::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
  };
  // Builds the payload through the JSON writer, because a path may contain backslashes, which have
  // to be escaped.
  auto args = [](const std::string& path) {
    base::json::Value value = {{"configPath", path}};
    return base::json::to_compact(value);
  };
  struct Row {
    const char* name;
    std::string path;
    bool accepted;
  };
  // A path is judged by where it leads and not by how it is written: "sub/../sing-box-config.json"
  // ends inside and passes, "sub/../../elsewhere/x.json" ends outside and does not. The file need
  // not exist yet. An empty text and "." both lead to the directory itself, which is not a file.
  std::vector<Row> rows = {
      {"relative, inside", "sing-box-config.json", true},
      {"absolute, inside", text(dir / "sing-box-config.json"), true},
      {"in a subfolder, not yet written", "sub/next.json", true},
      {"dot segments that stay inside", "sub/../sing-box-config.json", true},
      {"parent", "../elsewhere/x.json", false},
      {"dot segments that leave", "sub/../../elsewhere/x.json", false},
      {"absolute, outside", text(dir.parent_path() / "elsewhere" / "x.json"), false},
      {"the directory itself", "", false},
      {"dot", ".", false},
  };
  std::error_code link_error;
  // Creating a link can fail, for instance for lack of rights, so the row is added only when the
  // link exists. The path looks as if it were inside, and only following the link shows that it is
  // not.
  fs::create_symlink(dir.parent_path() / "elsewhere", dir / "link", link_error);
  if (!link_error) rows.push_back({"through a link that leads out", "link/x.json", false});

  for (const char* command : {"start_sidecar", "restart_sidecar"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(command) + ": " + row.name);
      Result<std::string> reply = call(command, args(row.path));
      ASSERT_FALSE(reply);
      if (row.accepted) {
        EXPECT_EQ(reply.error().message, ENGINE_RECORD_BROKEN);
      } else {
        // The message quotes the path as it was sent and not the resolved one.
        EXPECT_EQ(reply.error().message, "invalid argument `configPath` of command `" +
                                             std::string(command) + "`: \"" + row.path +
                                             "\" is not a file in the application-data directory");
      }
    }
  }
}

// A small table of its own for the machinery: a task that sleeps on the test
// clock, and bodies that throw.
base::runtime::Task<Result<std::string>> sleep_then_reply(base::AppHandle app,
                                                          std::uint16_t milliseconds) {
  // The wait goes through the application's clock, so with a manual clock the task sleeps until
  // the test advances the time. `app` is taken by value because the coroutine is suspended here
  // after its caller has returned.
  co_await app.services().clock().wait_for(std::chrono::milliseconds(milliseconds));
  co_return std::to_string(milliseconds);
}

// The tests pick these rows by index, 0 for the sleep, 1 and 2 for the throwing bodies, so new
// rows belong at the end. The throwing lambdas state their return type because they have no return
// statement to deduce it from.
constexpr CommandRow MACHINERY[] = {
    {"sleep", CommandKind::Task,
     [](Call& c) {
       return c.run(
           [&](std::uint16_t milliseconds) { return sleep_then_reply(c.app(), milliseconds); },
           command_args::Port{"ms"});
     }},
    {"throws_spot", CommandKind::Spot,
     [](Call&) -> Outcome { throw std::runtime_error("broken invariant"); }},
    {"throws_task", CommandKind::Task, [](Call&) -> Outcome { throw 42; }},
};

class CommandMachineryTest : public CommandFixture {
 protected:
  // Creates the clock first and hands it to the second constructor, so that the fixture and clock_
  // share one object. The base is initialised before the member, which is why the pointer may be
  // copied there and moved afterwards.
  CommandMachineryTest() : CommandMachineryTest(std::make_shared<testing_support::ManualClock>()) {}
  explicit CommandMachineryTest(std::shared_ptr<testing_support::ManualClock> clock)
      : CommandFixture({.clock = clock}), clock_(std::move(clock)) {}

  std::shared_ptr<testing_support::ManualClock> clock_;
};

TEST_F(CommandMachineryTest, TaskRepliesComeInTheOrderTheOperationsFinish) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> replies;
  // Runs on whichever thread delivers the answer, hence the lock. It refers to locals of the test,
  // which is why the test waits for all three replies before it ends.
  auto reply_into = [&](Result<std::string> reply) {
    std::lock_guard lock(mutex);
    replies.push_back(reply ? *reply : reply.error().message);
    arrived.notify_all();
  };
  auto wait_for = [&](std::size_t count) {
    // The condition is checked before the wait as well, so a reply that arrived earlier is not
    // missed. The 30 seconds only limit how long a failing test hangs.
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(30),
                            [&] { return replies.size() >= count; });
  };
  auto snapshot = [&] {
    std::lock_guard lock(mutex);
    return replies;
  };

  // The longer sleep is started first, so replies in the order of the calls would be 2000 before
  // 1000, and the test could tell the difference.
  run_command(MACHINERY[0], app_, payload(R"({"ms":2000})"), reply_into);
  run_command(MACHINERY[0], app_, payload(R"({"ms":1000})"), reply_into);
  // A task's argument failure is answered from the task too.
  run_command(MACHINERY[0], app_, payload(R"({"ms":-1})"), reply_into);
  // The clock has not moved, so neither sleeper can have answered. The refused -1 never slept and
  // must be the only reply so far.
  ASSERT_TRUE(wait_for(1));
  EXPECT_EQ(snapshot(),
            std::vector<std::string>{
                "invalid argument `ms` of command `sleep`: invalid value: integer `-1`, expected "
                "u16"});
  // Both calls of the same command run at once.
  ASSERT_TRUE(clock_->await_sleepers(2));
  // Both sleepers must be registered before the clock moves, since a task that began its sleep
  // afterwards would count from the later time. The first step reaches 1000 ms and wakes one of
  // them, the second reaches 2000 ms and wakes the other.
  clock_->advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(wait_for(2));
  clock_->advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(wait_for(3));
  const std::vector<std::string> all = snapshot();
  // Skips the argument error at the front. The numbers are in quotation marks because the
  // operation returns a text, which the reply encodes as a JSON string.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()),
            (std::vector<std::string>{"\"1000\"", "\"2000\""}));
}

TEST_F(CommandMachineryTest, WhateverEscapesABodyIsAnswered) {
  std::promise<Result<std::string>> spot, task;
  run_command(MACHINERY[1], app_, payload("{}"),
              [&](Result<std::string> reply) { spot.set_value(reply); });
  run_command(MACHINERY[2], app_, payload("{}"),
              [&](Result<std::string> reply) { task.set_value(reply); });
  // The spot command has answered before run_command returned, so get() cannot block here. The
  // task's answer comes later and is given a time limit.
  auto spot_reply = spot.get_future().get();
  EXPECT_EQ(spot_reply.error().message, "command throws_spot failed: broken invariant");
  auto task_future = task.get_future();
  ASSERT_EQ(task_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The task throws the number 42, which is not a std::exception and has no message to pass on, so
  // the reply falls back to a fixed text.
  EXPECT_EQ(task_future.get().error().message, "command throws_task failed: unknown exception");
}

}  // namespace
}  // namespace lib

namespace lib {
namespace {

class ProxyCommandsTableTest : public CommandFixture {};

// One pass through the states of the proxy: no conflict, set, conflict reported, cleared, no
// conflict. The order of the calls matters, because each expectation depends on what the calls
// before it left behind.
TEST_F(ProxyCommandsTableTest, SetConflictClearThroughTheTable) {
  EXPECT_EQ(call(command_names::CHECK_PROXY_CONFLICT).value_or(""), "false");
  EXPECT_EQ(call(command_names::SET_SYSTEM_PROXY, R"({"proxyPort":1080})").value_or(""), "null");
  EXPECT_EQ(call(command_names::CHECK_PROXY_CONFLICT).value_or(""), "true");
  EXPECT_EQ(call(command_names::CLEAR_SYSTEM_PROXY).value_or(""), "null");
  EXPECT_EQ(call(command_names::CHECK_PROXY_CONFLICT).value_or(""), "false");
  // Clearing a second time is an error with its own text, since the first clear left nothing to
  // undo.
  EXPECT_EQ(call(command_names::CLEAR_SYSTEM_PROXY).error().message,
            "No active proxy manager to clear");
}

}  // namespace
}  // namespace lib
