// Import and refresh against a loopback feed, in the test network and a
// temporary data directory.

#include "commands/subscription.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
#include "core/activity/logs.h"
#include "server/server.h"
#include "subscription/subscription.h"
#include "testing/control_escapes.h"
#include "testing/http_server.h"
#include "testing/test_app.h"

namespace {

namespace commands_sub = commands::subscription;
using server::Server;
using testing_support::HttpServer;
using testing_support::ScriptedResponse;

std::string trojan_link(const std::string& password, const std::string& host, int port,
                        const std::string& name) {
  // Appends rather than operator+ chains: GCC 12 at -O3 warns falsely on those.
  std::string link = "trojan://";
  link.append(password).append("@").append(host).append(":").append(std::to_string(port));
  link.append("#").append(name);
  return link;
}

// A feed of `count` distinct trojan servers s0 ... s{count-1}.
std::string numbered_feed(int count) {
  std::string feed;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    std::string password = "pw";
    std::string host = "s";
    // The name is not the host: entry 0 is called n0 and lives at s0.example.com, so a look-up by
    // name needs "n0".
    std::string name = "n";
    password.append(n);
    host.append(n).append(".example.com");
    name.append(n);
    feed.append(trojan_link(password, host, 443, name)).append("\n");
  }
  return feed;
}

// Counts the finished writes of servers.json from the debug log, where both texts must stand in
// the same message. A test makes its sink just before the command it measures, so that the count
// covers that command and not the setup.
std::size_t servers_json_writes(const base::log::CaptureSink& sink) {
  std::size_t writes = 0;
  for (const std::string& message : sink.messages(base::log::Level::Debug)) {
    if (message.find("[storage] write_json: ok") != std::string::npos &&
        message.find("servers.json") != std::string::npos) {
      ++writes;
    }
  }
  return writes;
}

// Holds a test app with its own store and a loopback server for the documents. A test routes a
// document, runs a command to its end and then reads the store again, so it checks what was stored
// as well as what was returned.
class SubscriptionCommandsTest : public ::testing::Test {
 protected:
  // Calling this again replaces the document, which is how a test changes the feed between an
  // import and a refresh.
  void serve(const std::string& feed) { server_.route("/feed", ScriptedResponse::text(feed)); }
  std::string feed_url() const { return server_.url("/feed", "feed.test"); }

  // Runs the coroutine to its end and hands back its result. A path other than "/feed" must be
  // routed by the test first, and each import into the same store needs its own path while the
  // earlier subscription exists, as a repeated URL is refused.
  Result<subscription::Subscription> import(const std::string& name = "My feed",
                                            const std::string& path = "/feed") {
    return app_.run(commands_sub::add_subscription_with_fetch(
        app_.handle(), server_.url(path, "feed.test"), name));
  }
  Result<std::vector<Server>> refresh(const std::string& id) {
    return app_.run(commands_sub::fetch_subscription(app_.handle(), id));
  }
  // A failed read marks the test as failed and gives an empty list, so the caller can go on
  // without a check of its own.
  std::vector<Server> stored_servers() {
    auto servers = server::list_servers(app_.handle());
    EXPECT_TRUE(servers) << servers.error().message;
    return servers ? *servers : std::vector<Server>{};
  }
  // Servers that share a name fall together and the last one wins, so the size of the map counts
  // names, not servers. Looking up a missing name with [] adds a default Server; tests for absence
  // use count() instead.
  std::map<std::string, Server> stored_by_name() {
    std::map<std::string, Server> by_name;
    for (Server& server : stored_servers()) by_name[server.name] = server;
    return by_name;
  }
  // Reads the record from the store again instead of relying on the one a command returned. An
  // unknown id fails the test and gives an empty record.
  subscription::Subscription stored_subscription(const std::string& id) {
    auto list = subscription::list_subscriptions(app_.handle());
    EXPECT_TRUE(list);
    for (const auto& s : *list) {
      if (s.id == id) return s;
    }
    ADD_FAILURE() << "subscription " << id << " not stored";
    return {};
  }

  // Declared before the server, so it is destroyed after it: route handlers in some tests call
  // into the app and must not outlive it.
  testing_support::TestApp app_;
  HttpServer server_;
};

