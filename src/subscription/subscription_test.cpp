/*
 * Exercises the subscription store through its public operations against a subscriptions.json in a
 * test application's data directory. Every case builds its own application, so it starts from a
 * missing file and can't see another's entries. Entries go in through `add_subscription`, or as
 * raw text when the store would refuse to write them itself. Outcomes are read back by listing, by
 * comparing the file's bytes, or by looking at captured log lines. Servers are added only where
 * deletion has to reach the server store as well.
 */
#include "subscription/subscription.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "server/server.h"
#include "testing/files.h"
#include "testing/outside_edit.h"
#include "testing/test_app.h"

namespace {

namespace fs = std::filesystem;
using subscription::Subscription;
using testing_support::read_file;
using testing_support::write_file;

Subscription make(std::string id, std::string name = "Feed") {
  return Subscription{id, std::move(name), "https://example.com/" + id + "?token=t", "auto", "", 6,
                      ""};
}

// Passing `std::nullopt` makes a server that belongs to no subscription, which a deletion must
// leave alone.
server::Server make_server(std::string id, std::optional<std::string> subscription_id) {
  server::Server s;
  s.id = id;
  s.name = id;
  s.address = "host-" + id;
  s.port = 443;
  s.protocol = "trojan";
  s.status = "available";
  s.added_at = "t";
  s.subscription_id = std::move(subscription_id);
  return s;
}

// Keeps the stored order, so one comparison with a vector checks both which entries exist and how
// they are ordered.
std::vector<std::string> ids(const base::AppHandle& app) {
  std::vector<std::string> out;
  for (const Subscription& s : *subscription::list_subscriptions(app)) out.push_back(s.id);
  return out;
}

TEST(SubscriptionStoreTest, EmptyStoreAndGoldenFile) {
  testing_support::TestApp app;
  EXPECT_TRUE(subscription::list_subscriptions(app.handle())->empty());
  // Both operations run while the initializer list is built, before the first check. Their steps
  // find no "x" and return an error, which also makes the store skip its write.
  for (auto result : {subscription::update_subscription(app.handle(), make("x")),
                      subscription::delete_subscription(app.handle(), "x")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Subscription x not found");
  }
  // Neither the listing nor the two refused changes may create the file; the first successful
  // addition does.
  EXPECT_FALSE(fs::exists(app.data_dir() / "subscriptions.json"));
  ASSERT_TRUE(subscription::add_subscription(app.handle(), make("a")));
  // Pins the exact bytes: keys in the order of `json_fields`, two-space indentation, no newline at
  // the end. Reordering the fields changes the file users have on disk and fails here.
  EXPECT_EQ(read_file(app.data_dir() / "subscriptions.json"),
            "{\n"
            "  \"subscriptions\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"name\": \"Feed\",\n"
            "      \"url\": \"https://example.com/a?token=t\",\n"
            "      \"format\": \"auto\",\n"
            "      \"last_updated\": \"\",\n"
            "      \"auto_update_interval\": 6,\n"
            "      \"group_tag\": \"\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// A hand edit of subscriptions.json that lands while a subscription is added,
// after the read or between the check and the replace, rewritten in place or
// deleted and written again with the same size and time: the addition
// replies ok and the file holds both.
TEST(SubscriptionStoreTest, AHandEditWhileOneIsAddedIsKept) {
  using testing_support::EditKind;
  using testing_support::EditWindow;
  // Two windows times two kinds of edit give four runs, each with a fresh application.
  for (const EditWindow window : {EditWindow::AfterRead, EditWindow::BeforeReplace}) {
    for (const EditKind kind : {EditKind::InPlace, EditKind::Recreated}) {
      SCOPED_TRACE(testing::Message() << name_of(kind) << " " << name_of(window));
      testing_support::TestApp app;
      ASSERT_TRUE(subscription::add_subscription(app.handle(), make("a", "Feed")));
      testing_support::OutsideEditor editor;
      // The search text and its replacement are both six characters with their quotes, so the
      // edited file keeps its size and a check by size alone could not notice the change.
      editor.arm(app.data_dir() / "subscriptions.json", window, kind, [](const std::string& text) {
        std::string edited = text;
        edited.replace(edited.find("\"Feed\""), 6, "\"Mine\"");
        return edited;
      });
      auto added = subscription::add_subscription(app.handle(), make("b"));
      ASSERT_TRUE(added) << added.error().message;
      ASSERT_TRUE(editor.written());
      auto listed = subscription::list_subscriptions(app.handle());
      ASSERT_TRUE(listed);
      ASSERT_EQ(listed->size(), 2u);
      // "Mine" shows that the addition was applied to the edited text. Writing back the list from
      // the first read would restore "Feed".
      EXPECT_EQ((*listed)[0].name, "Mine");
      EXPECT_EQ((*listed)[1].id, "b");
    }
  }
}

TEST(SubscriptionStoreTest, AddUpdateKeepOrderAndRefuseRepeats) {
  testing_support::TestApp app;
  for (const char* id : {"a", "b", "c"})
    ASSERT_TRUE(subscription::add_subscription(app.handle(), make(id)));
  const std::string before = read_file(app.data_dir() / "subscriptions.json");
  // This entry repeats both the id and the address of "b". The id loop runs first, so the id
  // message is the one expected.
  auto repeated = subscription::add_subscription(app.handle(), make("b", "other"));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "Subscription with id b already exists");
  // A refused addition leaves the file as it was, byte for byte.
  EXPECT_EQ(read_file(app.data_dir() / "subscriptions.json"), before);

  Subscription changed = make("b", "Renamed");
  changed.format = "base64";
  ASSERT_TRUE(subscription::update_subscription(app.handle(), changed));
  auto list = *subscription::list_subscriptions(app.handle());
  // An update assigns over the entry where it stands, so "b" stays in the middle instead of moving
  // to the end.
  EXPECT_EQ(ids(app.handle()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(list[1], changed);
  // Ids compare exactly.
  EXPECT_FALSE(subscription::update_subscription(app.handle(), make("B")));
  // The leading space makes it another id; nothing is trimmed before comparing.
  EXPECT_FALSE(subscription::delete_subscription(app.handle(), " b"));
}

TEST(SubscriptionStoreTest, AnAddressAlreadyStoredIsRefusedWithoutQuotingIt) {
  testing_support::TestApp app;
  // The name is set to the address too, so an error that quoted either of them would show the
  // token. The address is then replaced because `make` would build one from the id.
  Subscription first = make("a", "https://Feed.test/list?token=SECRET");
  first.url = "https://Feed.test/list?token=SECRET";
  ASSERT_TRUE(subscription::add_subscription(app.handle(), first));
  struct Row {
    const char* name;
    const char* url;
    bool refused;
  };
  // The first three rows reduce to the stored address once scheme, host case and port 443 are
  // normalised. The last two differ in query or scheme and are stored.
  const Row rows[] = {
      {"the same text", "https://Feed.test/list?token=SECRET", true},
      {"host in other letter case", "https://feed.TEST/list?token=SECRET", true},
      {"default port written", "HTTPS://feed.test:443/list?token=SECRET", true},
      {"other token", "https://feed.test/list?token=OTHER", false},
      {"other scheme", "http://feed.test/list?token=SECRET", false},
  };
  int added = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The number moves on only after a successful addition. Rows one to four try id-10, which
    // stays free until the fourth stores it, and the fifth uses id-11. The id check therefore
    // never answers in place of the address check.
    Subscription again = make("id-" + std::to_string(added + 10), "");
    again.url = row.url;
    auto result = subscription::add_subscription(app.handle(), again);
    if (!row.refused) {
      EXPECT_TRUE(result);
      ++added;
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "A subscription with this URL already exists");
  }
  // The first entry plus the two accepted rows make three.
  EXPECT_EQ(subscription::list_subscriptions(app.handle())->size(), 1u + added);
}

TEST(SubscriptionStoreTest, DeleteTakesTheSubscriptionsServersAlong) {
  testing_support::TestApp app;
  ASSERT_TRUE(subscription::add_subscription(app.handle(), make("s1")));
  ASSERT_TRUE(subscription::add_subscription(app.handle(), make("s2")));
  // The servers of "s1" stand first and last, around one without a subscription and one of "s2",
  // so the final comparison also shows that the survivors keep their order.
  for (const auto& s : {make_server("a", "s1"), make_server("b", std::nullopt),
                        make_server("c", "s2"), make_server("d", "s1")}) {
    ASSERT_TRUE(server::add_server(app.handle(), s));
  }
  ASSERT_TRUE(subscription::delete_subscription(app.handle(), "s1"));
  EXPECT_EQ(ids(app.handle()), std::vector<std::string>{"s2"});
  std::vector<std::string> left;
  for (const auto& s : *server::list_servers(app.handle())) left.push_back(s.id);
  EXPECT_EQ(left, (std::vector<std::string>{"b", "c"}));
}

TEST(SubscriptionStoreTest, DuplicateIdsInFile) {
  testing_support::TestApp app;
  // Written straight to the file because `add_subscription` refuses a second "d".
  subscription::SubscriptionStore store{{make("d", "first"), make("x"), make("d", "second")}};
  write_file(app.data_dir() / "subscriptions.json", base::json::to_pretty_text(store));
  // An update stops at the first match, so index 0 changes and index 2 keeps "second".
  ASSERT_TRUE(subscription::update_subscription(app.handle(), make("d", "replaced")));
  auto list = *subscription::list_subscriptions(app.handle());
  EXPECT_EQ(list[0].name, "replaced");
  EXPECT_EQ(list[2].name, "second");
  // Deletion erases every entry with the id, unlike the update, so both "d" entries go and only
  // "x" remains.
  ASSERT_TRUE(subscription::delete_subscription(app.handle(), "d"));
  EXPECT_EQ(ids(app.handle()), std::vector<std::string>{"x"});
}

// The CORRUPTED line names what is wrong, never the values (the reader's own
// error would quote them).
TEST(SubscriptionStoreTest, UnparsableFilesListEmptyWithoutLoggingTheUrl) {
  struct Row {
    const char* name;
    const char* text;
    const char* logged;
  };
  // Each text breaks one rule of the record and carries a recognisable value: SECRET, -1 or
  // 770077. The third column is the part of the log line that must name the problem.
  const Row rows[] = {
      {"entry without group_tag",
       R"({"subscriptions":[{"id":"a","name":"n","url":"https://x/?token=SECRET","format":"auto","last_updated":"","auto_update_interval":6}]})",
       "missing field `group_tag`"},
      {"negative interval",
       R"({"subscriptions":[{"id":"a","name":"n","url":"https://x/?token=SECRET","format":"auto","last_updated":"","auto_update_interval":-1,"group_tag":""}]})",
       "invalid value: integer, expected u32"},
      {"no subscriptions key", R"({"items":[],"token":"SECRET"})", "missing field `subscriptions`"},
      {"url as a number",
       R"({"subscriptions":[{"id":"a","name":"n","url":770077,"format":"auto","last_updated":"","auto_update_interval":6,"group_tag":""}]})",
       "invalid type: integer, expected a string"},
      {"text where a number goes",
       R"({"subscriptions":[{"id":"a","name":"n","url":"u","format":"auto","last_updated":"","auto_update_interval":"SECRET","group_tag":""}]})",
       "invalid type: string, expected u32"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TestApp app;
    write_file(app.data_dir() / "subscriptions.json", row.text);
    // Capturing starts just before the listing, so the single expected error can only come from
    // reading this file.
    base::log::CaptureSink log;
    // A file that can't be read as the record lists as empty rather than as an error.
    EXPECT_TRUE(subscription::list_subscriptions(app.handle())->empty());
    const auto errors = log.messages(base::log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(row.logged), std::string::npos) << errors[0];
    // These three searches cover the marker values of all rows; a row without a given marker
    // passes that search trivially.
    EXPECT_EQ(errors[0].find("SECRET"), std::string::npos);
    EXPECT_EQ(errors[0].find("`-1`"), std::string::npos);
    EXPECT_EQ(errors[0].find("770077"), std::string::npos);
  }
  testing_support::TestApp app;
  write_file(app.data_dir() / "subscriptions.json", R"({"subscriptions":[],"extra":1})");
  EXPECT_TRUE(subscription::list_subscriptions(app.handle()));
}

}  // namespace
