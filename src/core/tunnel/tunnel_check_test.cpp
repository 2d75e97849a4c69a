/*
 * Tests the leak check from its parts up to the whole: fetch_ip against a scripted local HTTP
 * server, decide over a table of answer pairs, and then the complete task inside a test
 * application. The last test takes its endpoints from the settings and reads the outcome from the
 * server's request list and the captured log.
 */
#include "core/tunnel/tunnel_check.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/app_config.h"
#include "testing/http_server.h"
#include "testing/standin.h"
#include "testing/test_app.h"

namespace core::tunnel_check {
namespace {

using base::log::Level;
using testing_support::ScriptedResponse;

// Each route fails a different test of fetch_ip or passes them all, so the address returned shows
// which answer was taken.
TEST(TunnelCheckTest, FetchTakesTheFirstSuccessfulAddressAnswer) {
  testing_support::HttpServer server;
  // The body is a valid address, so only the status can rule it out.
  server.route("/error", ScriptedResponse::text("203.0.113.9", 502, "Bad Gateway"));
  // Eighty characters stay below the body limit of 256, so this one is read whole and then
  // rejected for its length.
  server.route("/page", ScriptedResponse::text(std::string(80, 'x')));
  server.route("/word", ScriptedResponse::text("ok"));
  // The mark, the blank behind it and the line end must all go before the text parses.
  server.route("/v4", ScriptedResponse::text("\xEF\xBB\xBF 198.51.100.7\r\n"));
  server.route("/v6", ScriptedResponse::text("2001:db8::1\n"));
  testing_support::HttpServer gone_server;
  const std::string refused = gone_server.url("/");
  auto client = platform::make_http_client();
  ASSERT_TRUE(client);
  platform::HttpRequest prototype;
  prototype.timeout = std::chrono::milliseconds(2000);

  struct Row {
    const char* name;
    std::vector<std::string> paths;
    std::optional<std::string> expected;
  };
  // The IPv6 row lists a second usable endpoint with another address, so it fails if the search
  // does not stop at the first.
  const Row rows[] = {
      {"skips errors, long pages and words", {"/error", "/page", "/word", "/v4"}, "198.51.100.7"},
      {"IPv6", {"/v6", "/v4"}, "2001:db8::1"},
      {"nothing usable", {"/error", "/word"}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A URL on a server without routes leads every row, so each also shows that a useless first
    // endpoint is passed over.
    std::vector<std::string> urls = {refused};
    for (const std::string& path : row.paths) urls.push_back(server.url(path));
    EXPECT_EQ(fetch_ip(**client, prototype, urls), row.expected);
  }
}

// The two leak rows are the two healthy rows with the mode turned round: the same addresses, the
// opposite verdict.
TEST(TunnelCheckTest, VerdictForEachPairOfAnswers) {
  const std::optional<std::string> none;
  const std::optional<std::string> p = "198.51.100.7";
  const std::optional<std::string> d = "203.0.113.9";
  struct Row {
    std::optional<std::string> proxied;
    std::optional<std::string> direct;
    bool tun_mode;
    Level level;
    const char* start;  // empty: nothing logged
    bool leak;
  };
  const Row rows[] = {
      {none, none, false, Level::Error, "[tunnel-check] FAILED: both proxied and direct", false},
      {none, d, true, Level::Error,
       "[tunnel-check] FAILED via proxy: direct IP=203.0.113.9 but proxied fetch failed.", false},
      {p, none, false, Level::Warn,
       "[tunnel-check] Proxied IP=198.51.100.7 but direct fetch failed", false},
      {p, p, false, Level::Warn,
       "[tunnel-check] LEAK DETECTED (tun_mode=false): proxied IP=198.51.100.7, direct "
       "IP=198.51.100.7. Traffic is NOT going through the tunnel as expected.",
       true},
      {p, d, true, Level::Warn,
       "[tunnel-check] LEAK DETECTED (tun_mode=true): proxied IP=198.51.100.7, direct "
       "IP=203.0.113.9.",
       true},
      {p, d, false, Level::Info, "", false},
      {p, p, true, Level::Info, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.start);
    Verdict verdict = decide(row.proxied, row.direct, row.tun_mode);
    EXPECT_EQ(verdict.leak, row.leak);
    // For a healthy pair only the empty line and the leak flag count; its level is not compared.
    if (*row.start == '\0') {
      EXPECT_TRUE(verdict.line.empty()) << verdict.line;
      continue;
    }
    EXPECT_EQ(verdict.level, row.level);
    // Only the beginning is compared, so a row may leave out the end of the message.
    EXPECT_TRUE(verdict.line.starts_with(row.start)) << verdict.line;
  }
}

// Runs the whole task in proxy mode, with waits of 1 ms to keep it short.
TEST(TunnelCheckTest, AsksTheAddressesOfTheSettingAndNothingElse) {
  testing_support::HttpServer server;
  server.route("/busy", ScriptedResponse::text("203.0.113.9", 502, "Bad Gateway"));
  server.route("/mine", ScriptedResponse::text("198.51.100.7\n"));
  // Services without addresses of their own: the setting decides.
  testing_support::TestApp app(testing_support::TestApp::Options{.ip_echo_urls = std::nullopt});
  // The setting has to be stored before the run, since the task reads it once after its first
  // wait.
  ASSERT_TRUE(config::app_config::modify_config(app.handle(), [&](auto& config) {
    config.leak_check_urls = {server.url("/busy"), server.url("/mine")};
  }));
  // Nothing listens on the SOCKS port: the proxied fetch fails every time.
  const std::uint16_t closed_port = testing_support::free_loopback_ports(1)[0];
  base::log::CaptureSink capture;
  app.run(run_check(app.handle(), closed_port, false,
                    {.first_wait = std::chrono::milliseconds(1),
                     .between_attempts = std::chrono::milliseconds(1),
                     .request_timeout = std::chrono::milliseconds(5000),
                     .attempts = 2}));
  std::vector<std::string> targets;
  for (const auto& request : server.requests()) targets.push_back(request.target);
  // Two attempts were allowed, yet each path appears once: the direct address was found in the
  // first attempt and not asked again. The proxied fetches never got as far as the server.
  EXPECT_EQ(targets, (std::vector<std::string>{"/busy", "/mine"}));
  EXPECT_TRUE(capture.contains(Level::Error,
                               "[tunnel-check] FAILED via proxy: direct IP=198.51.100.7 but "
                               "proxied fetch failed. Tunnel outbound is broken."));
}

}  // namespace
}  // namespace core::tunnel_check