TEST_F(SubscriptionCommandsTest, ImportStoresSubscriptionAndServersInOneWrite) {
  serve(trojan_link("a", "one.example.com", 443, "One") + "\n" +
        trojan_link("b", "two.example.com", 8443, "Two") + "\nnot a link\n");
  // Made after the feed is routed and right before the import, so the single write counted at the
  // end stands for both servers together.
  base::log::CaptureSink sink;
  auto subscription = import();
  ASSERT_TRUE(subscription) << subscription.error().message;

  EXPECT_EQ(subscription->name, "My feed");
  EXPECT_EQ(subscription->url, feed_url());
  EXPECT_EQ(subscription->format, "url-list");
  EXPECT_FALSE(subscription->last_updated.empty());
  EXPECT_EQ(subscription->auto_update_interval, 6u);
  // The returned record must equal the stored one in full, including the format and update time
  // that are set only after the download.
  EXPECT_EQ(stored_subscription(subscription->id), *subscription);

  const std::vector<Server> servers = stored_servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].name, "One");
  EXPECT_EQ(servers[1].name, "Two");
  for (const Server& server : servers) {
    EXPECT_EQ(server.subscription_id, subscription->id);
    EXPECT_EQ(server.status, "available");
    EXPECT_FALSE(server.favorite);
    EXPECT_FALSE(server.ping);
    EXPECT_EQ(server.id.size(), 36u);
  }
  EXPECT_NE(servers[0].id, servers[1].id);
  EXPECT_EQ(servers_json_writes(sink), 1u);
}

TEST_F(SubscriptionCommandsTest, FailedImportLeavesTheSubscriptionWithAuto) {
  // The record is stored before the download starts, so a 404 leaves it behind with nothing filled
  // in from a document.
  server_.route("/feed", ScriptedResponse::text("no", 404, "Not Found"));
  auto first = import();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "HTTP error: 404 Not Found");
  // Trying the same address again is refused before anything is fetched: a
  // second card of the same feed would only ever show no servers.
  const std::size_t fetches = server_.requests().size();
  auto second = import();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "A subscription with this URL already exists");
  // An unchanged request count shows that the refusal came before any download, not after a second
  // failed one.
  EXPECT_EQ(server_.requests().size(), fetches);

  // One record is left, from the first attempt. Its format is still "auto" and its update time
  // empty, because both are set only once a document has been read.
  auto list = subscription::list_subscriptions(app_.handle());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].format, "auto");
  EXPECT_EQ((*list)[0].last_updated, "");
  EXPECT_TRUE(stored_servers().empty());
}

TEST_F(SubscriptionCommandsTest, ImportSkipsEndpointsAlreadyStoredByHand) {
  Server by_hand;
  by_hand.id = "hand-added";
  by_hand.name = "Mine";
  by_hand.address = "one.example.com";
  by_hand.port = 443;
  by_hand.protocol = "trojan";
  by_hand.password = "a";
  by_hand.status = "available";
  by_hand.added_at = "2024-01-01T00:00:00+00:00";
  ASSERT_TRUE(server::add_server(app_.handle(), by_hand));

  // The first link has the address, port and protocol of the server added by hand, and the second
  // repeats them under another name. Both are skipped, which leaves "Mine" and "Two".
  serve(trojan_link("a", "one.example.com", 443, "One") + "\n" +
        trojan_link("a", "one.example.com", 443, "One again") + "\n" +
        trojan_link("b", "two.example.com", 443, "Two") + "\n");
  auto subscription = import();
  ASSERT_TRUE(subscription) << subscription.error().message;
  auto by_name = stored_by_name();
  ASSERT_EQ(by_name.size(), 2u);
  // The skipped link must not claim the server added by hand: it still belongs to no subscription.
  EXPECT_FALSE(by_name["Mine"].subscription_id);
  EXPECT_EQ(by_name["Two"].subscription_id, subscription->id);
}

