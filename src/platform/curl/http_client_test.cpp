// The HTTP client against the loopback test server. Every request binds its
// local end to 127.0.0.1, so even a broken pin cannot reach another machine.

#include "platform/http_client.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/internet_settings.h"
#include "testing/http_server.h"
#include "testing/loopback_listener.h"
#include "testing/scratch_internet_settings.h"

namespace {

using testing_support::HttpServer;
using testing_support::ScriptedResponse;
using namespace std::chrono_literals;

// What one exchange left behind, filled in as the callbacks run. An empty head means the head
// callback was not reached, which lets the tests tell a failure before the head from one after it.
// The body keeps the bytes that arrived even when the result is an error.
struct Outcome {
  Result<void> result;
  std::optional<platform::HttpResponseHead> head;
  std::string body;
  // Counts calls of the body callback, which need not match the pieces the server wrote.
  int chunks = 0;
};

// Leaves the proxy mode at its default, and the test with the dead proxy variables relies on that.
// Tests that need another mode, time limit or pin change the returned request.
platform::HttpRequest loopback_request(std::string url) {
  platform::HttpRequest request;
  request.url = std::move(url);
  request.timeout = 20s;
  request.local_address = "127.0.0.1";
  return request;
}

// Builds a new client for each call, so nothing carries over between two sends. Tests that need
// one client across several exchanges call the client directly instead.
Outcome send(const platform::HttpRequest& request,
             platform::BodyAction action = platform::BodyAction::Read) {
  Outcome outcome{Result<void>{}, std::nullopt, {}, 0};
  auto client = platform::make_http_client();
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void. The
  // early return then avoids using a client that does not exist, and the recorded failure still
  // fails the test.
  EXPECT_TRUE(client) << client.error().message;
  if (!client) return outcome;
  outcome.result = (*client)->send(
      request,
      [&](const platform::HttpResponseHead& head) -> Result<platform::BodyAction> {
        outcome.head = head;
        return action;
      },
      [&](std::string_view chunk) -> Result<void> {
        outcome.body += chunk;
        ++outcome.chunks;
        return {};
      });
  return outcome;
}

// Changes the whole process, so a caller has to clear the value again. With an empty value Windows
// removes the variable, while the other branch leaves it defined but empty.
void set_environment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

// Points the usual proxy variables at a dead port while it exists.
class DeadProxyEnvironment {
 public:
  DeadProxyEnvironment() {
    for (const char* name : NAMES) set_environment(name, "http://127.0.0.1:9");
  }
  // Runs on each way out of the test, a failed ASSERT included, so tests that run later in the
  // process do not inherit the dead port.
  ~DeadProxyEnvironment() {
    for (const char* name : NAMES) set_environment(name, "");
  }

