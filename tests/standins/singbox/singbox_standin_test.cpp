// The sing-box stand-in as the engine tests will meet it: a real process,
// spoken to over loopback only, through its command line, its controller API
// and its inbounds.

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly in some
// frames and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf8.h"
#include "child_process.h"
#include "platform/http_client.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/reserved_ports.h"
#include "testing/temp_dir.h"

namespace {

using asio::ip::tcp;
using base::json::Value;
using standin_testing::ChildProcess;
using standin_testing::Environment;
using namespace std::chrono_literals;

// The same name as SCRIPT_ENV_VAR in script.h, which this file does not include. The two must stay
// equal, or the scripts written here go unread.
const char* const SCRIPT_VARIABLE = "TESSAL_STANDIN_SCRIPT";

using testing_support::free_loopback_ports;

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
}

// Polls by connecting, with a 20 ms pause after each failure. The deadline is looked at only
// between attempts, so one slow connect can overrun it. A successful probe is closed at once
// without sending a request.
bool wait_until_listening(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::io_context context;
  while (std::chrono::steady_clock::now() < deadline) {
    // A new socket for each attempt, so that no attempt starts from the state a failed connect
    // left behind.
    tcp::socket socket(context);
    asio::error_code error;
    socket.connect(loopback(port), error);
    if (!error) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Both `status` and `error` can be set: the head may arrive and the body then break off.
struct Reply {
  int status = 0;  // 0: no response
  std::string body;
  std::string error;
};

// The defaults describe a plain direct GET, so a test names only the members that differ, by
// designated initializers.
struct Call {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<platform::HttpHeader> headers;
  platform::ProxyMode proxy_mode = platform::ProxyMode::None;
  std::string proxy_url;
  std::chrono::milliseconds timeout = 10s;
};

// Sends one request with a client of its own. A failure is returned in `error` and is not a test
// failure in itself, because some tests expect one, such as the stalled /configs.
Reply http(const Call& call) {
  Reply reply;
  auto client = platform::make_http_client();
  if (!client) {
    reply.error = client.error().message;
    return reply;
  }
  platform::HttpRequest request;
  request.method = call.method;
  request.url = call.url;
  request.body = call.body;
  request.headers = call.headers;
  request.proxy_mode = call.proxy_mode;
  request.proxy_url = call.proxy_url;
  request.timeout = call.timeout;
  request.local_address = "127.0.0.1";
  auto sent = (*client)->send(
      request,
      [&](const platform::HttpResponseHead& head) -> Result<platform::BodyAction> {
        // Stored as soon as the head arrives, so the status survives a failure while the body is
        // read.
        reply.status = head.status_code;
        return platform::BodyAction::Read;
      },
      [&](std::string_view chunk) -> Result<void> {
        reply.body += chunk;
        return {};
      });
  if (!sent) reply.error = sent.error().message;
  return reply;
}

// Lines of one /traffic stream, each as it arrived; at most `count`.
std::vector<std::string> traffic_lines(std::uint16_t api_port, std::size_t count) {
  // The stream has no end of its own to wait for, so the body callback ends the transfer by
  // returning an error once it has enough lines. A send that fails with exactly that error is
  // therefore the good outcome.
  std::vector<std::string> lines;
  std::string pending;
  auto client = platform::make_http_client();
  if (!client) return lines;
  platform::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(api_port) + "/traffic";
  request.timeout = 10s;
  request.local_address = "127.0.0.1";
  auto sent = (*client)->send(
      request, [](const platform::HttpResponseHead&) { return platform::BodyAction::Read; },
      [&](std::string_view chunk) -> Result<void> {
        // Chunks need not match lines. After the chunks `{"up":0,` and `"down":0}` with a newline
        // and `{`, one line has been stored and `{` stays in `pending` for the next chunk.
        pending += chunk;
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
          lines.push_back(pending.substr(0, end));
          pending.erase(0, end + 1);
        }
        if (lines.size() >= count) return Error{"enough"};
        return {};
      });
  // A stream that ends cleanly is a failure here, and so is one broken off for another reason,
  // such as the timeout.
  EXPECT_FALSE(sent);
  if (!sent) {
    EXPECT_EQ(sent.error().message, "enough");
  }
  // The last chunk may complete more lines than were asked for.
  lines.resize(std::min(lines.size(), count));
  return lines;
}

// The comparison and the output operator are there for EXPECT_EQ, which needs the one to compare
// samples and uses the other to print them when they differ.
struct Sample {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool operator==(const Sample&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Sample& sample) {
    return out << "{up " << sample.up << ", down " << sample.down << "}";
  }
};

// The first /traffic line of a new stream.
Sample traffic_sample(std::uint16_t api_port) {
  const auto lines = traffic_lines(api_port, 1);
  // The largest value in both fields: a stream that could not be read must not pass for an idle
  // one, {0, 0}.
  const Sample unreadable{~0ull, ~0ull};
  if (lines.empty()) return unreadable;
  auto sample = base::json::parse(lines[0]);
  EXPECT_TRUE(sample) << lines[0];
  // EXPECT_TRUE does not end the function, so a line that failed to parse has to be caught before
  // it is used below.
  if (!sample) return unreadable;
  return {(*sample)["up"].get<std::uint64_t>(), (*sample)["down"].get<std::uint64_t>()};
}

// A loopback server that reads each connection to its end, then answers
// `reply_size` bytes and closes: the bytes both ways are known exactly.
class SinkServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens from its construction, so a
  // client can connect before the thread has run. The accept loop is spawned before the thread
  // starts, because run() returns at once when the context has no work.
  explicit SinkServer(std::size_t reply_size)
      : acceptor_(context_, loopback(0)), reply_(reply_size, 'r') {
    asio::co_spawn(context_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  // Stopping the context makes run() return, even with connections still open. The join must come
  // before the members go, since the thread uses them, and destroying a joinable std::thread ends
  // the program.
  ~SinkServer() {
    context_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Written on the server's thread and read on the test's, hence the atomic. The count is complete
  // once the client has read the reply to its end, because serve() answers only after its last
  // read.
  std::size_t received() const { return received_; }

 private:
  // With this token an operation returns its error as the first element of a tuple instead of
  // throwing, so the end of a connection is an ordinary way out of a loop.
  static constexpr auto NO_THROW = asio::experimental::as_tuple(asio::use_awaitable);

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(NO_THROW);
      if (error) co_return;
      // Each connection gets its own coroutine, which owns the moved socket. The loop goes
      // straight back to accepting.
      asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    std::array<char, 4096> buffer;
    for (;;) {
      auto [error, count] = co_await socket.async_read_some(asio::buffer(buffer), NO_THROW);
      // Added before the error is looked at; at the end of the stream the count is zero, so
      // nothing is added twice.
      received_ += count;
      if (error) break;
    }
    // Reached when the client has ended its sending side. The other direction is still open then,
    // so the reply can go out. A client that kept its sending side open would get no answer.
    co_await asio::async_write(socket, asio::buffer(reply_), NO_THROW);
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Declared before the acceptor, which is built on it and must be destroyed before it.
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::string reply_;
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

// Sends `payload` through an open tunnel, ends the sending side and reads
// until the far end closes; the bytes read.
std::size_t exchange_through(tcp::socket& socket, const std::string& payload) {
  asio::write(socket, asio::buffer(payload));
  // Without this end of stream SinkServer would go on reading and both sides would wait for each
  // other. It also makes the inbound pass a half-closed connection on while the reply is still to
  // come.
  socket.shutdown(tcp::socket::shutdown_send);
  std::string answer;
  asio::error_code error;
  // Reads until an error, and the end of the stream is the expected one. The error is not
  // examined: a connection that breaks early shows as a smaller size.
  asio::read(socket, asio::dynamic_buffer(answer), error);
  return answer.size();
}

// Opens a SOCKS5 tunnel to `host` (an IPv4 literal or a name) at `port`;
// the reply code, or -1 when the inbound closed on us.
int socks_connect(tcp::socket& socket, std::uint16_t proxy_port, const std::string& host,
                  std::uint16_t port) {
  socket.connect(loopback(proxy_port));
  // The greeting: version 5, one method offered, method 0 for no authentication. The length is
  // given because the text contains a zero byte, which would otherwise end the string.
  asio::write(socket, asio::buffer(std::string("\x05\x01\x00", 3)));
  unsigned char choice[2];
  asio::read(socket, asio::buffer(choice));
  if (choice[1] != 0) return -1;
  // Version 5, command 1 for CONNECT and a reserved zero. The address follows: type 1 and four
  // bytes, or type 3, a length byte and the name.
  std::string request("\x05\x01\x00", 3);
  asio::error_code error;
  const auto v4 = asio::ip::make_address_v4(host, error);
  if (!error) {
    request.push_back('\x01');
    for (unsigned char byte : v4.to_bytes()) request.push_back(static_cast<char>(byte));
  } else {
    request.push_back('\x03');
    // The length is a single byte, so a name may have at most 255 characters.
    request.push_back(static_cast<char>(host.size()));
    request += host;
  }
  // The port goes out high byte first: 8080 is 0x1f90 and is sent as 1f, then 90.
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xff));
  asio::write(socket, asio::buffer(request));
  // Ten bytes are a whole reply with an IPv4 address: four of header, four of address, two of
  // port. The second byte is the code: 0 for success, 2 for a target not allowed, 5 for a refused
  // connection.
  unsigned char reply[10];
  asio::read(socket, asio::buffer(reply), error);
  return error ? -1 : reply[1];
}

// Sends "CONNECT authority" to the HTTP inbound; the status line it answers.
std::string http_connect(tcp::socket& socket, std::uint16_t proxy_port,
                         const std::string& authority) {
  socket.connect(loopback(proxy_port));
  asio::write(socket, asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                   "\r\n\r\n"));
  std::string head;
  asio::error_code error;
  // May read past the blank line, and such bytes are dropped with `head`. The tunnel tests lose
  // nothing by it, since SinkServer is silent until the client has finished sending.
  const std::size_t size = asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", error);
  if (error) return {};
  return head.substr(0, std::min(head.find("\r\n"), size));
}

// GoogleTest builds a new fixture for each test, so each has its own directory and asks for its
// own three ports. `document` puts the ports into the configuration, and `launch` or `run` starts
// the process on it.
class SingboxStandinTest : public ::testing::Test {
 protected:
  SingboxStandinTest() {
    const auto ports = free_loopback_ports(3);
    socks_port_ = ports[0];
    http_port_ = ports[1];
    api_port_ = ports[2];
  }

  // The shape the generator writes: a selector over two servers, direct and
  // block, a SOCKS and an HTTP inbound, the controller.
  Value document(const std::string& secret = "") const {
    Value doc = base::json::parse(R"({
      "log": {"level": "info", "timestamp": true},
      "outbounds": [
        {"type": "selector", "tag": "proxy-out", "outbounds": ["s1", "s2"], "default": "s1"},
        {"type": "vless", "tag": "s1", "server": "192.0.2.1", "server_port": 443, "uuid": "u"},
        {"type": "trojan", "tag": "s2", "server": "192.0.2.2", "server_port": 443, "password": "p",
         "tls": {"enabled": true}},
        {"type": "direct", "tag": "direct"},
        {"type": "block", "tag": "block"}
      ],
      "inbounds": [
        {"type": "socks", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 1},
        {"type": "http", "tag": "http-in", "listen": "127.0.0.1", "listen_port": 2}
      ],
      "route": {"rules": [{"action": "sniff"}], "final": "proxy-out"},
      "experimental": {"clash_api": {"external_controller": ""}}
    })")
                    .value();
    doc["inbounds"][0]["listen_port"] = socks_port_;
    doc["inbounds"][1]["listen_port"] = http_port_;
    doc["experimental"]["clash_api"]["external_controller"] =
        "127.0.0.1:" + std::to_string(api_port_);
    // Without a secret the key is left out altogether, and the controller then asks for no token.
    if (!secret.empty()) doc["experimental"]["clash_api"]["secret"] = secret;
    return doc;
  }

  // Uses one file name for the whole test, so a later call takes the place of the document written
  // before.
  std::string write_document(const Value& doc) {
    const auto path = dir_ / "sing-box-config.json";
    testing_support::write_file(path, base::json::to_pretty(doc));
    return base::utf8::path_text(path);
  }

  // The stand-in's environment with `script` as its script file.
  Environment script(const std::string& script_json) {
    const auto path = dir_ / "script.json";
    testing_support::write_file(path, script_json);
    return {{SCRIPT_VARIABLE, base::utf8::path_text(path)}};
  }

  // The default environment sets the script variable to an empty text, for which load_script
  // returns the default script.
  static std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& arguments,
                                              Environment environment = {{SCRIPT_VARIABLE, ""}}) {
    return ChildProcess::start(TESSAL_SINGBOX_STANDIN, arguments, environment);
  }

  // `run -c` on `doc`, once its controller accepts connections.
  std::unique_ptr<ChildProcess> run(const Value& doc,
                                    Environment environment = {{SCRIPT_VARIABLE, ""}}) {
    auto child = launch({"run", "-c", write_document(doc)}, std::move(environment));
    // Waits for the controller only. If it does not come up, the failure is recorded but the child
    // is still returned, so ASSERT_TRUE(child) passes and the test goes on.
    if (child && !wait_until_listening(api_port_, 10s)) {
      ADD_FAILURE() << "the controller never listened; stderr:\n" << child->standard_error().text();
    }
    return child;
  }

  std::string api(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(api_port_) + path;
  }

  Reply put_selection(const std::string& tag, const std::string& body,
                      std::vector<platform::HttpHeader> headers = {}) const {
    headers.emplace_back("Content-Type", "application/json");
    return http({.method = "PUT", .url = api("/proxies/" + tag), .body = body, .headers = headers});
  }

  // Returns the whole body in brackets when it has no `now`, so that a failed comparison shows
  // what came instead. It sends no token and so suits only documents without a secret.
  std::string selected() const {
    const Reply reply = http({.url = api("/proxies/proxy-out")});
    auto body = base::json::parse(reply.body);
    return body && body->contains("now") ? (*body)["now"].get<std::string>()
                                         : "(" + reply.body + ")";
  }

  testing_support::TempDir dir_;
  std::uint16_t socks_port_ = 0;
  std::uint16_t http_port_ = 0;
  std::uint16_t api_port_ = 0;
};