TEST_F(SubscriptionCommandsTest, RefreshKeepsUnchangedServersAndReplacesMovedOnes) {
  serve(trojan_link("a", "keep.example.com", 443, "Keep") + "\n" +
        trojan_link("b", "move.example.com", 443, "Move") + "\n" +
        trojan_link("c", "gone.example.com", 443, "Gone") + "\n");
  auto subscription = import();
  ASSERT_TRUE(subscription) << subscription.error().message;
  auto before = stored_by_name();
  // Gives the server the values a feed cannot carry, a favourite flag and two latencies, so that
  // the checks after the refresh can tell an updated record from a newly made one.
  ASSERT_TRUE(server::mutate_server(app_.handle(), before["Keep"].id, [](Server& s) {
    s.favorite = true;
    server::mark_ping_ok(s, 42);
    server::mark_url_test(s, 99);
  }));
  ASSERT_TRUE(server::mutate_server(app_.handle(), before["Move"].id,
                                    [](Server& s) { s.favorite = true; }));

  // Keep: new name and password, same key. Move: its port changed. New: added.
  serve(trojan_link("new-secret", "keep.example.com", 443, "Kept renamed") + "\n" +
        trojan_link("n", "new.example.com", 443, "New") + "\n" +
        trojan_link("b", "move.example.com", 8443, "Moved") + "\n");
  base::log::CaptureSink sink;
  auto refreshed = refresh(subscription->id);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  // One update, two additions and two deletions must reach the disk in a single write.
  EXPECT_EQ(servers_json_writes(sink), 1u);

  // The order is that of the new document, not of the store: "New" stands between the kept and the
  // moved server.
  ASSERT_EQ(refreshed->size(), 3u);
  EXPECT_EQ((*refreshed)[0].name, "Kept renamed");
  EXPECT_EQ((*refreshed)[0].id, before["Keep"].id);
  EXPECT_EQ((*refreshed)[1].name, "New");
  EXPECT_EQ((*refreshed)[2].name, "Moved");
  // Port 443 became 8443, and the port is part of what identifies a server. The entry therefore
  // counts as a new server with a new id, and the favourite flag set on "Move" is not carried
  // over, as checked further down.
  EXPECT_NE((*refreshed)[2].id, before["Move"].id);

  auto after = stored_by_name();
  ASSERT_EQ(after.size(), 3u);
  // Name and password come from the document, while id, favourite flag, latencies and time added
  // come from the stored record. This is the split a refresh has to keep.
  const Server& kept = after["Kept renamed"];
  EXPECT_EQ(kept.id, before["Keep"].id);
  EXPECT_EQ(kept.password, "new-secret");
  EXPECT_TRUE(kept.favorite);
  EXPECT_EQ(kept.ping, 42u);
  EXPECT_EQ(kept.url_test_latency, 99u);
  EXPECT_EQ(kept.added_at, before["Keep"].added_at);
  EXPECT_FALSE(after["Moved"].favorite);
  EXPECT_EQ(after.count("Gone"), 0u);
  EXPECT_EQ(after.count("Move"), 0u);

  const auto record = stored_subscription(subscription->id);
  EXPECT_EQ(record.format, "url-list");
  EXPECT_EQ(record.name, "My feed");
}

TEST_F(SubscriptionCommandsTest, AMessageQuotesASubscriptionNamedByItsAddressMasked) {
  const std::string path = "/sub/9f86d081884c7d659a2feaa0c55ad015";
  server_.route(path, ScriptedResponse::text(numbered_feed(2)));
  // The URL itself is given as the name, so an error that quotes the name would show the last path
  // segment, which can act as an access key. The message expected below has *** in its place.
  auto subscription = import(server_.url(path, "feed.test"), path);
  ASSERT_TRUE(subscription) << subscription.error().message;
  // An empty document while two servers are stored makes the refresh fail, and that failure is the
  // message that quotes the name.
  server_.route(path, ScriptedResponse::text(""));
  auto refreshed = refresh(subscription->id);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message, "The downloaded document of subscription '" +
                                           server_.url("/sub/***", "feed.test") +
                                           "' lists no servers; its 2 stored servers were left "
                                           "unchanged");
}

// A name is stored as given; a message that quotes it, shown in one line of
// the page, has its controls and line separators written out.
TEST_F(SubscriptionCommandsTest, AMessageQuotesASubscriptionNameOnOneLine) {
  const std::vector<testing_support::ControlEscape> rows = testing_support::control_escapes();
  // With an empty table the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(rows.empty());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].written);
    const std::string path = "/feed" + std::to_string(i);
    // Path and host both carry the row's number. A repeated URL would be refused, and a repeated
    // endpoint would be skipped as already stored, which would leave the subscription without the
    // one server the message counts.
    server_.route(path, ScriptedResponse::text(
                            trojan_link("pw", "r" + std::to_string(i) + ".example.com", 443, "n")));
    auto subscription = import(rows[i].text, path);
    ASSERT_TRUE(subscription) << subscription.error().message;
    // The store keeps the raw characters; the escaped form appears in the message alone.
    EXPECT_EQ(stored_subscription(subscription->id).name, rows[i].text);
    server_.route(path, ScriptedResponse::text(""));
    auto refreshed = refresh(subscription->id);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message, "The downloaded document of subscription '" +
                                             rows[i].written +
                                             "' lists no servers; its 1 stored servers were "
                                             "left unchanged");
  }
}

