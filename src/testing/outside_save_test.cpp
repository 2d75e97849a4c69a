// The change commands of every store met while an editor's save leaves the
// store's file empty or missing.

#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "config/app_config.h"
#include "config/storage.h"
#include "routing/routing.h"
#include "server/server.h"
#include "subscription/subscription.h"
#include "testing/files.h"
#include "testing/outside_edit.h"
#include "testing/servers.h"
#include "testing/store_records.h"
#include "testing/test_app.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// A store file that this process wrote, then found empty (an editor
// rewriting it in place, between its truncation and its writing) or missing
// (an editor deleting it and writing it anew, between the two): every change
// command of the store replies "Not saved: ...", never that a record which is
// there is not found, never ok over a store of the one change; the file is
// left to the editor, and once it is back the command goes ahead.
TEST(StoreCommandsTest, AChangeMetWhileAnEditorSavesTheFileIsRefused) {
  using App = const base::AppHandle&;
  // One change command of a store. The test calls `run` twice on the same app, first against the
  // damaged file and then against the restored one, so it must hold no state from the first call.
  struct Command {
    const char* name;
    std::function<Result<void>(App)> run;
  };
  // A store file together with what fills it and the commands that change it. `seed` goes through
  // the store's own commands, so the file is one this process wrote whole before it is damaged.
  struct Store {
    const char* file;
    std::function<void(App)> seed;
    std::vector<Command> commands;
  };
  // Each command has to succeed on its seeded store and alter the file's text, because the loop
  // below checks both once the file is back. A command that changes nothing, such as an update
  // with the seeded values, would fail the last check.
  const std::vector<Store> stores = {
      {"servers.json",
       [](App app) {
         for (const char* id : {"s1", "s2"}) {
           server::Server record = testing_support::ss_server(id, std::string(id) + ".test");
           // Both servers carry the id that delete_servers_by_subscription is given below, so that
           // command has records to delete.
           record.subscription_id = "feed";
           ASSERT_TRUE(server::add_server(app, record));
         }
       },
       {{"add_server",
         [](App app) {
           return server::add_server(app, testing_support::ss_server("s3", "s3.test"));
         }},
        {"update_server",
         [](App app) {
           server::Server record = testing_support::ss_server("s1", "s1.test");
           record.name = "Renamed";
           return server::update_server(app, record);
         }},
        {"delete_server", [](App app) { return server::delete_server(app, "s1"); }},
        {"mutate_server",
         [](App app) {
           return server::mutate_server(app, "s1", [](server::Server& s) { s.ping = 12; });
         }},
        {"delete_servers_by_subscription",
         [](App app) { return server::delete_servers_by_subscription(app, "feed"); }}}},
      {"subscriptions.json",
       [](App app) {
         ASSERT_TRUE(
             subscription::add_subscription(app, testing_support::subscription_record("f1")));
         ASSERT_TRUE(
             subscription::add_subscription(app, testing_support::subscription_record("f2")));
       },
       {{"add_subscription",
         [](App app) {
           return subscription::add_subscription(app, testing_support::subscription_record("f3"));
         }},
        {"update_subscription",
         [](App app) {
           subscription::Subscription record = testing_support::subscription_record("f1");
           record.name = "Renamed";
           return subscription::update_subscription(app, record);
         }},
        {"delete_subscription",
         [](App app) { return subscription::delete_subscription(app, "f1"); }}}},
      {"routing.json",
       [](App app) {
         ASSERT_TRUE(routing::add_rule(app, testing_support::domain_rule("r1")));
         ASSERT_TRUE(routing::add_rule(app, testing_support::domain_rule("r2")));
       },
       {{"add_rule",
         [](App app) { return routing::add_rule(app, testing_support::domain_rule("r3")); }},
        {"update_rule",
         [](App app) {
           routing::RoutingRule record = testing_support::domain_rule("r1");
           record.name = "Renamed";
           return routing::update_rule(app, record);
         }},
        {"delete_rule", [](App app) { return routing::delete_rule(app, "r1"); }},
        {"reorder_rules",
         [](App app) {
           // The reverse of the order in which the seed added the rules, so a reorder that goes
           // ahead has something to change.
           return routing::reorder_rules(app, {"r2", "r1"});
         }}}},
      {"config.json",
       [](App app) {
         // The theme is left at its default here, since the commands below change it to "dark".
         config::app_config::AppConfig settings;
         settings.proxy_port = 2080;
         settings.language = "de";
         settings.tun_mode = false;
         ASSERT_TRUE(config::app_config::update_config(app, settings));
       },
       {{"update_config by key",
         [](App app) {
           config::app_config::AppConfig settings;
           settings.theme = "dark";
           return config::app_config::update_config(app, settings, {"theme"});
         }},
        {"update_config of the settings read",
         [](App app) -> Result<void> {
           // The read meets the damaged file too, so the refusal may come from here or from the
           // update. Whichever error is returned must pass the same check of its beginning.
           auto settings = config::app_config::get_config(app);
           if (!settings) return settings.error();
           settings->theme = "dark";
           return config::app_config::update_config(app, *settings);
         }},
        {"set_last_server_id",
         [](App app) { return config::app_config::set_last_server_id(app, std::string("s1")); }}}},
  };
  // Declared outside the loops so that it covers all 30 runs: 15 commands, each with the file
  // emptied and removed.
  const testing_support::SettlingPeriod settling(std::chrono::hours(1));
  for (const Store& store : stores) {
    for (const Command& command : store.commands) {
      for (const bool removed : {false, true}) {
        SCOPED_TRACE(testing::Message() << store.file << " " << (removed ? "removed" : "emptied")
                                        << ", " << command.name);
        // A fresh app for each run: the command succeeds at the end, and its change must not reach
        // the next one's seed.
        testing_support::TestApp app;
        store.seed(app.handle());
        const fs::path path = app.data_dir() / base::utf8::to_path(store.file);
        const std::string text = read_file(path);
        ASSERT_FALSE(text.empty());
        if (removed) {
          fs::remove(path);
        } else {
          write_file(path, "");
        }
        const Result<void> refused = command.run(app.handle());
        // A success holds no error to look at, so the failure is recorded and the remaining
        // combinations still run.
        if (refused) {
          ADD_FAILURE() << "replied ok";
          continue;
        }
        // A result of 0 from rfind with position 0 means that the message begins with this text;
        // what follows it is left open.
        EXPECT_EQ(refused.error().message.rfind("Not saved: " + config::storage::quoted(path), 0),
                  0u)
            << refused.error().message;
        EXPECT_EQ(fs::exists(path), !removed);
        // Covers both cases, as read_file is expected to give an empty string for a missing file
        // as well.
        EXPECT_EQ(read_file(path), "");
        write_file(path, text);
        const Result<void> done = command.run(app.handle());
        EXPECT_TRUE(done) << done.error().message;
        // An ok reply alone would not show that the change reached the file.
        EXPECT_NE(read_file(path), text);
      }
    }
  }
}

}  // namespace
