// The contract between the command table and the page: every command's name
// with the keys its arguments are sent under (and whether each is required)
// and the JSON form of its reply, every event the core sends with the JSON
// form of its payload (both in base::json::type_name's notation), and for
// each record that crosses the bridge the JSON keys it is written and read
// with (a nested record by its name). The page's tests hold ui/src/bridge's
// TypeScript against ui/src/bridge/contract.json; this test holds that file
// against the core, so a renamed command or field fails one of the two.
//
// After a deliberate change: TESSAL_WRITE_CONTRACT=1 ./bridge_contract_test
// writes the file afresh.

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/event.h"
#include "base/json.h"
#include "base/json_record.h"
#include "commands/server.h"
#include "commands/sidecar_commands.h"
#include "commands/subscription.h"
#include "commands/update.h"
#include "config/app_config.h"
#include "core/activity/connection.h"
#include "core/activity/logs.h"
#include "core/activity/memory.h"
#include "core/activity/stats.h"
#include "core/activity/traffic.h"
#include "core/activity/upstream_monitor.h"
#include "core/tunnel/tun2proxy_runner.h"
#include "core/tunnel/tunnel_check.h"
#include "lib/build_info.h"
#include "lib/command_names.h"
#include "lib/commands.h"
#include "proxy/proxy.h"
#include "routing/presets.h"
#include "routing/routing.h"
#include "server/server.h"
#include "subscription/subscription.h"
#include "testing/command_fixture.h"
#include "tray/tray.h"

namespace lib {
namespace {

using base::json::Value;

template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> : Unwrapped<T> {};
template <class T>
struct Unwrapped<std::vector<T>> : Unwrapped<T> {};

// Adds `T` and every record inside it to `records`: key -> the nested
// record's name, or null for a plain value.
template <class T>
void describe(Value& records) {
  static_assert(base::json::JsonRecord<T>);
  const std::string name(T::JSON_NAME);
  if (records.contains(name)) return;
  Value& fields = records[name] = Value::object();
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using Member = std::remove_cvref_t<decltype(std::declval<T>().*(field.member))>;
              using Inner = typename Unwrapped<Member>::type;
              if constexpr (base::json::JsonRecord<Inner>) {
                fields[std::string(field.name)] = std::string(Inner::JSON_NAME);
                describe<Inner>(records);
              } else {
                fields[std::string(field.name)] = nullptr;
              }
            }(),
            ...);
      },
      T::json_fields());
}

// Adds an event's name to `events`, its payload's JSON form to `payloads`,
// and a record payload to `records`.
template <class Payload>
void declare(const base::Event<Payload>& event, Value& events, Value& payloads, Value& records) {
  events.push_back(std::string(event.name()));
  payloads[std::string(event.name())] = base::json::type_name<Payload>();
  if constexpr (base::json::JsonRecord<Payload>) describe<Payload>(records);
}

// The record names in a JSON form ("Server[]", "UpdateInfo | null").
std::vector<std::string> records_named(const std::string& type) {
  std::vector<std::string> names;
  std::string word;
  for (char c : type + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_') {
      word += c;
    } else {
      if (!word.empty() && std::isupper(static_cast<unsigned char>(word[0])) != 0) {
        names.push_back(word);
      }
      word.clear();
    }
  }
  return names;
}

class BridgeContractTest : public CommandFixture {
 protected:
  Value contract() {
    Value commands = Value::array();
    Value arguments = Value::object();
    Value replies = Value::object();
    for (const CommandRow& row : wired_commands()) {
      commands.push_back(std::string(row.name));
      auto [keys, reply] = probe(row);
      arguments[std::string(row.name)] = keys;
      replies[std::string(row.name)] = reply;
    }

    Value records = Value::object();
    describe<config::app_config::AppConfig>(records);
    describe<server::Server>(records);
    describe<subscription::Subscription>(records);
    describe<routing::RoutingRule>(records);
    describe<routing::PresetRuleset>(records);
    describe<core::traffic::TrafficStats>(records);
    describe<commands::server::ServerTestResult>(records);
    describe<commands::update::UpdateInfo>(records);
    describe<core::memory::MemoryStats>(records);
    describe<build_info::BuildInfo>(records);
    describe<core::stats::StatsData>(records);
    describe<core::logs::LogEntry>(records);
    describe<tray::TrayMenuData>(records);
    describe<commands::sidecar_commands::StatusResponse>(records);
    // Written by the command table itself: its keys as a reply has them.
    records["ActivePorts"] = keys_of_reply(command_names::GET_ACTIVE_PORTS);

    Value events = Value::array();
    Value payloads = Value::object();
    declare(core::connection::CONNECTION_STATE_EVENT, events, payloads, records);
    declare(core::traffic::TRAFFIC_EVENT, events, payloads, records);
    declare(core::upstream_monitor::UPSTREAM_STATUS_EVENT, events, payloads, records);
    declare(core::tunnel_check::LEAK_EVENT, events, payloads, records);
    declare(core::tun2proxy_runner::DIED_EVENT, events, payloads, records);
    declare(core::tun2proxy_runner::RESTARTED_EVENT, events, payloads, records);
    declare(core::tun2proxy_runner::RESTART_FAILED_EVENT, events, payloads, records);
    declare(proxy::SYSTEM_PROXY_ERROR_EVENT, events, payloads, records);
    declare(tray::TRAY_ACTION_EVENT, events, payloads, records);
    declare(commands::subscription::SUBSCRIPTION_TRUNCATED_EVENT, events, payloads, records);
    declare(commands::subscription::SUBSCRIPTION_LINES_UNREAD_EVENT, events, payloads, records);

    // Every record a reply or a payload names is described above.
    for (const Value* types : {&replies, &payloads}) {
      for (const auto& [name, type] : types->items()) {
        for (const std::string& record : records_named(type.get<std::string>())) {
          EXPECT_TRUE(records.contains(record)) << name << " gives " << record << ", not described";
        }
      }
    }
    return Value{{"arguments", arguments}, {"commands", commands}, {"events", events},
                 {"payloads", payloads},   {"records", records},   {"replies", replies}};
  }

