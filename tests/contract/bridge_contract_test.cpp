// The contract between the command table and the page: every command's name
// with the keys its arguments are sent under (and whether each is required),
// the names of the events the core announces from named constants, and for
// each record that crosses the bridge the JSON keys it is written and read
// with (a nested record by its name). The page's tests hold ui/src/bridge's
// TypeScript against ui/src/bridge/contract.json; this test holds that file
// against the core, so a renamed command or field fails one of the two.
//
// After a deliberate change: TESSAL_WRITE_CONTRACT=1 ./bridge_contract_test
// writes the file afresh.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_record.h"
#include "commands/server.h"
#include "commands/subscription.h"
#include "commands/update.h"
#include "config/app_config.h"
#include "core/activity/logs.h"
#include "core/activity/memory.h"
#include "core/activity/stats.h"
#include "core/activity/traffic.h"
#include "core/activity/upstream_monitor.h"
#include "core/tunnel/tunnel_check.h"
#include "lib/build_info.h"
#include "lib/command_names.h"
#include "lib/commands.h"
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

class BridgeContractTest : public CommandFixture {
 protected:
  Value contract() {
    Value commands = Value::array();
    Value arguments = Value::object();
    for (const CommandRow& row : wired_commands()) {
      commands.push_back(std::string(row.name));
      arguments[std::string(row.name)] = argument_keys(row);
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
    // Written by the command table itself: its keys as a reply has them.
    records["ActivePorts"] = keys_of_reply(command_names::GET_ACTIVE_PORTS);

    Value events = Value::array({
        std::string(tray::TRAY_ACTION_EVENT),
        std::string(core::tunnel_check::LEAK_EVENT),
        std::string(core::upstream_monitor::UPSTREAM_STATUS_EVENT),
        std::string(commands::subscription::SUBSCRIPTION_TRUNCATED_EVENT),
        std::string(commands::subscription::SUBSCRIPTION_LINES_UNREAD_EVENT),
    });
    return Value{
        {"arguments", arguments}, {"commands", commands}, {"events", events}, {"records", records}};
  }

  // The keys the page sends `row`'s arguments under: key -> whether required.
  Value argument_keys(const CommandRow& row) {
    std::vector<ArgumentKey> keys;
    const host::bridge::Payload none;
    Call probe(app_, row.name, none, keys);
    Outcome outcome = row.run(probe);
    EXPECT_FALSE(outcome.is_deferred()) << row.name;
    if (!outcome.is_deferred()) {
      EXPECT_FALSE(outcome.reply()) << row.name << " ran its body";
    }
    Value found = Value::object();
    for (const ArgumentKey& key : keys) found[std::string(key.key)] = key.required;
    return found;
  }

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
