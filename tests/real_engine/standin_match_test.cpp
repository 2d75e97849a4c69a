// The sing-box stand-in answers the controller requests as the real engine
// does: status, content type and body (as JSON where the reply is JSON), on
// the same document, so that the tests written against the stand-in hold for
// the real engine.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/http_client.h"
#include "testing/eventually.h"
#include "testing/real_engine.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"

namespace real_engine {
namespace {

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// An empty secret sends no Authorization header at all, a different case from a wrong one. The
// name only labels a failed comparison.
struct Call {
  const char* name;
  std::string method;
  std::string path;
  std::string body;
  std::string secret = "k";
};

// A failed send is not reported: the reply keeps whatever was filled in before the failure.
Reply call(std::uint16_t port, const Call& what) {
  auto client = platform::make_http_client();
  Reply reply;
  if (!client) return reply;
  platform::HttpRequest request;
  request.method = what.method;
  request.url = fmt::format("http://127.0.0.1:{}{}", port, what.path);
  request.body = what.body;
  request.timeout = std::chrono::seconds(5);
  if (!what.secret.empty()) request.headers.push_back({"Authorization", "Bearer " + what.secret});
  (void)(*client)->send(
      request,
      [&](const platform::HttpResponseHead& head) -> Result<platform::BodyAction> {
        reply.status = head.status_code;
        // A missing header is recorded as empty text, so its absence is compared like a value.
        reply.content_type = head.header("Content-Type").value_or("");
        return platform::BodyAction::Read;
      },
      [&](std::string_view chunk) -> Result<void> {
        reply.body.append(chunk);
        return {};
      });
  return reply;
}

// Every call in order against `program` serving a fresh minimal document.
std::vector<Reply> replies(const std::filesystem::path& program, const std::vector<Call>& calls) {
  // Declared before the engine, so it is destroyed after it and outlives the program that reads
  // the document.
  testing_support::TempDir dir;
  const auto ports = testing_support::free_loopback_ports(2);
  const auto document =
      testing_support::write_minimal_engine_config(dir.path(), ports[0], ports[1]);
  RunningProgram engine(
      {.program = program, .arguments = {"run", "-c", base::utf8::path_text(document)}});
  // Calls made before this line is logged could be refused. A timeout marks the test as failed but
  // the calls still go out, so there is one reply per call.
  EXPECT_TRUE(testing_support::eventually([&] { return engine.count("sing-box started") > 0; }))
      << program;
  std::vector<Reply> out;
  for (const Call& each : calls) out.push_back(call(ports[1], each));
  return out;
}

TEST(StandinMatchesTheRealEngine, ControllerReplies) {
  if (!in_private_network()) GTEST_SKIP() << private_network_failure();
  // The order matters: the selector is read before a PUT changes its selection, and the reload
  // comes after the selects so that it cannot disturb them.
  const std::vector<Call> calls = {
      {"configs", "GET", "/configs", ""},
      {"configs with a wrong secret", "GET", "/configs", "", "wrong"},
      {"configs without a secret", "GET", "/configs", "", ""},
      {"the selector", "GET", "/proxies/proxy-out", ""},
      {"a plain outbound", "GET", "/proxies/direct", ""},
      {"the block outbound", "GET", "/proxies/block", ""},
      {"an unknown outbound", "GET", "/proxies/nothing", ""},
      {"select a member", "PUT", "/proxies/proxy-out", R"({"name":"direct"})"},
      {"select a stranger", "PUT", "/proxies/proxy-out", R"({"name":"nothing"})"},
      {"select with a body that is not JSON", "PUT", "/proxies/proxy-out", "direct"},
      {"select on a plain outbound", "PUT", "/proxies/direct", R"({"name":"direct"})"},
      {"select on an unknown outbound", "PUT", "/proxies/nothing", R"({"name":"direct"})"},
      {"reload the configuration", "PUT", "/configs?force=true", R"({"path":""})"},
      {"an unknown path", "GET", "/nothing", ""},
      {"the root", "GET", "/", ""},
  };
  const std::vector<Reply> real = replies(testing_support::real_singbox(), calls);
  const std::vector<Reply> standin = replies(TESSAL_SINGBOX_STANDIN, calls);
  ASSERT_EQ(real.size(), calls.size());
  ASSERT_EQ(standin.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].name);
    // Two dead controllers would both give 0 and pass as equal.
    EXPECT_NE(real[i].status, 0);
    EXPECT_EQ(standin[i].status, real[i].status);
    EXPECT_EQ(standin[i].content_type, real[i].content_type);
    // A JSON reply may order its members differently; any other is compared
    // as text.
    if (real[i].content_type == "application/json") {
      auto theirs = base::json::parse(real[i].body);
      auto ours = base::json::parse(standin[i].body);
      // Stops here because the next line dereferences both results.
      ASSERT_TRUE(theirs && ours) << standin[i].body << " / " << real[i].body;
      EXPECT_EQ(*ours, *theirs) << standin[i].body << " / " << real[i].body;
      // Parsing drops white space around the value: {"a":1} with and without a final newline are
      // equal as JSON, so the newline is checked on the raw text.
      EXPECT_EQ(standin[i].body.ends_with('\n'), real[i].body.ends_with('\n'));
    } else {
      EXPECT_EQ(standin[i].body, real[i].body);
    }
  }
}

}  // namespace
}  // namespace real_engine