 private:
  // The plain http name is in small letters because libcurl does not read HTTP_PROXY in capitals.
  // The ALL_PROXY pair covers the fallback that applies to every scheme.
  static constexpr const char* NAMES[] = {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
};

TEST(HttpClientTest, GetDeliversHeadAndBodyAndSendsUserAgent) {
  HttpServer server;
  // An unusual status and an invented phrase show that both values come from the response itself,
  // not from a table of known codes.
  ScriptedResponse response = ScriptedResponse::text("hello, pieces", 203, "Odd Phrase");
  response.headers.emplace_back("X-Extra", "one");
  // The 13 bytes leave as 4, 4, 4 and 1. Without the pause below they could merge into a single
  // read, and the check for more than one chunk would fail.
  response.piece_size = 4;
  response.pause_between_pieces = 20ms;
  server.route("/doc?x=1", response);

  platform::HttpRequest request = loopback_request(server.url("/doc?x=1"));
  request.user_agent = "Tessal/1.0";
  const Outcome outcome = send(request);

  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  ASSERT_TRUE(outcome.head);
  EXPECT_EQ(outcome.head->status_code, 203);
  EXPECT_EQ(outcome.head->reason_phrase, "Odd Phrase");
  // Asked in small letters although the server sent X-Extra: header names have to match whatever
  // their case.
  EXPECT_EQ(outcome.head->header("x-extra"), "one");
  EXPECT_EQ(outcome.head->content_length(), 13u);
  EXPECT_EQ(outcome.body, "hello, pieces");
  // No exact count, since the network may still join neighbouring pieces.
  EXPECT_GT(outcome.chunks, 1);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "Tessal/1.0");
}

TEST(HttpClientTest, ChunkedAndCloseDelimitedBodiesArriveWhole) {
  HttpServer server;
  for (auto framing : {ScriptedResponse::Framing::Chunked, ScriptedResponse::Framing::Close}) {
    ScriptedResponse response = ScriptedResponse::text(std::string(100000, 'z'));
    response.framing = framing;
    // The body goes out as three pieces of 30000 bytes and one of 10000, so it has to be put
    // together from several writes.
    response.piece_size = 30000;
    server.route("/doc", response);
    const Outcome outcome = send(loopback_request(server.url("/doc")));
    ASSERT_TRUE(outcome.result) << outcome.result.error().message;
    EXPECT_EQ(outcome.body.size(), 100000u);
    // Neither framing announces a length, so the head must report none at all instead of zero or
    // the size received.
    EXPECT_FALSE(outcome.head->content_length());
  }
}

TEST(HttpClientTest, NoProxyModeIgnoresProxyEnvironment) {
  HttpServer server;
  server.route("/doc", ScriptedResponse::text("direct"));
  // If the client read these variables, it would connect to port 9 and the request would fail
  // instead of answering "direct".
  DeadProxyEnvironment environment;
  const Outcome outcome = send(loopback_request(server.url("/doc")));
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(outcome.body, "direct");
}

TEST(HttpClientTest, ExplicitHttpProxyCarriesEveryRequest) {
  // The test server plays the proxy: it sees the absolute target.
  HttpServer proxy;
  // The route is the full URL because a client writes the absolute target in the request line when
  // it talks to an HTTP proxy. The name feed.test needs no lookup here: the client connects to the
  // proxy's address.
  proxy.route("http://feed.test/doc", ScriptedResponse::text("via proxy"));
  platform::HttpRequest request = loopback_request("http://feed.test/doc");
  request.proxy_mode = platform::ProxyMode::Explicit;
  request.proxy_url = proxy.url("");
  const Outcome outcome = send(request);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(outcome.body, "via proxy");
}

TEST(HttpClientTest, SystemModeFollowsTheInternetSettingsAtEachRequest) {
  // The test servers play the proxies: they see absolute targets.
  HttpServer settings_proxy;
  HttpServer environment_proxy;
  HttpServer target;
  settings_proxy.route("http://feed.test/doc", ScriptedResponse::text("settings proxy"));
  environment_proxy.route("http://feed.test/doc", ScriptedResponse::text("environment proxy"));
  target.route("/doc", ScriptedResponse::text("direct"));
  settings_proxy.route(target.url("/doc"), ScriptedResponse::text("settings proxy"));
  const std::string proxy_address = "127.0.0.1:" + std::to_string(settings_proxy.port());
  // Carries the target's port, so the pin below can lead a direct connection to the target. The
  // settings proxy has a route for the same URL, so the answer alone tells which way the request
  // went.
  const std::string pinned_url = "http://feed.test:" + std::to_string(target.port()) + "/doc";
  settings_proxy.route(pinned_url, ScriptedResponse::text("settings proxy"));

  testing_support::ScratchInternetSettings scratch;
  // Writes to the same location the client's store reads. The key lives for one call, so it is
  // released before the next request.
  const auto put = [&](std::string_view name, platform::SettingValue value) {
    auto key = scratch.store().open(platform::KeyAccess::Write);
    ASSERT_TRUE(key) << key.error().message;
    ASSERT_TRUE((*key)->write(name, value));
  };
  // Encodes ASCII as little-endian UTF-16 with a closing zero unit: "ab" becomes 61 00 62 00 00
  // 00, and an empty string becomes 00 00. Other characters would need a real conversion.
  const auto text = [](std::string_view ascii) {
    std::vector<std::uint8_t> bytes;
    for (char c : ascii) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
    bytes.insert(bytes.end(), {0, 0});
    return platform::SettingValue{platform::SettingType::Sz, bytes};
  };
  // One client for every row: the settings are read at each request.
  auto client = platform::make_http_client(std::shared_ptr<platform::InternetSettingsStore>(
      platform::make_internet_settings_store(scratch.location())));
  ASSERT_TRUE(client);
  set_environment("http_proxy", environment_proxy.url("").c_str());
  // Clears the variable when the test ends, also when an ASSERT in the loop returns early.
  struct Unset {
    ~Unset() { set_environment("http_proxy", ""); }
  } unset;

  struct Row {
    const char* name;
    std::uint8_t enable;
    std::string server;
    std::string bypass;
    std::string url;
    // Each server replies with its own text, so this names the route the request must take.
    const char* answer;
  };
  // Port 9 stands wherever the configured proxy must not be used, so a wrong choice fails to
  // connect instead of passing unnoticed. In the row with "<local>;*.test", the first entry does
  // not cover feed.test, which contains a dot; the second one does.
  const Row rows[] = {
      {"switched off: the environment decides", 0, proxy_address, "", "http://feed.test/doc",
       "environment proxy"},
      {"one proxy for every scheme", 1, proxy_address, "", "http://feed.test/doc",
       "settings proxy"},
      {"the entry of the scheme", 1, "https=127.0.0.1:9;http=" + proxy_address, "",
       "http://feed.test/doc", "settings proxy"},
      {"loopback is exempt by itself", 1, "127.0.0.1:9", "", target.url("/doc"), "direct"},
      {"<-loopback> sends loopback through the proxy", 1, proxy_address, "<-loopback>",
       target.url("/doc"), "settings proxy"},
      {"a listed name goes direct", 1, "127.0.0.1:9", "<local>;*.test", pinned_url, "direct"},
      {"an unlisted name goes through", 1, proxy_address, "*.example", pinned_url,
       "settings proxy"},
      {"no entry for the scheme: direct", 1, "https=127.0.0.1:9", "", pinned_url, "direct"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A DWORD is stored with its low byte first, so 1 becomes 01 00 00 00.
    put("ProxyEnable", platform::SettingValue{platform::SettingType::Dword, {row.enable, 0, 0, 0}});
    put("ProxyServer", text(row.server));
    put("ProxyOverride", text(row.bypass));
    platform::HttpRequest request = loopback_request(row.url);
    request.proxy_mode = platform::ProxyMode::System;
    // A name sent direct connects to the target server, never to a lookup.
    request.pins.push_back({"feed.test", target.port(), {"127.0.0.1"}});
    std::string body;
    // Uses the shared client, not the helper above, which would build a new one per row and hide
    // settings that were read once and kept.
    Result<void> sent = (*client)->send(
        request,
        [](const platform::HttpResponseHead&) -> Result<platform::BodyAction> {
          return platform::BodyAction::Read;
        },
        [&](std::string_view chunk) -> Result<void> {
          body += chunk;
          return {};
        });
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(body, row.answer);
  }
}

TEST(HttpClientTest, Socks5ResolvesHereAndSocks5hLetsTheProxyResolve) {
  HttpServer server;
  server.route("/doc", ScriptedResponse::text("through socks"));
  testing_support::Socks5Proxy proxy;
  const std::string port = std::to_string(server.port());
  struct Row {
    const char* scheme;
    std::string expected_target;
  };
  const Row rows[] = {
      // Here the pin answers the lookup, and the proxy gets the address.
      {"socks5", "127.0.0.1:" + port},
      // The proxy gets the name itself.
      {"socks5h", "feed.test:" + port},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scheme);
    platform::HttpRequest request = loopback_request(server.url("/doc", "feed.test"));
    request.proxy_mode = platform::ProxyMode::Explicit;
    request.proxy_url = std::string(row.scheme) + "://127.0.0.1:" + std::to_string(proxy.port());
    request.pins.push_back({"feed.test", server.port(), {"127.0.0.1"}});
    const Outcome outcome = send(request);
    ASSERT_TRUE(outcome.result) << outcome.result.error().message;
    EXPECT_EQ(outcome.body, "through socks");
    // Fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(proxy.targets().empty());
    // The proxy serves both rows and collects their targets, so the last entry belongs to this
    // row.
    EXPECT_EQ(proxy.targets().back(), row.expected_target);
  }
}

TEST(HttpClientTest, PinnedNamesAndLiteralsConnectOnlyToThePinnedAddress) {
  HttpServer server;
  server.route("/doc", ScriptedResponse::text("pinned"));
  struct Row {
    const char* name;
    std::string host;
    std::string expected_host_header;
  };
  const std::string port = std::to_string(server.port());
  const Row rows[] = {
      // No resolver knows this name: only the pin can make it work.
      {"name", "feed.test", "feed.test:" + port},
      {"public IPv4 literal", "198.51.100.7", "198.51.100.7:" + port},
      {"public IPv6 literal", "[2606:4700::1111]", "[2606:4700::1111]:" + port},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::HttpRequest request = loopback_request(server.url("/doc", row.host));
    // The pin spells the host as the URL does, brackets of the IPv6 literal included.
    request.pins.push_back({row.host, server.port(), {"127.0.0.1"}});
    const Outcome outcome = send(request);
    ASSERT_TRUE(outcome.result) << outcome.result.error().message;
    EXPECT_EQ(outcome.body, "pinned");
    // The pin changes where the connection goes, not what is asked for: the Host header keeps the
    // host of the URL.
    EXPECT_EQ(server.requests().back().header("Host"), row.expected_host_header);
  }
}

TEST(HttpClientTest, RedirectsComeBackUnfollowed) {
  HttpServer server;
  server.route("/from", ScriptedResponse::redirect("/to", 301, "Moved Permanently"));
  // This route exists so that a followed redirect would succeed and show up as a second request in
  // the count below.
  server.route("/to", ScriptedResponse::text("target"));
  const Outcome outcome = send(loopback_request(server.url("/from")), platform::BodyAction::Skip);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(outcome.head->status_code, 301);
  EXPECT_EQ(outcome.head->header("Location"), "/to");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClientTest, TimeOutBeforeHeadAndDuringBody) {
  HttpServer server;
  ScriptedResponse late = ScriptedResponse::text("late");
  late.delay_before_head = 5s;
  server.route("/late", late);
  ScriptedResponse stalled = ScriptedResponse::text(std::string(1000, 'a'));
  // Only 100 of the 1000 bytes arrive before the server goes quiet, so the limit strikes after the
  // head.
  stalled.stall_after_bytes = 100;
  server.route("/stalled", stalled);

  platform::HttpRequest request = loopback_request(server.url("/late"));
  request.timeout = 300ms;
  Outcome outcome = send(request);
  ASSERT_FALSE(outcome.result);
  EXPECT_NE(outcome.result.error().message.find("timed out"), std::string::npos)
      << outcome.result.error().message;
  EXPECT_FALSE(outcome.head);

  // The request keeps its 300ms limit from the first half.
  request.url = server.url("/stalled");
  outcome = send(request);
  ASSERT_FALSE(outcome.result);
  EXPECT_NE(outcome.result.error().message.find("timed out"), std::string::npos)
      << outcome.result.error().message;
  EXPECT_TRUE(outcome.head);
  // Bytes that came before the stall were delivered, though the exchange as a whole failed.
  EXPECT_EQ(outcome.body.size(), 100u);
}

// A cancellation fired from another thread ends the exchange at once, while
// it waits for the head or inside the body; one fired before sends nothing.
TEST(HttpClientTest, CancellationEndsTheExchangeInAnyPhase) {
  HttpServer server;
  std::promise<void> head_asked;
  std::atomic<bool> first_ask{true};
  server.route("/late", [&](const testing_support::RecordedRequest&) {
    // Setting a promise twice throws, so only the first request for this path signals. The signal
    // comes once the server has the request, and the head is then held back for an hour.
    if (first_ask.exchange(false)) head_asked.set_value();
    ScriptedResponse late = ScriptedResponse::text("late");
    late.delay_before_head = 1h;
    return late;
  });
  ScriptedResponse stalled = ScriptedResponse::text(std::string(1000, 'a'));
  stalled.stall_after_bytes = 10;
  server.route("/stalled", stalled);
  auto client = platform::make_http_client();
  ASSERT_TRUE(client) << client.error().message;

  enum class When { BeforeTheExchange, WaitingForTheHead, InsideTheBody };
  struct Row {
    const char* phase;
    When when;
    const char* path;
    std::size_t body_bytes;
    // How many requests the server must record in this row, on top of those from earlier rows.
    std::size_t requests;
  };
  // Only one row may wait for the head, because head_asked is shared by all rows and its future
  // can be taken just once.
  const Row rows[] = {
      {"waiting for the head", When::WaitingForTheHead, "/late", 0, 1},
      {"inside the body", When::InsideTheBody, "/stalled", 10, 1},
      {"before the exchange", When::BeforeTheExchange, "/late", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.phase);
    const std::size_t requests_before = server.requests().size();
    const base::Cancellation cancel;
    platform::HttpRequest request = loopback_request(server.url(row.path));
    // Far longer than the canceller's wait, so the time limit cannot be what ends the exchange.
    request.timeout = 1h;
    request.cancel = &cancel;
    std::promise<void> body_seen;
    std::string body;
    std::thread canceller;
    if (row.when == When::BeforeTheExchange) {
      cancel.cancel();
    } else {
      std::future<void> moment =
          row.when == When::InsideTheBody ? body_seen.get_future() : head_asked.get_future();
      // Bounded only so that a broken exchange fails the test instead of
      // hanging it.
      canceller = std::thread([&cancel, moment = std::move(moment)] {
        moment.wait_for(60s);
        cancel.cancel();
      });
    }
    Result<void> result = (*client)->send(
        request,
        [](const platform::HttpResponseHead&) -> Result<platform::BodyAction> {
          return platform::BodyAction::Read;
        },
        [&](std::string_view chunk) -> Result<void> {
          // Signals only on the chunk that reaches the expected size. If 10 bytes come as 4 and 6,
          // the second chunk sets the promise, and any later one finds the body no longer short.
          // With an expected size of 0 it does not fire.
          const bool was_short = body.size() < row.body_bytes;
          body += chunk;
          if (was_short && body.size() >= row.body_bytes) body_seen.set_value();
          return {};
        });
    // Must come before the assertions: an ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process. The thread also refers to cancel, which lives only
    // for this row.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "cancelled");
    EXPECT_EQ(body.size(), row.body_bytes);
    EXPECT_EQ(server.requests().size(), requests_before + row.requests);
  }
}

TEST(HttpClientTest, CallbackErrorsAbortAndComeBackUnchanged) {
  HttpServer server;
  server.route("/doc", ScriptedResponse::text(std::string(50000, 'b')));
  auto client = platform::make_http_client();
  ASSERT_TRUE(client);
  const platform::HttpRequest request = loopback_request(server.url("/doc"));

  Result<void> result = (*client)->send(
      request,
      [](const platform::HttpResponseHead&) -> Result<platform::BodyAction> {
        return Error{"head refused"};
      },
      [](std::string_view) -> Result<void> { return {}; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "head refused");

  // Sent on the client whose previous exchange was aborted, so this also shows that a refused head
  // leaves it usable.
  result = (*client)->send(
      request,
      [](const platform::HttpResponseHead&) -> Result<platform::BodyAction> {
        return platform::BodyAction::Read;
      },
      [](std::string_view) -> Result<void> { return Error{"chunk refused"}; });
  ASSERT_FALSE(result);
  // Compared as a whole, so a prefix or wrapper added around the callback's own error would fail
  // here.
  EXPECT_EQ(result.error().message, "chunk refused");
}

TEST(HttpClientTest, PutSendsMethodAndBody) {
  HttpServer server;
  // A 204 has no body, so this exchange must finish on the head alone.
  server.route("/proxies/proxy-out", ScriptedResponse::text("", 204, "No Content"));
  platform::HttpRequest request = loopback_request(server.url("/proxies/proxy-out"));
  request.method = "PUT";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = R"({"name":"x"})";
  const Outcome outcome = send(request);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(outcome.head->status_code, 204);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "PUT");
  EXPECT_EQ(server.requests()[0].body, R"({"name":"x"})");
  EXPECT_EQ(server.requests()[0].header("Content-Type"), "application/json");
}

TEST(HttpClientTest, RefusedConnectionIsAnError) {
  const std::uint16_t closed_port = testing_support::closed_loopback_port();
  const Outcome outcome =
      send(loopback_request("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(outcome.result);
  // Asks for some message without fixing its wording.
  EXPECT_FALSE(outcome.result.error().message.empty());
  EXPECT_FALSE(outcome.head);
}

}  // namespace