TEST_F(SubscriptionCommandsTest, DocumentWithoutServersKeepsStoredServers) {
  serve(numbered_feed(3));
  auto subscription = import();
  ASSERT_TRUE(subscription) << subscription.error().message;
  const auto before = stored_servers();
  const auto record_before = stored_subscription(subscription->id);

  // Neither body gives a server: one is empty, the other an error page sent with a success status.
  // Both must be told apart from a feed that really dropped its servers, or a passing fault at the
  // provider would wipe the list.
  for (const char* body : {"", "<html><body>502 Bad Gateway</body></html>"}) {
    SCOPED_TRACE(body);
    serve(body);
    auto refreshed = refresh(subscription->id);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().message,
              "The downloaded document of subscription 'My feed' lists no servers; its 3 stored "
              "servers were left unchanged");
    EXPECT_EQ(stored_servers(), before);
    // The whole record is compared, so a refused refresh must not move the update time either.
    EXPECT_EQ(stored_subscription(subscription->id), record_before);
  }

  // With nothing stored, an empty document is simply an empty refresh.
  server_.route("/empty", ScriptedResponse::text("<html><body>502 Bad Gateway</body></html>"));
  // Importing a page without servers succeeds and leaves a subscription with none stored. There is
  // nothing to lose then, so the refresh returns an empty list instead of an error.
  auto empty = import("Empty", "/empty");
  ASSERT_TRUE(empty) << empty.error().message;
  auto refreshed = refresh(empty->id);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_TRUE(refreshed->empty());
}

TEST_F(SubscriptionCommandsTest, TruncatedFeedEmitsEventAndSkipsStaleDelete) {
  // 1500 entries against a cap of 1000: n0 to n999 are stored and 500 are dropped, as the event
  // reports.
  serve(numbered_feed(1500));
  base::log::CaptureSink sink;
  auto subscription = import();
  ASSERT_TRUE(subscription) << subscription.error().message;
  EXPECT_EQ(stored_servers().size(), 1000u);

  auto events = app_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "subscription-truncated");
  EXPECT_EQ(base::json::to_compact(events[0].payload),
            R"({"dropped":500,"kept":1000,"subscription_id":")" + subscription->id + R"("})");

  // s0 leaves the document; the rest of the first thousand stays in it.
  std::string feed = numbered_feed(1501);
  // Cuts the first line with its line end. What remains is s1 to s1500, again 1500 entries, of
  // which s1 to s1000 fit under the cap and 500 are dropped.
  feed.erase(0, feed.find('\n') + 1);
  serve(feed);
  auto refreshed = refresh(subscription->id);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(refreshed->size(), 1000u);  // 999 updated, s1000 added
  const auto by_name = stored_by_name();
  // The 1000 servers of the refresh plus n0, which the document no longer lists. A truncated
  // document cannot show that a server is gone, as it may merely lie past the cap, so nothing is
  // deleted.
  EXPECT_EQ(by_name.size(), 1001u);
  EXPECT_EQ(by_name.count("n0"), 1u);
  EXPECT_TRUE(sink.contains(base::log::Level::Warn,
                            "[subscription/refresh] My feed: feed truncated (dropped=500), "
                            "skipping stale-delete to avoid removing servers beyond the cap"));
  // One event from the import and one more from the refresh.
  EXPECT_EQ(app_.events().size(), 2u);
}

TEST_F(SubscriptionCommandsTest, UnreadLinesOfTheFeedAreTold) {
  // The unreadable lines stand before and after the links, so reading must neither stop at the
  // first bad line nor miss the last one. The event counts both.
  serve("Welcome to our service!\n" + numbered_feed(2) + "expires 2027-01-01\n");
  auto subscription = import();
  ASSERT_TRUE(subscription) << subscription.error().message;
  EXPECT_EQ(stored_servers().size(), 2u);
  auto events = app_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "subscription-lines-unread");
  EXPECT_EQ(base::json::to_compact(events[0].payload),
            R"({"lines":2,"subscription_id":")" + subscription->id + R"("})");
}

// One entry of a feed: its address (an IPv6 literal in brackets, as a link
// writes it) and its name.
struct FeedEntry {
  std::string host;
  std::string name;
};

// Two documents can share a format, so the label is what tells them apart in the trace of a failed
// check.
struct FeedDocument {
  std::string label;
  std::string format;  // as detection names it
  std::string text;
};

// The same trojan (Shadowsocks for SIP008) servers in every kind of document,
// the JSON ones also with a "-0" that the fast reader leaves to the usual one.
std::vector<FeedDocument> documents_of(const std::vector<FeedEntry>& entries) {
  std::string links;
  std::string sip008 = R"({"servers":[)";
  std::string singbox = R"({"outbounds":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [host, name] = entries[i];
    links.append(trojan_link("pw", host, 443, name)).append("\n");
    // A link needs the brackets around an IPv6 address, the JSON formats take it bare: "[::]"
    // becomes "::".
    const std::string json_host = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    if (i > 0) sip008 += ",";
    sip008 += R"({"server":")" + json_host + R"(","server_port":8388,"method":"aes-256-gcm",)" +
              R"("password":"pw","remarks":")" + name + R"("})";
    if (i > 0) singbox += ",";
    singbox += R"({"type":"trojan","tag":")" + name + R"(","server":")" + json_host +
               R"(","server_port":443,"password":"pw"})";
  }
  // Only the array is closed here. The outer brace is added below, so that the same text can end
  // at once or first take the extra "note" member.
  sip008 += "]";
  singbox += "]";
  return {
      {"url-list", "url-list", links},
      {"base64", "base64", base::base64::encode(links)},
      {"sip008", "sip008", sip008 + "}"},
      {"singbox-json", "singbox-json", singbox + "}"},
      {"sip008, usual reader", "sip008", sip008 + R"(,"note":-0})"},
      {"singbox-json, usual reader", "singbox-json", singbox + R"(,"note":-0})"},
  };
}