TEST_F(SingboxStandinTest, CheckPassesTheGeneratorsShapeAndRejectsWhatTheCheckerRejects) {
  struct Row {
    const char* name;
    std::string config_path;  // empty: the document after `change`
    std::function<void(Value&)> change;
    int exit_code;
    const char* stderr_part;
  };
  const Row rows[] = {
      {"valid", "", [](Value&) {}, 0, ""},
      {"unknown field", "", [](Value& d) { d["outbounds"][0]["x"] = 1; }, 1,
       "\x1b[31mFATAL\x1b[0m[0000] decode config at "},
      {"problem text", "", [](Value& d) { d["log"]["level"] = "WARN"; }, 1,
       "log.level: 'WARN' is not accepted"},
      // As the engine's own check: the names of other parts and the
      // controller's address are left to its run.
      {"selector names a missing outbound", "",
       [](Value& d) { d["outbounds"][0]["outbounds"][1] = "gone"; }, 0, ""},
      {"controller port", "",
       [](Value& d) { d["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:0"; }, 0,
       ""},
      {"missing file", base::utf8::path_text(dir_ / "absent.json"), nullptr, 1,
       "no such file or directory"},
      {"null device", "NUL", nullptr, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = row.config_path;
    // Rows that bring their own path skip this block, which is why their `change` may be null.
    if (path.empty()) {
      Value doc = document();
      row.change(doc);
      path = write_document(doc);
    }
    auto child = launch({"check", "-c", path});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(30s), row.exit_code);
    // The process may have ended before its output has been read. The result is not checked, since
    // a passing row prints nothing and merely uses up the wait.
    child->standard_error().wait_for("\n", 1s);
    const std::string errors = child->standard_error().text();
    if (row.exit_code == 0) {
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_NE(errors.find(row.stderr_part), std::string::npos) << errors;
    }
  }
  // Text that is not JSON at all.
  testing_support::write_file(dir_ / "broken.json", "{\"log\": ");
  auto child = launch({"check", "-c", base::utf8::path_text(dir_ / "broken.json")});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(30s), 1);
}

