/*
 * Exercises the version comparison directly, then the whole update check against a local HTTP
 * server. The end-to-end cases store a manifest address in the settings, script the server's
 * answer and run check_for_updates to its end through the test app. Failures are told apart by
 * their message, since its opening words show the stage that failed. The fixture addresses the
 * server by a host name, because the guard refuses the server's plain address, as the last test
 * shows.
 */
#include "commands/update.h"

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "testing/http_server.h"
#include "testing/loopback_listener.h"
#include "testing/test_app.h"

namespace {

using commands::update::is_newer;
using testing_support::ScriptedResponse;

TEST(IsNewerTest, ComparesDotSeparatedNumbers) {
  struct Row {
    const char* latest;
    bool newer;
  };
  // The less obvious rows depend on skipped pieces. "V0.3.0" loses "V0" and compares as 3.0, since
  // only a lowercase v is dropped. "0.4294967296.1" loses its middle piece, one past the 32-bit
  // maximum, and compares as 0.1. "0.2.0-beta" becomes 0.2, which equals 0.2.0.
  const Row rows[] = {
      {"0.2.0", false},  {"0.2", false},       {"0.2.0.0", false},
      {"v0.2.0", false}, {"0.2.1", true},      {"0.10.0", true},
      {"1", true},       {"0.1.9", false},     {"0.0.99", false},
      {"vv0.3", true},   {"0.3.0-beta", true}, {"0.2.0-beta", false},
      {"1.x.3", true},   {"V0.3.0", true},     {" 1.2", true},
      {"0..3", true},    {"+0.+3", true},      {"0.4294967296.1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.latest);
    Result<bool> answer = is_newer(row.latest, "0.2.0");
    // Stops the test before the next line reads a value that is not there.
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, row.newer);
  }
  // " 1.2" keeps only 2; "1.x.3" is 1.3, older than 1.4.
  EXPECT_TRUE(*is_newer("2", " 1.2") == false);
  EXPECT_FALSE(*is_newer("1.x.3", "1.4"));
  // "v" is empty once its prefix is dropped, and "-1" fails because an unsigned parse takes no
  // minus sign.
  for (const char* invalid : {"beta", "", "v", "-1"}) {
    SCOPED_TRACE(invalid);
    Result<bool> answer = is_newer(invalid, "0.2.0");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, std::string("Invalid version: ") + invalid);
  }
}

// Both members are built before the constructor body runs, so the server already has an address to
// put into the settings.
class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest() {
    config::app_config::AppConfig config;
    config.update_manifest_url = server_.url("/version.json", "updates.test");
    // A fatal ASSERT cannot be used in a constructor, so a failed write is recorded and the test
    // goes on.
    EXPECT_TRUE(config::app_config::update_config(app_.handle(), config));
  }

  // Sets the same route on each call, so a test may call this repeatedly with different answers.
  Result<std::optional<commands::update::UpdateInfo>> check(ScriptedResponse response) {
    server_.route("/version.json", std::move(response));
    return app_.run(commands::update::check_for_updates(app_.handle()));
  }

  testing_support::TestApp app_;
  testing_support::HttpServer server_;
};