// An address manual entry refuses (a name no dialer resolves, an unspecified
// address) is refused in every kind of document: the server is left out,
// counted with the unread lines and told in both logs; the rest is stored.
TEST_F(SubscriptionCommandsTest, ServersWithAnAddressManualEntryRefusesAreLeftOut) {
  // Registered in the app's state before the first import, as the test reads the warnings of each
  // import back from it.
  auto logs = std::make_shared<core::logs::LogManager>(app_.handle());
  app_.handle().states().manage(logs);
  // The order matters: the warning quotes the first refused server with its reason, so the reason
  // expected below belongs to "-lead.example". The usable server comes last, after all five
  // refused ones.
  const std::vector<std::string> refused = {"-lead.example", "1.2.3", "a..b", "0.0.0.0", "[::]"};
  std::vector<FeedEntry> entries;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    entries.push_back({refused[i], "Bad " + std::to_string(i)});
  }
  entries.push_back({"good.example.com", "Good"});
  const std::string first_reason = "Server address has a label that begins or ends with '-'";
  const std::vector<FeedDocument> documents = documents_of(entries);
  for (std::size_t d = 0; d < documents.size(); ++d) {
    const auto& [label, format, document] = documents[d];
    SCOPED_TRACE(label);
    // Each into a store without the others' Good, which it would repeat.
    ASSERT_TRUE(server::modify_servers(app_.handle(), [](std::vector<Server>& servers) {
      servers.clear();
      return Result<void>{};
    }));
    const std::string path = "/feed" + std::to_string(d);
    server_.route(path, ScriptedResponse::text(document));
    base::log::CaptureSink sink;
    // Events pile up in the app over all the documents, so each round compares with the count
    // before its own import.
    const std::size_t events_before = app_.events().size();
    auto subscription = import("Feed " + label, path);
    ASSERT_TRUE(subscription) << subscription.error().message;
    EXPECT_EQ(subscription->format, format);
    const std::vector<Server> stored = stored_servers();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "Good");
    EXPECT_EQ(stored[0].subscription_id, subscription->id);

    const auto events = app_.events();
    // Exactly one new event: the five refused servers are reported as unread entries and not as
    // truncated too.
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back().name, "subscription-lines-unread");
    EXPECT_EQ(base::json::to_compact(events.back().payload),
              R"({"lines":5,"subscription_id":")" + subscription->id + R"("})");
    // The same sentence goes to both logs; the diagnostic log puts "[subscription/import] " before
    // it.
    const std::string told = "Subscription 'Feed " + label +
                             "': 5 of its servers left out, their address is not one a server "
                             "can have (the first, 'Bad 0': " +
                             first_reason + ")";
    EXPECT_TRUE(sink.contains(base::log::Level::Warn, "[subscription/import] " + told));
    const auto activity = logs->get_logs();
    ASSERT_FALSE(activity.empty());
    EXPECT_EQ(activity.front().level, "warning");
    // The text holds this round's label, so the first entry has to be the newest one, not one left
    // from an earlier document.
    EXPECT_EQ(activity.front().message, told);
  }
}

