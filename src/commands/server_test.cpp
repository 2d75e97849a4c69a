/*
 * Runs the server commands against loopback sockets and checks both their answers and what they
 * leave in the stored list. Names resolve through a test DNS server, probes reach an open listener
 * or a closed port, and the URL test goes through a running engine to a local HTTP target. The
 * base fixture points the settings at the DNS server and has helpers to fill and read the list; a
 * derived one adds the HTTP target. Many checks index the list by position and so rely on servers
 * staying in the order they were added.
 */
#include "commands/server.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "testing/dns_server.h"
#include "testing/engine_fixture.h"
#include "testing/http_server.h"
#include "testing/loopback_listener.h"
#include "testing/scripted_resolver.h"
#include "testing/test_app.h"

namespace {

using server::Server;
using testing_support::TestApp;

// The ping is left unset, so the server counts as unmeasured. The status starts as "available", so
// "unavailable" later can only come from a stored failure.
Server make_server(std::string id, std::string address, std::uint16_t port, bool favorite = false) {
  Server server;
  server.id = id;
  server.name = "name-" + id;
  server.address = std::move(address);
  server.port = port;
  server.protocol = "trojan";
  server.password = "pw-" + id;
  server.status = "available";
  server.added_at = "2026-01-01T00:00:00+00:00";
  server.favorite = favorite;
  return server;
}

class ServerCommandsTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the address of dns_ is known. The
  // adapter list and the resolvers are in place before a test starts its first command.
  ServerCommandsTest() {
    app_.platform().adapters->adapters =
        std::vector<platform::NetworkAdapter>{testing_support::physical_adapter()};
    use_resolver(dns_.address());
  }

  // Both resolvers get the same address, so a query has nowhere else to go. A fresh config is
  // written, which puts all other settings back to their defaults.
  void use_resolver(const std::string& address) {
    config::app_config::AppConfig config;
    config.probe_dns_primary = address;
    config.probe_dns_secondary = address;
    ASSERT_TRUE(config::app_config::update_config(app_.handle(), config));
  }

  // Servers are added one at a time, so the order given here is the order that stored() returns
  // and that index checks depend on.
  void store(const std::vector<Server>& servers) {
    for (const Server& server : servers) ASSERT_TRUE(server::add_server(app_.handle(), server));
  }

  std::vector<Server> stored() { return server::list_servers(app_.handle()).value(); }

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const Server& server : stored()) out.push_back(server.id);
    return out;
  }

  TestApp app_;
  testing_support::DnsServer dns_;
};

TEST_F(ServerCommandsTest, PingServerStoresEachOutcome) {
  testing_support::LoopbackListener open;
  // "up" has a name to resolve and "down" a literal address, so the two cover a probe with a
  // lookup and one without.
  store({make_server("up", "up.test", open.port()),
         make_server("down", "127.0.0.1", testing_support::closed_loopback_port())});
  dns_.set("up.test", {.v4 = {"127.0.0.1"}});

  Result<std::uint64_t> missing = app_.run(commands::server::ping_server(app_.handle(), "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Server nope not found");
  // The unknown id is refused before any name is looked up.
  EXPECT_EQ(dns_.queries(), 0u);

  Result<std::uint64_t> up = app_.run(commands::server::ping_server(app_.handle(), "up"));
  ASSERT_TRUE(up) << up.error().message;
  // Even a loopback connection that is over at once must count as at least 1, never as 0.
  EXPECT_GE(*up, 1u);
  Result<std::uint64_t> down = app_.run(commands::server::ping_server(app_.handle(), "down"));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("Connection failed: ")) << down.error().message;

  const std::vector<Server> after = stored();
  EXPECT_EQ(after[0].ping, *up);
  EXPECT_EQ(after[0].status, "available");
  // The failure was answered as an error and must be stored too: still no ping, and the status
  // changed from its initial "available".
  EXPECT_EQ(after[1].ping, std::nullopt);
  EXPECT_EQ(after[1].status, "unavailable");
}