// A profile named after its user (letters outside ASCII and outside the ANSI
// code page): the document's name on the command line is read as the engine
// reads it, from the wide command line.
TEST_F(SingboxStandinTest, ReadsADocumentInAFolderNamedOutsideAscii) {
  // The u8 prefix makes the path take the name as UTF-8 whatever the active code page, and the
  // escapes keep this source file in ASCII.
  const auto folder = dir_ / std::filesystem::path(u8"J\u00fcrgen-\u7528\u6237");
  std::filesystem::create_directories(folder);
  testing_support::write_file(folder / "sing-box-config.json", base::json::to_pretty(document()));
  auto child = launch({"check", "-c", base::utf8::path_text(folder / "sing-box-config.json")});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(30s), 0);
  child->standard_error().wait_for("\n", 1s);
  EXPECT_EQ(child->standard_error().text(), "");
}

// What the engine's check passes but its start refuses ends the run with a
// fatal line, as the engine's does.
TEST_F(SingboxStandinTest, RunRefusesWhatOnlyTheStartFinds) {
  struct Row {
    const char* name;
    std::function<void(Value&)> change;
    const char* problem;
  };
  const Row rows[] = {
      {"selector names a missing outbound",
       [](Value& d) { d["outbounds"][0]["outbounds"][1] = "gone"; },
       "outbounds[0].outbounds[1]: names no outbound 'gone'"},
      // Port 0 is not among them: the engine listens on a port of its own choosing.
      {"controller port",
       [](Value& d) { d["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:70000"; },
       "experimental.clash_api.external_controller: '70000' is not a port"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Value doc = document();
    row.change(doc);
    // Uses launch and not run: the process is to end during its start, so there is no controller
    // to wait for.
    auto child = launch({"run", "-c", write_document(doc)});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(30s), 1);
    child->standard_error().wait_for("\n", 1s);
    EXPECT_NE(child->standard_error().text().find(
                  std::string("\x1b[31mFATAL\x1b[0m[0000] start service: ") + row.problem),
              std::string::npos)
        << child->standard_error().text();
  }
}

TEST_F(SingboxStandinTest, CheckFailsWithTheScriptedText) {
  // The document itself is valid, so the failure can come only from the script.
  const std::string path = write_document(document());
  auto child = launch({"check", "-c", path},
                      script(R"({"sing-box": {"check_error": "rejected: outbounds[3] is odd"}})"));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(30s), 1);
  EXPECT_TRUE(child->standard_error().wait_for("rejected: outbounds[3] is odd", 5s));
}