// Servers left out for their address take no place under the cap: the first
// thousand usable ones are kept, only usable ones past them count as
// truncated (and keep the refresh from deleting), and every refused one, past
// the cap too, counts as refused.
TEST_F(SubscriptionCommandsTest, RefusedServersTakeNoPlaceUnderTheCap) {
  // One layout of a long feed with the counts it must lead to. The lambdas capture nothing, which
  // lets them convert to the plain function pointer.
  struct Shape {
    const char* name;
    std::size_t entries;
    bool (*refused)(std::size_t entry);
    std::size_t dropped;  // usable servers past the thousandth
    std::size_t refused_count;
    const char* first_refused;
  };
  // In the first shape 7, 107 and so on to 907 are refused, ten in all, and 1005 and 1015 as well:
  // 12 of 1020, which leaves 1008 usable servers, 8 over the cap. In the second, 1000 to 1004 are
  // refused, so exactly 1000 are usable and none is dropped.
  const Shape shapes[] = {
      {"refused among the first thousand and past them", 1020,
       [](std::size_t i) { return (i < 1000 && i % 100 == 7) || i == 1005 || i == 1015; }, 8, 12,
       "Bad 7"},
      {"refused past the thousandth only", 1005, [](std::size_t i) { return i >= 1000; }, 0, 5,
       "Bad 1000"},
  };
  const std::string reason =
      "Server address is an unspecified address (0.0.0.0 or ::): it names this machine, not a "
      "server";
  // Runs on over both shapes, since every import needs a URL that is not stored yet.
  int feed = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<FeedEntry> entries;
    std::vector<std::string> usable;
    for (std::size_t i = 0; i < shape.entries; ++i) {
      const std::string n = std::to_string(i);
      if (shape.refused(i)) {
        // Even entries get the IPv4 form and odd ones the IPv6 form. The first shape refuses odd
        // entries only and so uses "[::]" throughout; the second has both. The expected reason is
        // the same for either.
        entries.push_back({i % 2 == 0 ? "0.0.0.0" : "[::]", "Bad " + n});
      } else {
        entries.push_back({"s" + n + ".example.com", "s" + n});
        usable.push_back("s" + n);
      }
    }
    // Checks the table against its own lambda, and guards the next line, which needs at least 1000
    // usable names.
    ASSERT_EQ(usable.size(), 1000 + shape.dropped);
    // The cap counts usable servers, not entries. In the first shape the ten refused among the
    // first thousand make room for ten later ones, so the last name kept is s1010.
    const std::vector<std::string> kept(usable.begin(), usable.begin() + 1000);
    // The refresh's document no longer lists s0.
    const std::vector<FeedDocument> documents = documents_of(entries);
    // Entry 0 is usable in both shapes, so leaving it out removes a stored server from the
    // document while the refused entries stay the same.
    const std::vector<FeedDocument> without_first =
        documents_of(std::vector<FeedEntry>(entries.begin() + 1, entries.end()));
    for (std::size_t d = 0; d < documents.size(); ++d) {
      SCOPED_TRACE(documents[d].label);
      ASSERT_TRUE(server::modify_servers(app_.handle(), [](std::vector<Server>& servers) {
        servers.clear();
        return Result<void>{};
      }));
      const std::string path = "/feed" + std::to_string(feed++);
      server_.route(path, ScriptedResponse::text(documents[d].text));
      base::log::CaptureSink sink;
      const std::size_t events_before = app_.events().size();
      auto subscription = import("Feed", path);
      ASSERT_TRUE(subscription) << subscription.error().message;
      EXPECT_EQ(subscription->format, documents[d].format);
      std::vector<std::string> stored;
      for (const Server& server : stored_servers()) stored.push_back(server.name);
      // Compares names and order: the store was emptied before the import, so it holds the kept
      // servers in document order and nothing else.
      EXPECT_EQ(stored, kept);

      const auto events = app_.events();
      std::vector<std::string> told;
      for (std::size_t e = events_before; e < events.size(); ++e) {
        // Name and payload are joined into one text, so a single comparison covers which events
        // came, what they said and in which order, the truncation first.
        told.push_back(events[e].name + " " + base::json::to_compact(events[e].payload));
      }
      const std::string id = R"("subscription_id":")" + subscription->id + R"("})";
      std::vector<std::string> expected;
      // The second shape has more than 1000 entries but no usable one too many, so it must not
      // report a truncation.
      if (shape.dropped > 0) {
        expected.push_back("subscription-truncated {\"dropped\":" + std::to_string(shape.dropped) +
                           R"(,"kept":1000,)" + id);
      }
      expected.push_back(
          "subscription-lines-unread {\"lines\":" + std::to_string(shape.refused_count) + "," + id);
      EXPECT_EQ(told, expected);
      EXPECT_TRUE(sink.contains(
          base::log::Level::Warn,
          "[subscription/import] Subscription 'Feed': " + std::to_string(shape.refused_count) +
              " of its servers left out, their address is not one a "
              "server can have (the first, '" +
              shape.first_refused + "': " + reason + ")"));

      // Without a usable server past the cap nothing was truncated, and the
      // refresh lets go of the one the document no longer lists.
      server_.route(path, ScriptedResponse::text(without_first[d].text));
      auto refreshed = refresh(subscription->id);
      ASSERT_TRUE(refreshed) << refreshed.error().message;
      // In the first shape 1007 usable servers remain, still over the cap: 1000 come back and s0
      // stays stored. In the second 999 remain, the document is complete, and s0 is deleted.
      EXPECT_EQ(refreshed->size(), shape.dropped > 0 ? 1000u : 999u);
      EXPECT_EQ(stored_by_name().count("s0"), shape.dropped > 0 ? 1u : 0u);
    }
  }
}