  // The keys the page sends `row`'s arguments under (key -> whether
  // required), and the JSON form of its reply.
  std::pair<Value, std::string> probe(const CommandRow& row) {
    std::vector<ArgumentKey> keys;
    std::string reply;
    const host::bridge::Payload none;
    Call probe(app_, row.name, none, keys, reply);
    Outcome outcome = row.run(probe);
    EXPECT_FALSE(outcome.is_deferred()) << row.name;
    if (!outcome.is_deferred()) {
      EXPECT_FALSE(outcome.reply()) << row.name << " ran its body";
    }
    Value found = Value::object();
    for (const ArgumentKey& key : keys) found[std::string(key.key)] = key.required;
    return {found, reply};
  }

  Value argument_keys(const CommandRow& row) { return probe(row).first; }

  Value keys_of_reply(std::string_view command) {
    Value fields = Value::object();
    Result<std::string> reply = call(command);
    EXPECT_TRUE(reply) << command;
    if (!reply) return fields;
    Result<Value> parsed = base::json::parse(*reply);
    EXPECT_TRUE(parsed && parsed->is_object()) << *reply;
    if (!parsed || !parsed->is_object()) return fields;
    for (const auto& [key, value] : parsed->items()) fields[key] = nullptr;
    return fields;
  }
};

TEST_F(BridgeContractTest, PageCopyMatchesTheCore) {
  const std::string fresh = base::json::to_pretty(contract()) + "\n";
  if (const char* write = std::getenv("TESSAL_WRITE_CONTRACT"); write && *write == '1') {
    std::ofstream(TESSAL_BRIDGE_CONTRACT, std::ios::binary) << fresh;
  }
  std::ifstream file(TESSAL_BRIDGE_CONTRACT, std::ios::binary);
  ASSERT_TRUE(file) << TESSAL_BRIDGE_CONTRACT << " is missing";
  std::stringstream stored;
  stored << file.rdbuf();
  EXPECT_EQ(stored.str(), fresh)
      << TESSAL_BRIDGE_CONTRACT
      << " no longer matches the core; after a deliberate change run this test with "
         "TESSAL_WRITE_CONTRACT=1, then bring ui/src/bridge in line (the page's tests compare)";
}

// A probe lists the sent keys in a row's order, optional ones as such, and
// leaves out the injected states; it runs no body.
TEST_F(BridgeContractTest, ProbeListsSentKeysOnly) {
  Value keys = Value::object();
  for (const CommandRow& row : wired_commands()) keys[std::string(row.name)] = argument_keys(row);
  EXPECT_EQ(keys["add_subscription_with_fetch"], (Value{{"name", true}, {"url", true}}));
  EXPECT_EQ(keys["start_sidecar"], (Value{{"configPath", false}, {"tunMode", false}}));
  EXPECT_EQ(keys["set_system_proxy"], (Value{{"proxyPort", true}}));
  EXPECT_EQ(keys["connect"], (Value{{"serverId", true}}));
  EXPECT_EQ(keys["get_logs"], Value::object());
}

// A probe names a reply by its JSON form: a task's outcome, a Result's value,
// a list, an optional record, no value as null.
TEST_F(BridgeContractTest, ProbeNamesTheReplyForm) {
  Value replies = Value::object();
  for (const CommandRow& row : wired_commands()) replies[std::string(row.name)] = probe(row).second;
  EXPECT_EQ(replies["list_servers"], "Server[]");
  EXPECT_EQ(replies["check_for_updates"], "UpdateInfo | null");
  EXPECT_EQ(replies["ping_server"], "number");
  EXPECT_EQ(replies["check_port_available"], "boolean");
  EXPECT_EQ(replies["delete_server"], "null");
  EXPECT_EQ(replies["run_diagnostics"], "string");
  EXPECT_EQ(replies["get_traffic_stats"], "TrafficStats");
}

// The walk finds a nested record through optionals and lists, by its name.
TEST_F(BridgeContractTest, NestedRecordsAreNamed) {
  Value records = Value::object();
  describe<tray::TrayMenuData>(records);
  EXPECT_EQ(records["TrayMenuData"]["favorites"], "FavServer");
  EXPECT_EQ(records["TrayMenuData"]["i18n"], "TrayI18n");
  EXPECT_TRUE(records["TrayMenuData"]["connected"].is_null());
  EXPECT_TRUE(records.contains("FavServer"));
  EXPECT_TRUE(records.contains("TrayI18n"));
}

}  // namespace
}  // namespace lib