TEST_F(UpdateCheckTest, ANewerManifestGivesTheBuiltInDownloadPage) {
  // The manifest offers its own download_url and an unknown key; neither may influence the answer.
  auto newer = check(ScriptedResponse::text(
      R"({"version": "vv0.3", "download_url": "https://evil.test/x.exe", "notes": 1})"));
  ASSERT_TRUE(newer) << newer.error().message;
  ASSERT_TRUE(newer->has_value());
  // The version text keeps its "vv", as it is passed on unnormalised. The literal "0.2.0" has to
  // change together with CURRENT_VERSION.
  EXPECT_EQ(**newer,
            (commands::update::UpdateInfo{"0.2.0", "vv0.3", "https://tessal.app/downloads"}));
  // Pins the key names and their order, which follow json_fields.
  EXPECT_EQ(base::json::to_compact_text(**newer),
            R"({"current_version":"0.2.0","latest_version":"vv0.3",)"
            R"("download_url":"https://tessal.app/downloads"})");

  // "0.2" is padded to 0.2.0 and so is equal: the result is a success without a value, not an
  // error.
  auto same = check(ScriptedResponse::text(R"({"version": "0.2"})"));
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_FALSE(same->has_value());
}

TEST_F(UpdateCheckTest, AnInvalidManifestIsReportedNeverTrusted) {
  struct Row {
    const char* name;
    ScriptedResponse response;
    const char* message_part;
  };
  // The 404 row sends its own reason phrase, yet the standard one is expected. In the markup row,
  // JSON turns \n into byte 0x0A, which is below 0x20. The long version is 102 bytes; without the
  // length limit its oversized second piece would be skipped and the remaining 9 would count as
  // newer.
  const Row rows[] = {
      {"not found", ScriptedResponse::text("gone", 404, "Gone Fishing"), "HTTP 404 Not Found"},
      {"version is a number", ScriptedResponse::text(R"({"version": 3})"),
       "Failed to parse version.json: "},
      {"no version", ScriptedResponse::text(R"({"name": "x"})"), "Failed to parse version.json: "},
      {"not json", ScriptedResponse::text("<html>"), "Failed to parse version.json: "},
      {"no number", ScriptedResponse::text(R"({"version": "beta"})"), "Invalid version: beta"},
      {"markup in the version",
       ScriptedResponse::text(R"({"version": "9.9\n<img src=x onerror=alert(1)>"})"),
       "Failed to parse version.json: "},
      {"version too long",
       ScriptedResponse::text(R"({"version": "9.)" + std::string(100, '1') + "\"}"),
       "Failed to parse version.json: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = check(row.response);
    ASSERT_FALSE(answer);
    // Only the start is compared, because several rows end in the JSON reader's own wording.
    EXPECT_TRUE(answer.error().message.starts_with(row.message_part)) << answer.error().message;
  }
}

TEST(UpdateCheckFetchTest, AServerNotListeningFailsTheFetch) {
  testing_support::TestApp app;
  const std::uint16_t port = testing_support::closed_loopback_port();
  config::app_config::AppConfig config;
  config.update_manifest_url = "http://updates.test:" + std::to_string(port) + "/version.json";
  ASSERT_TRUE(config::app_config::update_config(app.handle(), config));
  auto answer = app.run(commands::update::check_for_updates(app.handle()));
  ASSERT_FALSE(answer);
  // What follows the prefix is the detail of the failure, which is left open here.
  EXPECT_TRUE(
      answer.error().message.starts_with("Failed to fetch " + config.update_manifest_url + ": "))
      << answer.error().message;
}

// The manifest's address is a setting: the check goes through the download
// guard, so it never reaches this machine or the local network by address,
// name or scheme.
TEST(UpdateCheckFetchTest, TheDownloadGuardJudgesTheManifestAddress) {
  testing_support::TestApp app;
  testing_support::HttpServer server;
  // A valid, newer manifest: if a request got through, the check would succeed and the assertion
  // below would fail.
  server.route("/version.json", ScriptedResponse::text(R"({"version":"9.9.9"})"));
  struct Row {
    std::string url;
    std::string reason;
  };
  // The last row is the IPv4-mapped IPv6 form of the loopback address, which must be judged like
  // the IPv4 address it contains.
  const std::vector<Row> rows = {
      {server.url("/version.json"), "URL points to a private/internal IP address"},
      {"http://localhost:" + std::to_string(server.port()) + "/version.json",
       "URL points to an internal hostname"},
      {"file:///etc/passwd", "Unsupported URL scheme: 'file'. Only http and https are allowed."},
      {"http://[::ffff:127.0.0.1]:" + std::to_string(server.port()) + "/version.json",
       "URL points to a private/internal IP address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    config::app_config::AppConfig config;
    config.update_manifest_url = row.url;
    // Storing these addresses succeeds, since update_config validates only leak_check_urls; the
    // refusal comes when the check runs.
    ASSERT_TRUE(config::app_config::update_config(app.handle(), config));
    auto answer = app.run(commands::update::check_for_updates(app.handle()));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Failed to fetch " + row.url + ": " + row.reason);
  }
  // The error text alone would not show that nothing was sent; this does, for the three rows aimed
  // at this server.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