// A server stored before the address rule held (or written by hand into the
// file) goes at the next refresh, as its entry now gives no server.
TEST_F(SubscriptionCommandsTest, RefreshLetsGoOfAStoredServerTheRuleRefuses) {
  auto logs = std::make_shared<core::logs::LogManager>(app_.handle());
  app_.handle().states().manage(logs);
  serve(trojan_link("pw", "good.example.com", 443, "Good") + "\n");
  auto subscription = import();
  ASSERT_TRUE(subscription) << subscription.error().message;
  // A copy of the imported server, so it keeps the subscription's id and the refresh treats it as
  // one of its own. Without that it would count as a foreign server and not be removed.
  Server unusable = stored_servers().front();
  unusable.id = "stored-before";
  unusable.name = "Unspecified";
  unusable.address = "0.0.0.0";
  ASSERT_TRUE(server::modify_servers(app_.handle(), [&](std::vector<Server>& servers) {
    servers.push_back(unusable);
    return Result<void>{};
  }));

  // The document still lists the unusable server. It goes because its entry is refused before the
  // stored servers are matched with the document.
  serve(trojan_link("pw", "good.example.com", 443, "Good") + "\n" +
        trojan_link("pw", "0.0.0.0", 443, "Unspecified") + "\n");
  base::log::CaptureSink sink;
  auto refreshed = refresh(subscription->id);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  ASSERT_EQ(refreshed->size(), 1u);
  EXPECT_EQ((*refreshed)[0].name, "Good");
  const auto by_name = stored_by_name();
  EXPECT_EQ(by_name.size(), 1u);
  EXPECT_EQ(by_name.count("Unspecified"), 0u);
  const std::string told =
      "Subscription 'My feed': 1 of its servers left out, their address is not one a server can "
      "have (the first, 'Unspecified': Server address is an unspecified address (0.0.0.0 or ::): "
      "it names this machine, not a server)";
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, "[subscription/refresh] " + told));
  ASSERT_FALSE(logs->get_logs().empty());
  EXPECT_EQ(logs->get_logs().front().message, told);

  // A document of refused servers alone lists none the refresh can use.
  serve(trojan_link("pw", "1.2.3", 443, "Digits") + "\n");
  // "Good" is still stored and the document gives nothing usable, so the refresh fails and leaves
  // it in place. The message names the one refused server, which sets this case apart from an
  // empty document.
  auto none = refresh(subscription->id);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "The downloaded document of subscription 'My feed' lists no servers it can use (1 "
            "left out for their address); its 1 stored servers were left unchanged");
}

TEST_F(SubscriptionCommandsTest, FailedEmitIsLoggedAndChangesNothingElse) {
  // One server over the cap, just enough for the import to emit a truncation event, which then
  // fails.
  serve(numbered_feed(1001));
  app_.fail_emits("window gone");
  base::log::CaptureSink sink;
  auto subscription = import();
  ASSERT_TRUE(subscription) << subscription.error().message;
  EXPECT_EQ(stored_servers().size(), 1000u);
  // The warning carries the dropped count and the subscription id, so what the event would have
  // told is still in the log.
  EXPECT_TRUE(sink.contains(base::log::Level::Warn,
                            "failed to emit subscription-truncated event: window gone; dropped=1 "
                            "sub_id=" +
                                subscription->id));
}

TEST_F(SubscriptionCommandsTest, FavouriteToggledDuringTheDownloadIsKept) {
  serve(numbered_feed(2));
  auto subscription = import();
  ASSERT_TRUE(subscription) << subscription.error().message;
  const std::string id = stored_by_name()["n0"].id;

  // The server toggles the favourite while it answers the refresh's request.
  const std::string feed = numbered_feed(2);
  // The handler runs after the refresh has begun and before it has the document. Merging with a
  // copy of the servers read before the download would undo the toggle, so the refresh has to take
  // the stored state afterwards.
  server_.route("/feed", [&](const testing_support::RecordedRequest&) {
    EXPECT_TRUE(server::mutate_server(app_.handle(), id, [](Server& s) { s.favorite = true; }));
    return ScriptedResponse::text(feed);
  });
  auto refreshed = refresh(subscription->id);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_TRUE(stored_by_name()["n0"].favorite);
  EXPECT_TRUE((*refreshed)[0].favorite);
}