TEST_F(SingboxStandinTest, RunServesTheControllerUntilKilledAndThenListensNoMore) {
  auto child = run(document());
  ASSERT_TRUE(child);
  const Reply configs = http({.url = api("/configs")});
  EXPECT_EQ(configs.status, 200) << configs.error;
  EXPECT_TRUE(base::json::parse(configs.body)) << configs.body;
  EXPECT_TRUE(child->standard_error().wait_for(
      "\x1b[36mINFO\x1b[0m clash-api: restful api listening at 127.0.0.1:" +
          std::to_string(api_port_),
      5s))
      << child->standard_error().text();
  // No value means that the process was still running when the wait ran out.
  EXPECT_EQ(child->wait(300ms), std::nullopt) << "it ended by itself";

  child->kill();
  asio::io_context context;
  for (const std::uint16_t port : {socks_port_, http_port_, api_port_}) {
    SCOPED_TRACE(port);
    tcp::socket socket(context);
    asio::error_code error;
    socket.connect(loopback(port), error);
    // Asks for a refusal in particular: a timeout or another error would not show that the
    // listener is gone.
    EXPECT_EQ(error, asio::error::connection_refused) << error.message();
  }
}

TEST_F(SingboxStandinTest, RunWithNothingToServeStaysUp) {
  testing_support::write_file(dir_ / "empty.json", "");
  for (const std::string& path : {std::string("NUL"), base::utf8::path_text(dir_ / "empty.json")}) {
    SCOPED_TRACE(path);
    // These documents name no controller, so run() would wait for it in vain. The start is seen
    // from the log line instead.
    auto child = launch({"run", "-c", path});
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->standard_error().wait_for("sing-box started", 10s));
    EXPECT_EQ(child->wait(500ms), std::nullopt) << child->standard_error().text();
  }
}