TEST_F(ServerCommandsTest, TestAllAnswersInCompletionOrderAndStoresEveryOutcome) {
  // An empty store gives an empty answer here, not an error as in auto_select_server.
  auto empty = app_.run(commands::server::test_all_servers(app_.handle()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  testing_support::LoopbackListener open;
  const std::uint16_t closed = testing_support::closed_loopback_port();
  // The slow one is first in the store; its name answers late.
  dns_.set("slow.test", {.v4 = {"127.0.0.1"}, .delay = std::chrono::milliseconds(300)});
  dns_.set("fast.test", {.v4 = {"127.0.0.1"}});
  store({make_server("slow", "slow.test", open.port()),
         make_server("fast", "fast.test", open.port()),
         make_server("refused", "127.0.0.1", closed)});
  auto results = app_.run(commands::server::test_all_servers(app_.handle()));
  ASSERT_TRUE(results) << results.error().message;
  ASSERT_EQ(results->size(), 3u);
  // "slow" is first in the store but its DNS answer comes 300 ms late, so it has to finish last.
  // The order of the other two is left open.
  EXPECT_EQ(results->back().id, "slow");
  // A missing id gives the end position, 3, so the comparison below fails for it when it stands on
  // the left.
  const auto position = [&](const std::string& id) {
    return std::find_if(results->begin(), results->end(),
                        [&](const auto& result) { return result.id == id; }) -
           results->begin();
  };
  EXPECT_LT(position("fast"), position("slow"));
  for (const commands::server::ServerTestResult& result : *results) {
    SCOPED_TRACE(result.id);
    // Exactly one of the two is set when has_value differs between them.
    EXPECT_NE(result.latency.has_value(), result.error.has_value());
  }
  const commands::server::ServerTestResult& refused = (*results)[position("refused")];
  // The 38 characters end just after the "error" key, because the text that follows depends on the
  // system. The unset latency must appear as null and not be left out.
  EXPECT_EQ(base::json::to_compact_text(refused).substr(0, 38),
            R"({"id":"refused","latency":null,"error")");

  for (const Server& server : stored()) {
    SCOPED_TRACE(server.id);
    // A successful probe shows in the ping, since the status was "available" from the start; a
    // failed one shows in the status.
    EXPECT_EQ(server.ping.has_value(), server.id != "refused");
    EXPECT_EQ(server.status, server.id == "refused" ? "unavailable" : "available");
  }
}

TEST_F(ServerCommandsTest, TestAllRunsAtMostTenProbesAtOnce) {
  // Every query is held; the test releases them once no more arrive.
  std::mutex mutex;
  std::vector<testing_support::ScriptedQuery> held;
  // The callback can run while the test thread empties the list, hence the mutex. Returning no
  // datagrams leaves the query unanswered and its probe waiting in its slot.
  testing_support::ScriptedResolver resolver([&](const testing_support::ScriptedQuery& query) {
    std::lock_guard lock(mutex);
    held.push_back(query);
    return std::vector<testing_support::ScriptedDatagram>();
  });
  use_resolver(resolver.address());
  testing_support::LoopbackListener open;
  std::vector<Server> servers;
  // Each server has its own name, so each probe needs its own query and the query count stands for
  // the number of probes started. The 25 servers make waves of 10, 10 and 5.
  for (int i = 0; i < 25; ++i) {
    servers.push_back(
        make_server("s" + std::to_string(i), "host" + std::to_string(i) + ".test", open.port()));
  }
  store(servers);
  // run returns only when the command ends, and the command waits for replies sent from this
  // thread, so it has to run on another one.
  auto future = std::async(std::launch::async, [this] {
    return app_.run(commands::server::test_all_servers(app_.handle()));
  });

  std::size_t answered = 0;
  for (std::size_t wave : {10u, 10u, 5u}) {
    SCOPED_TRACE(answered);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline only stops the test from hanging when queries fail to arrive; the assertion
    // after the loop reports the shortfall.
    while (resolver.queries() < answered + wave && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A settling pause: a probe beyond the bound would show up meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The expected totals are 10, 20 and 25. Equality catches both a probe too many and a slot
    // left idle.
    ASSERT_EQ(resolver.queries(), answered + wave);
    std::vector<testing_support::ScriptedDatagram> replies;
    {
      std::lock_guard lock(mutex);
      for (const auto& query : held) {
        // Each reply is built from the bytes of its own query and goes back to that query's
        // sender, so it matches the lookup that is waiting for it.
        replies.push_back(
            {testing_support::dns_reply(query.bytes, {testing_support::a_record("127.0.0.1")}),
             query.client});
      }
      // Emptied under the same lock and before the replies go out, so no query of the next wave is
      // thrown away.
      held.clear();
    }
    // Sent after the lock is released: the replies free slots, and the new queries that follow
    // need the mutex in the callback.
    resolver.send(std::move(replies));
    answered += wave;
  }
  auto results = future.get();
  ASSERT_TRUE(results) << results.error().message;
  EXPECT_EQ(results->size(), 25u);
}

TEST_F(ServerCommandsTest, AutoSelectProbesOnlyWhenNothingIsMeasured) {
  testing_support::LoopbackListener open;
  // The measured server has a closed port and the unmeasured one an open port. Had the command
  // probed, "faster" would have been chosen.
  Server measured = make_server("measured", "127.0.0.1", testing_support::closed_loopback_port());
  measured.ping = 900;
  Server faster = make_server("faster", "127.0.0.1", open.port());
  store({faster, measured});
  auto chosen = app_.run(commands::server::auto_select_server(app_.handle()));
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(chosen->id, "measured");
  EXPECT_EQ(stored()[0].ping, std::nullopt);  // Nothing was probed.

  // With the only measured server gone no ping is left, so the next call has to probe both
  // remaining servers.
  ASSERT_TRUE(server::delete_server(app_.handle(), "measured"));
  store({make_server("refused", "127.0.0.1", testing_support::closed_loopback_port())});
  chosen = app_.run(commands::server::auto_select_server(app_.handle()));
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(chosen->id, "faster");
  // The probes run by the choice are stored as well, the success as a ping and the failure as a
  // status.
  EXPECT_TRUE(stored()[0].ping.has_value());
  EXPECT_EQ(stored()[1].status, "unavailable");

  ASSERT_TRUE(server::delete_server(app_.handle(), "faster"));
  ASSERT_TRUE(server::delete_server(app_.handle(), "refused"));
  chosen = app_.run(commands::server::auto_select_server(app_.handle()));
  ASSERT_FALSE(chosen);
  // With nothing to probe, the error comes from the choice itself.
  EXPECT_EQ(chosen.error().message, "No servers available");
}

TEST_F(ServerCommandsTest, ToggleFavoriteFlipsOnlyTheFlag) {
  store({make_server("a", "a.test", 1), make_server("b", "b.test", 2)});
  // Whole records are compared later, so a toggle that disturbed another compared field would
  // show.
  const std::vector<Server> before = stored();
  ASSERT_TRUE(commands::server::toggle_favorite(app_.handle(), "b"));
  EXPECT_TRUE(stored()[1].favorite);
  ASSERT_TRUE(commands::server::toggle_favorite(app_.handle(), "b"));
  EXPECT_EQ(stored(), before);
  // Ids are matched by case: "B" is not "b". The failed call must leave the list as it was.
  Result<void> unknown = commands::server::toggle_favorite(app_.handle(), "B");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Server B not found");
  EXPECT_EQ(stored(), before);
}

TEST_F(ServerCommandsTest, ManualEntryAddsAPastedLinkOfAnyScheme) {
  store({make_server("a", "a.test", 1)});
  // The blanks and line breaks around the link stand for a careless paste and must not matter. The
  // part after # becomes the server's name.
  const std::string link = " \n trojan://secret@trojan.test:443?sni=x.test#Mine \r\n";
  Result<Server> added = commands::server::add_server_manual(app_.handle(), link);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->protocol, "trojan");
  EXPECT_EQ(added->name, "Mine");
  EXPECT_FALSE(added->favorite);
  EXPECT_EQ(added->subscription_id, std::nullopt);
  // The answer has to equal the stored record, which add_server puts at the end of the list.
  EXPECT_EQ(stored().back(), *added);

  // The same link a second time is refused as a duplicate.
  Result<Server> again = commands::server::add_server_manual(app_.handle(), link);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Server trojan.test:443 (trojan) already exists");
  Result<Server> unsupported = commands::server::add_server_manual(app_.handle(), "http://x");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message,
            "Unsupported link format. Supported: vless://, vmess://, trojan://, ss://, "
            "hysteria2://, hy2://, tuic://");
  // An unspecified address names this machine; a zoned link-local one is a
  // server's, in a URL-form link as in an ss link.
  Result<Server> unspecified =
      commands::server::add_server_manual(app_.handle(), "vless://id@[::]:443#Here");
  ASSERT_FALSE(unspecified);
  EXPECT_EQ(unspecified.error().message,
            "Server address is an unspecified address (0.0.0.0 or ::): it names this machine, not "
            "a server");
  Result<Server> zoned =
      commands::server::add_server_manual(app_.handle(), "vless://id@[fe80::1%25eth0]:443#Near");
  ASSERT_TRUE(zoned) << zoned.error().message;
  // The address keeps its brackets and the escaped zone exactly as they stand in the link.
  EXPECT_EQ(zoned->address, "[fe80::1%25eth0]");
  // One stored at the start, the trojan link and the zoned link make three; the three refused
  // links added nothing.
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(ServerCommandsTest, ReorderFavoritesPutsTheNamedFavoritesFirst) {
  using Ids = std::vector<std::string>;
  struct Row {
    const char* name;
    Ids order;
    Ids expected;  // empty: refused
  };
  // Stored: p (plain), f1, q (plain), f2, f3.
  const Row rows[] = {
      {"all favourites", {"f3", "f1", "f2"}, {"f3", "f1", "f2", "p", "q"}},
      {"none named", {}, {"p", "f1", "q", "f2", "f3"}},
      {"some favourites", {"f2"}, {"f2", "p", "f1", "q", "f3"}},
      {"a plain server named stays in place", {"q", "f3"}, {"f3", "p", "f1", "q", "f2"}},
      {"a repeated id places its server once", {"f2", "f1", "f2"}, {"f2", "f1", "p", "q", "f3"}},
      {"an unknown id", {"f1", "ghost", "other"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new app for each row, so the order written by one row cannot become the starting point of
    // the next.
    TestApp app;
    for (const Server& server :
         {make_server("p", "p.test", 1), make_server("f1", "f1.test", 1, true),
          make_server("q", "q.test", 1), make_server("f2", "f2.test", 1, true),
          make_server("f3", "f3.test", 1, true)}) {
      ASSERT_TRUE(server::add_server(app.handle(), server));
    }
    Result<void> reordered = commands::server::reorder_favorites(app.handle(), row.order);
    Ids now;
    for (const Server& server : server::list_servers(app.handle()).value())
      now.push_back(server.id);
    if (row.expected.empty()) {
      ASSERT_FALSE(reordered);
      // The ids are handled in turn, so "ghost" is reported and "other" is never reached.
      EXPECT_EQ(reordered.error().message, "Server 'ghost' not found during reorder");
      // The valid f1 before the unknown id must not have moved either: the order is written whole
      // or not at all.
      EXPECT_EQ(now, (Ids{"p", "f1", "q", "f2", "f3"}));
    } else {
      ASSERT_TRUE(reordered) << reordered.error().message;
      EXPECT_EQ(now, row.expected);
    }
  }
}

}  // namespace

namespace {

class UrlTestCommandTest : public ServerCommandsTest {
 protected:
  // Writes a whole new config, so the resolvers set by the base constructor go back to their
  // defaults. A test that needs both has to set them in one config.
  void point_at(const std::string& url) {
    config::app_config::AppConfig config;
    config.connectivity_url = url;
    ASSERT_TRUE(config::app_config::update_config(app_.handle(), config));
  }
  testing_support::HttpServer target_;
};

TEST_F(UrlTestCommandTest, StoresTheLatencyOfTheServerTheEngineUses) {
  store({make_server("a", "127.0.0.1", 1), make_server("b", "127.0.0.1", 2)});
  target_.route("/generate_204", testing_support::ScriptedResponse::text("", 204, "No Content"));
  target_.route("/missing", testing_support::ScriptedResponse::text("no", 404, "Nope"));
  point_at(target_.url("/generate_204", "probe.test"));
  // Starts the engine with "a" as the server in use; the ports used below are taken from it.
  engine_fixture::RunningEngine engine(app_, "a");

  Result<std::uint64_t> latency =
      app_.run(commands::server::url_test_server(app_.handle(), "a", engine.socks_port));
  ASSERT_TRUE(latency) << latency.error().message;
  EXPECT_EQ(stored()[0].url_test_latency, *latency);
  // The measurement is one request to the target. This count is the baseline for the refusals that
  // follow.
  ASSERT_EQ(target_.requests().size(), 1u);

  // Another server, or another port: the engine did not carry it there.
  struct Row {
    const char* id;
    std::uint16_t port;
    const char* message;
  };
  // The first two rows each change one thing from the call that worked, the server or the port.
  // The third fails earlier, because the id is not in the store.
  const Row rows[] = {
      {"b", engine.socks_port,
       "URL test of server b needs the running engine on port {} to use "
       "that server"},
      {"a", engine.http_port,
       "URL test of server a needs the running engine on port {} to use "
       "that server"},
      {"ghost", engine.socks_port, "Server ghost not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    Result<std::uint64_t> refused =
        app_.run(commands::server::url_test_server(app_.handle(), row.id, row.port));
    ASSERT_FALSE(refused);
    std::string expected = row.message;
    // The ports are known only at run time, so the placeholder is filled in from the row. The
    // "ghost" message has none and is used as it stands.
    if (auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, std::to_string(row.port));
    }
    EXPECT_EQ(refused.error().message, expected);
  }
  EXPECT_EQ(stored()[1].url_test_latency, std::nullopt);
  // Still the single request from the first measurement: a refused call sends nothing to the
  // target.
  EXPECT_EQ(target_.requests().size(), 1u);

  point_at(target_.url("/missing", "probe.test"));
  Result<std::uint64_t> missing =
      app_.run(commands::server::url_test_server(app_.handle(), "a", engine.socks_port));
  ASSERT_FALSE(missing);
  // A reply with an error status counts as a failed test. The message has the standard phrase for
  // 404, not the "Nope" that the target sent.
  EXPECT_EQ(missing.error().message, "HTTP 404 Not Found");
  // The failed test leaves the latency stored earlier in place.
  EXPECT_EQ(stored()[0].url_test_latency, *latency);
}

}  // namespace