// The user renames the subscription and changes its interval while its
// document downloads: the import and the refresh set only the format and the
// update time, on the record as it is stored by then.
TEST_F(SubscriptionCommandsTest, EditsMadeDuringTheDownloadAreKept) {
  const std::string feed = numbered_feed(2);
  std::string edited_id;
  int edits = 0;
  // Called once for the import and once for the refresh, with another edit each time: "Renamed 1"
  // with an interval of 25, then "Renamed 2" with 26. That the import's call finds one record
  // shows that the subscription is stored before its download.
  server_.route("/feed", [&](const testing_support::RecordedRequest&) {
    auto list = subscription::list_subscriptions(app_.handle());
    EXPECT_TRUE(list && list->size() == 1u);
    if (list && !list->empty()) {
      subscription::Subscription edited = list->front();
      ++edits;
      edited.name = "Renamed " + std::to_string(edits);
      edited.auto_update_interval = 24 + static_cast<std::uint32_t>(edits);
      EXPECT_TRUE(subscription::update_subscription(app_.handle(), edited));
      edited_id = edited.id;
    }
    return ScriptedResponse::text(feed);
  });

  auto imported = import();
  ASSERT_TRUE(imported) << imported.error().message;
  // The import was called with the name "My feed" but returns the record as edited meanwhile, not
  // the one it first made.
  EXPECT_EQ(imported->name, "Renamed 1");
  EXPECT_EQ(imported->format, "url-list");
  EXPECT_EQ(stored_subscription(imported->id), *imported);

  ASSERT_TRUE(refresh(imported->id));
  const subscription::Subscription stored = stored_subscription(imported->id);
  EXPECT_EQ(stored.name, "Renamed 2");
  EXPECT_EQ(stored.auto_update_interval, 26u);
  EXPECT_EQ(stored.format, "url-list");
  EXPECT_EQ(stored_servers().size(), 2u);
}

TEST_F(SubscriptionCommandsTest, SubscriptionDeletedDuringItsDownloadGetsNoServers) {
  serve(numbered_feed(2));
  auto imported = import();
  ASSERT_TRUE(imported) << imported.error().message;
  const std::string feed = numbered_feed(3);
  // Deletes every subscription while the document is on its way, so the command comes back with
  // servers whose owner no longer exists. Storing them would leave servers that belong to no
  // listed subscription.
  server_.route("/feed", [&](const testing_support::RecordedRequest&) {
    auto list = subscription::list_subscriptions(app_.handle());
    for (const auto& s : list ? *list : std::vector<subscription::Subscription>{}) {
      EXPECT_TRUE(subscription::delete_subscription(app_.handle(), s.id));
    }
    return ScriptedResponse::text(feed);
  });
  const std::string deleted =
      "was deleted while its document was downloading; its servers "
      "were not stored";

  auto refreshed = refresh(imported->id);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message, "Subscription " + imported->id + " " + deleted);
  EXPECT_TRUE(stored_servers().empty());

  // The URL is free again after the deletion, so this import is not refused as a duplicate. It
  // stores a new record, which the handler deletes during the download.
  auto again = import();
  ASSERT_FALSE(again);
  // The id was made inside the failed import and is not known here, so the check looks for the
  // rest of the message.
  EXPECT_NE(again.error().message.find(deleted), std::string::npos) << again.error().message;
  EXPECT_TRUE(stored_servers().empty());
  EXPECT_TRUE(subscription::list_subscriptions(app_.handle())->empty());
}

// A deletion beside a refresh, at any moment of it: whichever comes first, no
// server of the deleted subscription is left.
TEST_F(SubscriptionCommandsTest, DeleteAndRefreshExcludeEachOther) {
  serve(numbered_feed(300));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Each round can import the same URL again because the round before it ended with the
    // subscription deleted.
    auto imported = import();
    ASSERT_TRUE(imported) << imported.error().message;
    std::thread deleter([&] {
      // Delays of 0 to 9 milliseconds, each used twice in the 20 rounds, let the deletion fall
      // before, during or after the refresh's own work.
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 10));
      EXPECT_TRUE(subscription::delete_subscription(app_.handle(), imported->id));
    });
    (void)refresh(imported->id);
    // The refresh may succeed or fail depending on which side came first, so its result is
    // ignored. The join must come before the check, which holds only once both have finished, and
    // before the locals used by the thread go away.
    deleter.join();
    EXPECT_TRUE(stored_servers().empty());
  }
}

TEST_F(SubscriptionCommandsTest, RefreshFailuresChangeNothing) {
  auto missing = refresh("no-such-id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Subscription no-such-id not found");

  serve(numbered_feed(2));
  auto subscription = import();
  ASSERT_TRUE(subscription) << subscription.error().message;
  const auto before = stored_servers();
  // The same URL now answers with an error status. The refresh must pass that on and leave the
  // servers of the earlier import as they were.
  server_.route("/feed", ScriptedResponse::text("down", 503, "Service Unavailable"));
  auto refreshed = refresh(subscription->id);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message, "HTTP error: 503 Service Unavailable");
  EXPECT_EQ(stored_servers(), before);
}

}  // namespace
