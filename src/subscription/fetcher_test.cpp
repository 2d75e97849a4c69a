// The guarded download against a loopback server, inside the test network
// (".test" names resolve to 127.0.0.x, only 127.0.0.1 may be reached); the
// hosts that are public addresses against a client that only records.

#include "subscription/fetcher.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_resolver.h"
#include "testing/http_server.h"
#include "testing/loopback_listener.h"
#include "testing/loopback_network.h"
#include "testing/test_app.h"

namespace {

namespace fetcher = subscription::fetcher;
using testing_support::HttpServer;
using testing_support::LoopbackNetwork;
using testing_support::ScriptedResponse;
using testing_support::TestApp;
using namespace std::chrono_literals;

// The UTF-8 bytes of U+2014, escaped as in the fetcher's own message, so that the comparison does
// not depend on the encoding of the source.
const std::string EM_DASH = "\xE2\x80\x94";

// Shared by the tests of a first URL and of a redirect, where the same text follows "redirect
// blocked: ".
std::string refused_host_message(const std::string& host) {
  return "Host '" + host + "' resolves only to private/internal addresses " + EM_DASH +
         " refusing to fetch.";
}

// Searching backwards from position 0 can match at the start alone, so the rest of the text is not
// scanned.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

TEST(ValidateSubscriptionUrlTest, AcceptsPublicHttpUrls) {
  const char* const accepted[] = {
      "https://example.com/sub",   "HTTP://Example.COM/x",         "http://[::ffff:8.8.8.8]/",
      "http://172.15.0.1/",        "http://172.32.0.1/",           "http://100.63.255.255/",
      "http://[2606:4700::1111]/", "https://feed.test:8443/a?b=c",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    auto url = fetcher::validate_subscription_url(text);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_TRUE(url->scheme == "http" || url->scheme == "https");
  }
}

TEST(ValidateSubscriptionUrlTest, RefusesWithExactMessages) {
  struct Row {
    const char* text;
    const char* message;
  };
  const char* const PRIVATE = "URL points to a private/internal IP address";
  const char* const INTERNAL = "URL points to an internal hostname";
  const Row rows[] = {
      {"ftp://example.com/x", "Unsupported URL scheme: 'ftp'. Only http and https are allowed."},
      {"file:///etc/passwd", "Unsupported URL scheme: 'file'. Only http and https are allowed."},
      {"http://LOCALHOST/", INTERNAL},
      {"http://localhost.localdomain:8080/", INTERNAL},
      {"http://ip6-localhost/", INTERNAL},
      {"http://ip6-loopback/", INTERNAL},
      {"http://2130706433/", PRIVATE},
      {"http://0x7f.1/", PRIVATE},
      {"http://[::ffff:127.0.0.1]/", PRIVATE},
      {"http://[::1]/", PRIVATE},
      {"http://[fe80::1]/", PRIVATE},
      {"http://172.16.0.1/", PRIVATE},
      {"http://172.31.255.255/", PRIVATE},
      {"http://10.0.0.1/", PRIVATE},
      {"http://100.64.0.1/", PRIVATE},
      {"http://[64:ff9b::7f00:1]/", PRIVATE},
      {"http://[2002:c0a8:101::1]/", PRIVATE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto url = fetcher::validate_subscription_url(row.text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message, row.message);
  }
  auto invalid = fetcher::validate_subscription_url("not a url");
  ASSERT_FALSE(invalid);
  // The text after the prefix is the URL parser's own wording, so it is left open here.
  EXPECT_TRUE(starts_with(invalid.error().message, "Invalid URL: ")) << invalid.error().message;
}

TEST(IsPrivateIpTest, JudgesEveryRangeAndEmbeddedIpv4) {
  struct Row {
    const char* address;
    bool is_private;
  };
  const Row rows[] = {
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"10.255.0.1", true},
      {"100.64.0.0", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.0", false},
      {"127.0.0.1", true},
      {"169.254.1.1", true},
      {"169.253.1.1", false},
      {"172.15.255.255", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.0.0.8", true},
      {"192.0.1.1", false},
      {"192.0.2.1", true},
      {"192.168.1.1", true},
      {"198.17.255.255", false},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"198.51.100.1", true},
      {"203.0.113.9", true},
      {"203.0.114.1", false},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"1.1.1.1", false},
      // IPv6: the IPv4-carrying forms first.
      {"::", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::8.8.8.8", false},
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b::10.0.0.1", true},
      {"64:ff9b::127.0.0.1", true},
      {"64:ff9b:1::808:808", false},
      {"64:ff9b:1::c0a8:101", true},
      {"64:ff9b:1:ffff::a9fe:101", true},
      {"2002:808:808::1", false},
      {"2002:7f00:1::1", true},
      {"2002:a9fe:101::", true},
      // IPv6 ranges of its own.
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"feff::1", true},
      {"ff02::1", true},
      {"2001:db8::1", true},
      {"3fff::1", true},
      {"3fff:fff::1", true},
      {"3fff:1000::1", false},
      {"2606:4700::1111", false},
      {"2001:4860:4860::8888", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const auto address = base::ip::parse(row.address);
    ASSERT_TRUE(address);
    EXPECT_EQ(fetcher::is_private_ip(*address), row.is_private);
  }
}

// Each test gets a fresh server, application and test network, so routes, recorded requests and
// lookups do not carry over from one test to the next.
class FetchTest : public ::testing::Test {
 protected:
  // Drives the coroutine to its end and returns its result. The default time-out is generous, so
  // that a test about time passes a short one of its own.
  Result<std::string> fetch(const std::string& url, std::chrono::milliseconds timeout = 20s) {
    return app_.run(fetcher::fetch_subscription_content(app_.services(), url, timeout));
  }
  std::string feed_url(const std::string& path, const std::string& host = "feed.test") {
    return server_.url(path, host);
  }
  // Checks with EXPECT because ASSERT cannot be used in a function that returns a value. An
  // unexpected success yields a placeholder, so the caller's comparison fails as well, and no
  // error is read from a result that has none.
  std::string error_of(const Result<std::string>& result) {
    EXPECT_FALSE(result);
    return result ? std::string("<no error>") : result.error().message;
  }

  HttpServer server_;
  TestApp app_;
  // Refers to the network that app_ provides, so it must stay declared after app_: members are
  // initialised in the order of declaration.
  LoopbackNetwork& network_ = app_.network();
};

TEST_F(FetchTest, PinnedNameIsFetchedWithOnlyTheUserAgent) {
  server_.route("/doc", ScriptedResponse::text("vless://a@b:1#x\n"));
  auto text = fetch(feed_url("/doc"));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "vless://a@b:1#x\n");
  // One entry for one hop: validation makes no lookup, and the address found is handed on to the
  // client as a pin.
  EXPECT_EQ(network_.lookups(), std::vector<std::string>{"feed.test"});
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // Pinning changes where the connection goes, not what the server is told: the Host header still
  // carries the name and port of the URL.
  EXPECT_EQ(requests[0].header("Host"), "feed.test:" + std::to_string(server_.port()));
  EXPECT_EQ(requests[0].header("User-Agent"), "Tessal/1.0");
  // The request must not offer compression, because the fetcher appends the chunks as they come
  // and has no decoding step of its own.
  EXPECT_FALSE(requests[0].header("Accept-Encoding"));
}

TEST_F(FetchTest, NamesAreFilteredByTheirAddresses) {
  server_.route("/doc", ScriptedResponse::text("public"));
  // Both addresses are outside what the test policy allows, so filtering leaves the pin empty and
  // the host is refused. They play the part of private addresses here.
  network_.map("private.test", {"127.0.0.2", "127.0.0.3"});
  EXPECT_EQ(error_of(fetch(feed_url("/doc", "private.test"))),
            refused_host_message("private.test"));
  EXPECT_EQ(error_of(fetch(feed_url("/doc", "nowhere.example"))),
            "DNS lookup for 'nowhere.example' failed: no such host in the test network");
  // Both failures happen while the hop is prepared, which comes before the HTTP client is even
  // created.
  EXPECT_TRUE(server_.requests().empty());

  // With a blocked address first, the connection still goes only to the
  // allowed one: a server on the blocked address would answer differently.
  HttpServer blocked("127.0.0.2", server_.port());
  // This server has the same port as server_, because the one port in the URL applies to whichever
  // address is chosen.
  blocked.route("/doc", ScriptedResponse::text("blocked address reached"));
  network_.map("mixed.test", {"127.0.0.2", "127.0.0.1"});
  auto text = fetch(feed_url("/doc", "mixed.test"));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "public");
  EXPECT_TRUE(blocked.requests().empty());
}