TEST_F(SingboxStandinTest, ControllerRefusesRequestsWithoutTheSecret) {
  auto child = run(document("s3cret"));
  ASSERT_TRUE(child);
  struct Row {
    const char* name;
    std::vector<platform::HttpHeader> headers;
    int status;
  };
  // The third row has the right secret but no "Bearer " before it, and must still be refused.
  const Row rows[] = {
      {"no token", {}, 401},
      {"wrong token", {{"Authorization", "Bearer other"}}, 401},
      {"token without the scheme", {{"Authorization", "s3cret"}}, 401},
      {"the secret", {{"Authorization", "Bearer s3cret"}}, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = http({.url = api("/configs"), .headers = row.headers});
    EXPECT_EQ(reply.status, row.status) << reply.error;
    if (row.status == 401) {
      EXPECT_EQ(reply.body, "{\"message\":\"Unauthorized\"}\n");
    }
  }
  // A refused PUT must also change nothing, so the request after it, sent with the token, looks
  // for the first selection, s1. It matches the text of the body, including the space after the
  // colon.
  EXPECT_EQ(put_selection("proxy-out", R"({"name":"s2"})").status, 401);
  const Reply now =
      http({.url = api("/proxies/proxy-out"), .headers = {{"Authorization", "Bearer s3cret"}}});
  EXPECT_NE(now.body.find(R"("now": "s1")"), std::string::npos) << now.body;
}

TEST_F(SingboxStandinTest, PutSwitchesTheSelectorAndExplainsRefusals) {
  auto child = run(document());
  ASSERT_TRUE(child);
  struct Row {
    const char* name;
    std::string tag;
    std::string body;
    int status;
    std::string reply;
    std::string selected_after;
  };
  // The rows share one process and depend on their order. The first moves the selection to s2,
  // which is not the default, so a refusal that changed or reset it would show in
  // `selected_after`. "block" and "direct" both exist: one is no member of the selector, the other
  // no selector at all, while "nothing" does not exist and gets 404.
  const Row rows[] = {
      {"member", "proxy-out", R"({"name":"s2"})", 204, "", "s2"},
      {"not a member", "proxy-out", R"({"name":"block"})", 400,
       R"({"message":"Selector update error: not found"})"
       "\n",
       "s2"},
      {"not a selector", "direct", R"({"name":"s1"})", 400,
       R"({"message":"Must be a Selector"})"
       "\n",
       "s2"},
      {"unknown outbound", "nothing", R"({"name":"s1"})", 404,
       R"({"message":"Resource not found"})"
       "\n",
       "s2"},
      {"body not JSON", "proxy-out", "s1", 400,
       R"({"message":"Body invalid"})"
       "\n",
       "s2"},
      {"name not text", "proxy-out", R"({"name":1})", 400,
       R"({"message":"Body invalid"})"
       "\n",
       "s2"},
      {"back", "proxy-out", R"({"name":"s1"})", 204, "", "s1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = put_selection(row.tag, row.body);
    EXPECT_EQ(reply.status, row.status) << reply.error;
    EXPECT_EQ(reply.body, row.reply);
    EXPECT_EQ(selected(), row.selected_after);
  }
}

TEST_F(SingboxStandinTest, CarriesAnHttpGetThroughEachInboundAndCountsItsBytes) {
  testing_support::HttpServer target;
  const std::string page(20000, 'p');
  target.route("/page?x=1", testing_support::ScriptedResponse::text(page));
  auto child = run(document());
  ASSERT_TRUE(child);
  // Sets the starting point: a sample covers what was relayed since the one before, so each row
  // below sees only its own bytes.
  EXPECT_EQ(traffic_sample(api_port_), (Sample{0, 0}));

  struct Row {
    const char* name;
    std::string proxy_url;
    std::string host;
  };
  const Row rows[] = {
      {"SOCKS5, address", "socks5://127.0.0.1:" + std::to_string(socks_port_), "127.0.0.1"},
      {"SOCKS5, name resolved by the proxy", "socks5h://127.0.0.1:" + std::to_string(socks_port_),
       "localhost"},
      {"HTTP, absolute form", "http://127.0.0.1:" + std::to_string(http_port_), "127.0.0.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share the target, so the request is counted against the number it had before this
    // row.
    const std::size_t before = target.requests().size();
    const Reply reply = http({.url = target.url("/page?x=1", row.host),
                              .proxy_mode = platform::ProxyMode::Explicit,
                              .proxy_url = row.proxy_url});
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, page);
    const auto requests = target.requests();
    ASSERT_EQ(requests.size(), before + 1);
    // The target must see the path alone, also when the proxy was sent the absolute form.
    EXPECT_EQ(requests.back().target, "/page?x=1");
    EXPECT_FALSE(requests.back().header("Proxy-Connection"));

    // The response head and the request add no more than a few hundred bytes.
    const auto [up, down] = traffic_sample(api_port_);
    // The exact size of the heads depends on the client and the server, so there are only bounds.
    // The lower ones catch heads left uncounted: for a page of 20000 bytes, `down` must be from
    // 20040 to 20599.
    EXPECT_GT(up, 40u);
    EXPECT_LT(up, 600u);
    EXPECT_GE(down, page.size() + 40);
    EXPECT_LT(down, page.size() + 600);
  }
}

TEST_F(SingboxStandinTest, TrafficCountsRelayedBytesExactly) {
  auto child = run(document());
  ASSERT_TRUE(child);
  struct Row {
    const char* name;
    bool socks;
  };
  // The totals keep growing while the samples start again: the second round expects 2468 up and
  // 8642 down.
  std::uint64_t rounds = 0;
  for (const Row& row : {Row{"SOCKS5", true}, Row{"HTTP CONNECT", false}}) {
    SCOPED_TRACE(row.name);
    ++rounds;
    SinkServer sink(4321);
    asio::io_context context;
    tcp::socket socket(context);
    if (row.socks) {
      ASSERT_EQ(socks_connect(socket, socks_port_, "127.0.0.1", sink.port()), 0);
    } else {
      ASSERT_EQ(http_connect(socket, http_port_, "127.0.0.1:" + std::to_string(sink.port())),
                "HTTP/1.1 200 Connection established");
    }
    // The two sizes differ, so swapped directions would show. As the sample must match them
    // exactly, the bytes of the SOCKS or CONNECT handshake must not be counted.
    EXPECT_EQ(exchange_through(socket, std::string(1234, 'u')), 4321u);
    EXPECT_EQ(sink.received(), 1234u);
    EXPECT_EQ(traffic_sample(api_port_), (Sample{1234, 4321}));
    // The next sample starts where this one ended.
    EXPECT_EQ(traffic_sample(api_port_), (Sample{0, 0}));
    // The totals since the start, whatever the stream has reported.
    const Reply totals =
        http({.url = "http://127.0.0.1:" + std::to_string(api_port_) + "/connections"});
    EXPECT_EQ(totals.status, 200) << totals.error;
    auto parsed = base::json::parse(totals.body);
    ASSERT_TRUE(parsed) << totals.body;
    EXPECT_EQ((*parsed)["uploadTotal"].get<std::uint64_t>(), 1234u * rounds);
    EXPECT_EQ((*parsed)["downloadTotal"].get<std::uint64_t>(), 4321u * rounds);
    EXPECT_TRUE((*parsed)["connections"].is_array());
  }
}

TEST_F(SingboxStandinTest, TrafficIsAStreamOfLines) {
  // A short interval, so that three lines do not take seconds, as they would at the default of
  // 1000 ms.
  auto child = run(document(), script(R"({"sing-box": {"traffic_interval_ms": 50}})"));
  ASSERT_TRUE(child);
  const auto lines = traffic_lines(api_port_, 3);
  ASSERT_EQ(lines.size(), 3u);
  // Compares the text, which also fixes the order of the keys and the lack of spaces.
  for (const std::string& line : lines) EXPECT_EQ(line, R"({"up":0,"down":0})");
}

TEST_F(SingboxStandinTest, RefusesTargetsOutsideLoopbackAndLogsFailedDials) {
  auto child = run(document());
  ASSERT_TRUE(child);
  // Nothing listens on this port, so a connection to it is refused. It stands for a target that is
  // allowed but down.
  const std::uint16_t closed_port = free_loopback_ports(1)[0];
  asio::io_context context;
  {
    tcp::socket socket(context);
    // Code 2, not allowed, where the closed loopback port further down gives 5: the target is
    // turned away by rule, without a dial.
    EXPECT_EQ(socks_connect(socket, socks_port_, "0.0.0.0", 80), 2);
  }
  {
    tcp::socket socket(context);
    EXPECT_EQ(socks_connect(socket, socks_port_, "example.invalid", 80), 2);
  }
  {
    tcp::socket socket(context);
    EXPECT_EQ(http_connect(socket, http_port_, "[::]:80"), "HTTP/1.1 403 Forbidden");
  }
  const Reply absolute = http({.url = "http://0.0.0.0:80/",
                               .proxy_mode = platform::ProxyMode::Explicit,
                               .proxy_url = "http://127.0.0.1:" + std::to_string(http_port_)});
  EXPECT_EQ(absolute.status, 403) << absolute.error;
  // The line names s1 because the route ends at the selector, whose default is s1, even though
  // that server is not contacted.
  EXPECT_TRUE(child->standard_error().wait_for(
      "connection: open connection to 0.0.0.0:80 using outbound/vless[s1]: ", 5s));

  // A loopback target that refuses: the engine's failure line, which the
  // upstream monitor counts, after the outbound line.
  tcp::socket socket(context);
  EXPECT_EQ(socks_connect(socket, socks_port_, "127.0.0.1", closed_port), 5);
  const std::string target = "127.0.0.1:" + std::to_string(closed_port);
  // Waits for the level and the message separately, because what stands between them differs from
  // run to run.
  ASSERT_TRUE(child->standard_error().wait_for("\x1b[31mERROR\x1b[0m [", 5s));
  ASSERT_TRUE(child->standard_error().wait_for("connection: open connection to " + target +
                                                   " using outbound/vless[s1]: dial tcp " + target +
                                                   ": connect: connection refused",
                                               5s))
      << child->standard_error().text();
  // Needs no wait of its own, as this line is written before the failure line that has just
  // arrived.
  EXPECT_NE(
      child->standard_error().text().find("outbound/vless[s1]: outbound connection to " + target),
      std::string::npos);
}

TEST_F(SingboxStandinTest, WritesOnlyLinesAtOrAboveTheLogLevel) {
  Value doc = document();
  // Replaces the whole log object, so the timestamp setting goes along with the old level.
  doc["log"] = {{"level", "warn"}};
  auto child = run(doc);
  ASSERT_TRUE(child);
  asio::io_context context;
  tcp::socket socket(context);
  // The failed dial gives a line above the level. Waiting for that line first means the search for
  // INFO runs on output that has really arrived.
  EXPECT_EQ(socks_connect(socket, socks_port_, "127.0.0.1", free_loopback_ports(1)[0]), 5);
  // Without a timestamp the level word carries the seconds since start.
  ASSERT_TRUE(child->standard_error().wait_for("\x1b[31mERROR\x1b[0m[0", 5s));
  const std::string errors = child->standard_error().text();
  EXPECT_EQ(errors.find("INFO"), std::string::npos) << errors;
}

TEST_F(SingboxStandinTest, BusyPortEndsTheRunWithAFatalLine) {
  struct Row {
    const char* name;
    bool busy_socks;
    const char* what;
  };
  const Row rows[] = {
      {"SOCKS inbound", true,
       "\x1b[31mFATAL\x1b[0m[0000] start service: initialize inbound/socks[socks-in]: "},
      {"controller", false, "\x1b[31mFATAL\x1b[0m[0000] start service: start clash-api: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint16_t port = row.busy_socks ? socks_port_ : api_port_;
    asio::io_context context;
    tcp::acceptor holder(context, loopback(port), false);
    // Not run(), whose probe would in the controller row connect to the holder and take it for the
    // controller.
    auto child = launch({"run", "-c", write_document(document())});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait(30s), 1);
    child->standard_error().wait_for("in use", 5s);
    EXPECT_NE(child->standard_error().text().find(std::string(row.what) +
                                                  "listen tcp 127.0.0.1:" + std::to_string(port) +
                                                  ": bind: address already in use"),
              std::string::npos)
        << child->standard_error().text();
  }
}

TEST_F(SingboxStandinTest, ScriptedExitAndLinesComeAsAsked) {
  // Has a real escape character at the front and the four characters \x1b, spelled out, near the
  // end. Both must come through unchanged.
  const std::string coloured = "\x1b[31mERROR\x1b[0m [1 0ms] scripted \\x1b[0m";
  const std::string script_json = R"({"sing-box": {"exit_after_ms": 600, "exit_code": 3,
      "stderr_lines": ["\u001b[31mERROR\u001b[0m [1 0ms] scripted \\x1b[0m",
                       {"after_ms": 100, "text": "later FATAL line"}]}})";
  // The exit after 600 ms leaves time for run() to find the controller and for the line due at 100
  // ms.
  auto child = run(document(), script(script_json));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(30s), 3);
  child->standard_error().wait_for("later FATAL line\n", 5s);
  const std::string errors = child->standard_error().text();
  const auto first = errors.find(coloured + "\n");
  // The leading newline asks for the text at the start of a line, not somewhere within one.
  const auto later = errors.find("\nlater FATAL line\n");
  EXPECT_NE(first, std::string::npos) << errors;
  EXPECT_NE(later, std::string::npos) << errors;
  EXPECT_LT(first, later);
}