// What a client of the address tests was asked for.
struct SentRequest {
  std::string url;
  // Copied, because the fetcher builds a new request for each hop and the old one is gone by the
  // time the test looks.
  std::vector<platform::HostPin> pins;
};

// Answers by URL from a table (a redirect, or a document) and records each
// request: the address tests name public addresses, so nothing of them may go
// on the wire.
class RecordingClient final : public platform::HttpClient {
 public:
  // Kept apart from the client, because the download creates its own client through the factory
  // and destroys it at the end. The test holds the same object to script redirects and read the
  // record. The mutex is needed because send runs on a thread of the blocking pool.
  struct Shared {
    std::mutex mutex;
    std::map<std::string, std::string> redirects;  // URL -> Location
    std::vector<SentRequest> sent;
  };
  explicit RecordingClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Keeps the order that the fetcher's callbacks expect: the head first, then nothing more after
  // an error or Skip, or the body after Read. An error from a callback becomes the result of send.
  Result<void> send(const platform::HttpRequest& request, const platform::HeadCallback& on_head,
                    const platform::ChunkCallback& on_chunk) override {
    platform::HttpResponseHead head;
    {
      // The lock covers the shared tables and is released before the callbacks run.
      std::lock_guard lock(shared_->mutex);
      shared_->sent.push_back({request.url, request.pins});
      if (auto found = shared_->redirects.find(request.url); found != shared_->redirects.end()) {
        head.status_code = 302;
        head.headers.emplace_back("Location", found->second);
      } else {
        head.status_code = 200;
      }
    }
    Result<platform::BodyAction> action = on_head(head);
    if (!action) return action.error();
    if (*action == platform::BodyAction::Skip) return {};
    // The text names the URL that was served, so the outcome shows which hop delivered the
    // document.
    return on_chunk("document of " + request.url);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// A host that is an address is its own single address, on every hop: judged
// by the network policy and pinned, never looked up, while every name lookup
// fails.
TEST(FetchAddressTest, AnAddressIsPinnedAsItIsWithoutALookup) {
  TestApp app;
  // A failing resolver turns a mistaken lookup into an error in the rows that expect a document.
  // It also keeps the hosts it was asked for, which the last check of this test reads.
  auto resolver = std::make_shared<testing_support::FakeResolver>("every query fails");
  auto recorded = std::make_shared<RecordingClient::Shared>();
  const std::set<std::string> allowed = {"45.76.0.1", "2606:4700::1111"};
  // Must be owned by a shared_ptr: the fetch calls shared_from_this on the services, which throws
  // for an object without such an owner.
  auto services = std::make_shared<const base::Services>(base::Services::Parts{
      .runtime = &app.runtime(),
      .http_client_factory = [recorded]() -> Result<std::unique_ptr<platform::HttpClient>> {
        return std::unique_ptr<platform::HttpClient>(std::make_unique<RecordingClient>(recorded));
      },
      .resolver = resolver,
      .network_policy = {.allows_connect =
                             [allowed](const base::ip::Address& address) {
                               // Compares text, so the entries of the set must be spelled as
                               // to_string writes an address.
                               return allowed.count(base::ip::to_string(address)) > 0;
                             },
                         .local_address = "127.0.0.1"}});
  // The three redirects end at different stages. The first changes address family and port, so the
  // second hop needs a new pin. The second fails in validation as a private literal. The third
  // passes validation and fails at the policy.
  recorded->redirects["http://45.76.0.1:8081/away"] = "http://[2606:4700::1111]:8443/list";
  recorded->redirects["http://45.76.0.1:8081/private"] = "http://192.168.1.1/list";
  recorded->redirects["http://45.76.0.1:8081/refused"] = "http://45.76.0.2/list";
  const auto fetch = [&](const std::string& url) {
    return app.run(fetcher::fetch_subscription_content(*services, url, 20s));
  };

  struct Row {
    std::string url;
    std::string outcome;
    std::vector<std::string> pinned;  // "host port address" per request
  };
  // A pin's host keeps the brackets of the URL while its address has none, and 443 comes from the
  // https scheme. A refused first URL leaves no request at all; a refused redirect leaves the one
  // request that received it.
  const Row rows[] = {
      {"http://45.76.0.1:8081/version.json",
       "document of http://45.76.0.1:8081/version.json",
       {"45.76.0.1 8081 45.76.0.1"}},
      {"https://[2606:4700::1111]/list",
       "document of https://[2606:4700::1111]/list",
       {"[2606:4700::1111] 443 2606:4700::1111"}},
      {"http://45.76.0.1:8081/away",
       "document of http://[2606:4700::1111]:8443/list",
       {"45.76.0.1 8081 45.76.0.1", "[2606:4700::1111] 8443 2606:4700::1111"}},
      {"http://45.76.0.2/doc", "error: " + refused_host_message("45.76.0.2"), {}},
      {"http://10.0.0.1/doc", "error: URL points to a private/internal IP address", {}},
      {"http://[fd00::1]/doc", "error: URL points to a private/internal IP address", {}},
      {"http://45.76.0.1:8081/private",
       "error: HTTP request failed: redirect blocked: URL points to a private/internal IP "
       "address",
       {"45.76.0.1 8081 45.76.0.1"}},
      {"http://45.76.0.1:8081/refused",
       "error: HTTP request failed: redirect blocked: " + refused_host_message("45.76.0.2"),
       {"45.76.0.1 8081 45.76.0.1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    {
      // Clears the record so that a row sees its own requests alone. The lock must end before the
      // fetch below, because send takes the same mutex on another thread and would wait for ever.
      std::lock_guard lock(recorded->mutex);
      recorded->sent.clear();
    }
    Result<std::string> text = fetch(row.url);
    EXPECT_EQ(text ? *text : "error: " + text.error().message, row.outcome);
    std::vector<std::string> pinned;
    std::lock_guard lock(recorded->mutex);
    for (const SentRequest& sent : recorded->sent) {
      // Stops the test if the count is wrong, because front() on an empty vector is undefined.
      ASSERT_EQ(sent.pins.size(), 1u) << sent.url;
      const platform::HostPin& pin = sent.pins.front();
      std::string line = pin.host + " " + std::to_string(pin.port);
      for (const std::string& address : pin.addresses) line += " " + address;
      pinned.push_back(line);
    }
    EXPECT_EQ(pinned, row.pinned);
  }

  // The update manifest's guard, alone.
  Result<platform::HostPin> pin = fetcher::guard_url(
      *services, "http://45.76.0.1:8081/version.json", std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(pin) << pin.error().message;
  EXPECT_EQ(pin->addresses, std::vector<std::string>{"45.76.0.1"});
  // The resolver served all the fetches above as well as the guard, so an empty list covers the
  // whole test.
  EXPECT_TRUE(resolver->hosts().empty());
}

TEST_F(FetchTest, RedirectsAreFollowedUpToThreeAndEachHopIsChecked) {
  server_.route("/doc", ScriptedResponse::text("the document"));
  // The three Location forms differ: a path from the root, a full URL with another host, and a
  // bare "doc". The last is resolved against /r3 on other.test, so the document is fetched from
  // there.
  server_.route("/r1", ScriptedResponse::redirect("/r2", 301, "Moved Permanently"));
  server_.route("/r2", ScriptedResponse::redirect(feed_url("/r3", "other.test"), 307));
  server_.route("/r3", ScriptedResponse::redirect("doc", 308));
  auto text = fetch(feed_url("/r1"));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "the document");
  // One lookup per hop, in order, for /r1, /r2, /r3 and /doc. A repeated host is looked up again,
  // since a pin belongs to a single hop.
  EXPECT_EQ(network_.lookups(),
            (std::vector<std::string>{"feed.test", "feed.test", "other.test", "other.test"}));

  // One more step in front makes the chain too long: /r0 to /r3 are four URLs, the limit, so the
  // redirect to /doc is refused before its host is looked up.
  server_.route("/r0", ScriptedResponse::redirect("/r1", 303, "See Other"));
  EXPECT_EQ(error_of(fetch(feed_url("/r0"))), "HTTP request failed: too many redirects (max 3)");

  network_.map("private.test", {"127.0.0.2"});
  struct Row {
    const char* name;
    std::string location;
    std::string message;
  };
  const Row rows[] = {
      {"literal loopback", "http://127.0.0.1:" + std::to_string(server_.port()) + "/doc",
       "HTTP request failed: redirect blocked: URL points to a private/internal IP address"},
      {"name of a private address", feed_url("/doc", "private.test"),
       "HTTP request failed: redirect blocked: " + refused_host_message("private.test")},
      {"internal name", "http://localhost/doc",
       "HTTP request failed: redirect blocked: URL points to an internal hostname"},
      {"other scheme", "ftp://feed.test/doc",
       "HTTP request failed: redirect blocked: Unsupported URL scheme: 'ftp'. Only http and "
       "https are allowed."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The route is scripted anew for each row, so it must be set before the fetch.
    server_.route("/away", ScriptedResponse::redirect(row.location));
    EXPECT_EQ(error_of(fetch(feed_url("/away"))), row.message);
  }
  // The bracket is never closed, so the URL fails to parse. That gives the "redirect URL invalid"
  // prefix, while a URL that parses but is refused gives "redirect blocked".
  server_.route("/broken", ScriptedResponse::redirect("http://[::1"));
  EXPECT_TRUE(starts_with(error_of(fetch(feed_url("/broken"))),
                          "HTTP request failed: redirect URL invalid: "));
}

TEST_F(FetchTest, StatusOutsideSuccessIsAnHttpError) {
  // The phrases "Nope" and "Strange" must not reach the message. 404 gets its standard phrase, and
  // 599 has none, so the number stands alone. The 301 has no Location, so it cannot be followed
  // and counts as a plain error. 204 lies within 200-299, so its empty body is a success.
  server_.route("/gone", ScriptedResponse::text("missing", 404, "Nope"));
  server_.route("/moved", ScriptedResponse::text("", 301, "Moved Permanently"));
  server_.route("/odd", ScriptedResponse::text("", 599, "Strange"));
  server_.route("/empty", ScriptedResponse::text("", 204, "No Content"));
  EXPECT_EQ(error_of(fetch(feed_url("/gone"))), "HTTP error: 404 Not Found");
  EXPECT_EQ(error_of(fetch(feed_url("/moved"))), "HTTP error: 301 Moved Permanently");
  EXPECT_EQ(error_of(fetch(feed_url("/odd"))), "HTTP error: 599");
  auto empty = fetch(feed_url("/empty"));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, "");
}

TEST_F(FetchTest, SizeCapHoldsForAnnouncedAndStreamedBodies) {
  // Exactly 10485760 bytes. Both size checks refuse only what is greater than the cap, so this
  // body must pass in either framing.
  const std::string at_cap(fetcher::MAX_BODY_BYTES, 'a');
  server_.route("/at-cap", ScriptedResponse::text(at_cap));
  ScriptedResponse announced = ScriptedResponse::text("short");
  // The body is tiny and the announced length is one byte over the cap, so the refusal can come
  // from the head alone.
  announced.announced_length = fetcher::MAX_BODY_BYTES + 1;
  server_.route("/announced", announced);
  ScriptedResponse streamed = ScriptedResponse::text(at_cap + "b");
  // Chunked framing announces no length, so the check on the head has nothing to judge and the
  // running count must stop the body at its last byte.
  streamed.framing = ScriptedResponse::Framing::Chunked;
  server_.route("/streamed", streamed);
  // Copies the chunked framing and then shortens the body to the cap.
  ScriptedResponse streamed_at_cap = streamed;
  streamed_at_cap.body = at_cap;
  server_.route("/streamed-at-cap", streamed_at_cap);

  for (const char* path : {"/at-cap", "/streamed-at-cap"}) {
    SCOPED_TRACE(path);
    auto text = fetch(feed_url(path));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(text->size(), fetcher::MAX_BODY_BYTES);
  }
  EXPECT_EQ(error_of(fetch(feed_url("/announced"))),
            "Response too large per Content-Length: 10485761 bytes (cap 10485760)");

  const std::string message = error_of(fetch(feed_url("/streamed")));
  const std::string prefix = "Response body exceeds 10485760-byte cap (already buffered ";
  ASSERT_TRUE(starts_with(message, prefix)) << message;
  // The number in the message is what was held before the refused chunk, which depends on how the
  // data was cut up. Parsing stops at the space after the digits.
  const std::uint64_t buffered = std::stoull(message.substr(prefix.size()));
  EXPECT_LE(buffered, fetcher::MAX_BODY_BYTES);
  // The refused chunk would have passed the cap, so the buffer lacked less than one chunk. This
  // bound therefore expects chunks of at most 65536 bytes.
  EXPECT_GT(buffered, fetcher::MAX_BODY_BYTES - 65536);
  EXPECT_EQ(message, prefix + std::to_string(buffered) + " bytes)");
}

TEST_F(FetchTest, TimeOutBeforeAndDuringTheBody) {
  ScriptedResponse late = ScriptedResponse::text("late");
  // No head arrives within the one second allowed, so the fetcher has not begun a body and reports
  // a failed request.
  late.delay_before_head = 10s;
  server_.route("/late", late);
  ScriptedResponse stalled = ScriptedResponse::text(std::string(1000, 'x'));
  // The head and 10 of 1000 bytes arrive before the stall. Reading has begun by then, so the same
  // time-out is reported as a body failure.
  stalled.stall_after_bytes = 10;
  server_.route("/stalled", stalled);

  const std::string before = error_of(fetch(feed_url("/late"), 1s));
  EXPECT_TRUE(starts_with(before, "HTTP request failed: ")) << before;
  EXPECT_NE(before.find("timed out"), std::string::npos) << before;

  const std::string during = error_of(fetch(feed_url("/stalled"), 1s));
  EXPECT_TRUE(starts_with(during, "Failed to read response body: ")) << during;
  EXPECT_NE(during.find("timed out"), std::string::npos) << during;
}

TEST_F(FetchTest, NameLookupCountsAgainstTheTimeOut) {
  ScriptedResponse slowish = ScriptedResponse::text("in time alone");
  // Either delay alone fits into one second, but together they take 1300 ms. After the lookup
  // about 300 ms remain for the request; if the time-out began again there, the fetch would
  // succeed.
  slowish.delay_before_head = 600ms;
  server_.route("/doc", slowish);
  network_.delay("slow.test", 700ms);
  // 700 ms of lookup and 600 ms of waiting for the head exceed the second.
  const std::string message = error_of(fetch(feed_url("/doc", "slow.test"), 1s));
  EXPECT_TRUE(starts_with(message, "HTTP request failed: ")) << message;

  // This lookup outlasts the whole time-out, so the error comes from the lookup step and no
  // request is made.
  network_.delay("slower.test", 5s);
  EXPECT_EQ(error_of(fetch(feed_url("/doc", "slower.test"), 1s)),
            "DNS lookup for 'slower.test' failed: lookup timed out");
}

TEST_F(FetchTest, BodyBecomesLossyUtf8WithItsByteOrderMark) {
  // The literal is split because "e" is a hexadecimal digit and would be read as part of the \xFE
  // escape. 0xC3 opens a two-byte sequence that the end of the body cuts off.
  server_.route("/doc", ScriptedResponse::text("\xEF\xBB\xBFok\xFF\xFE"
                                               "end\xC3"));
  auto text = fetch(feed_url("/doc"));
  ASSERT_TRUE(text) << text.error().message;
  // EF BF BD is U+FFFD in UTF-8. 0xFF and 0xFE give one each and the cut 0xC3 gives one, while the
  // mark EF BB BF at the front stays.
  EXPECT_EQ(*text,
            "\xEF\xBB\xBFok\xEF\xBF\xBD\xEF\xBF\xBD"
            "end\xEF\xBF\xBD");
}

TEST_F(FetchTest, RefusedConnectionFailsTheRequest) {
  // Nothing listens on this port. The name still resolves to an allowed address, so the failure
  // arises in the request itself, before any head.
  const std::uint16_t closed_port = testing_support::closed_loopback_port();
  const std::string message =
      error_of(fetch("http://feed.test:" + std::to_string(closed_port) + "/doc"));
  EXPECT_TRUE(starts_with(message, "HTTP request failed: ")) << message;
}

}  // namespace