TEST_F(SingboxStandinTest, ScriptedDelayBeforeListening) {
  // Taken before the launch, because run() returns only once the controller accepts. Starting the
  // process counts too, so only a lower bound is checked.
  const auto started = std::chrono::steady_clock::now();
  auto child = run(document(), script(R"({"sing-box": {"listen_delay_ms": 500}})"));
  ASSERT_TRUE(child);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
}

TEST_F(SingboxStandinTest, ScriptedHealthFailures) {
  {
    auto child = run(document(), script(R"({"sing-box": {"configs_status": 404,
                                                         "configs_failures": 2}})"));
    ASSERT_TRUE(child);
    // The probe in run() connects without sending a request, so both scripted failures are still
    // left for these calls, and the third is answered normally.
    EXPECT_EQ(http({.url = api("/configs")}).status, 404);
    EXPECT_EQ(http({.url = api("/configs")}).status, 404);
    EXPECT_EQ(http({.url = api("/configs")}).status, 200);
  }
  {
    auto child = run(document(), script(R"({"sing-box": {"configs_stall": true}})"));
    ASSERT_TRUE(child);
    // The request is meant to time out, so it gets one second in place of the default ten. Status
    // 0 shows that not even a head arrived.
    const Reply stalled = http({.url = api("/configs"), .timeout = 1s});
    EXPECT_EQ(stalled.status, 0);
    EXPECT_NE(stalled.error, "");
    // The rest of the controller still answers.
    EXPECT_EQ(put_selection("proxy-out", R"({"name":"s2"})").status, 204);
  }
}

TEST_F(SingboxStandinTest, ScriptedPutRefusal) {
  auto child = run(document(), script(R"({"sing-box": {"put_status": 500,
                                                       "put_body": "selector is busy"}})"));
  ASSERT_TRUE(child);
  const Reply reply = put_selection("proxy-out", R"({"name":"s2"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "selector is busy");
  // The scripted answer takes the place of the switch, so the default selection must still stand.
  EXPECT_EQ(selected(), "s1");
}

TEST_F(SingboxStandinTest, RejectsAScriptItDoesNotUnderstand) {
  struct Row {
    const char* name;
    const char* script;
    const char* message_part;
  };
  const Row rows[] = {
      {"unknown key", R"({"sing-box": {"exit_afterms": 5}})", "unknown key `exit_afterms`"},
      {"wrong kind", R"({"sing-box": {"put_status": "500"}})", "`put_status` must be"},
      {"not JSON", R"({"sing-box": )", "TESSAL_STANDIN_SCRIPT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto child = launch({"run", "-c", write_document(document())}, script(row.script));
    ASSERT_TRUE(child);
    // Code 2 sets a bad script apart from a refused configuration, which ends with 1.
    EXPECT_EQ(child->wait(30s), 2);
    child->standard_error().wait_for("\n", 5s);
    EXPECT_NE(child->standard_error().text().find(row.message_part), std::string::npos)
        << child->standard_error().text();
  }
  // Keys for other stand-ins are none of its business.
  auto child = run(document(), script(R"({"tun2proxy": {"anything": 1}})"));
  ASSERT_TRUE(child);
  EXPECT_EQ(http({.url = api("/configs")}).status, 200);
}

}  // namespace
