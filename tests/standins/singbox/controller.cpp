/*
 * Serves a small HTTP/1.1 API over the state of an Engine. An accept loop starts one Exchange per
 * connection, which reads a single request, checks its authorization, applies scripted failures
 * and then either sends one response or streams traffic lines until a write fails. Requests read
 * and change the engine directly: a PUT on a selector alters the outbound that later routing
 * follows, and traffic streams share the counters of what was last reported. The acceptor must be
 * listening before the accept loop is started.
 */
#include "controller.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly in some
// frames and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/percent.h"
#include "listen.h"
#include "text.h"

namespace singbox_standin {
namespace {

using asio::ip::tcp;
using base::json::Value;
// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing, so a client that disconnects is handled by an ordinary check.
constexpr auto NO_THROW = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t MAX_HEAD = 64 * 1024;
constexpr std::size_t MAX_BODY = 1024 * 1024;

struct Request {
  std::string method;
  std::string path;  // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Header names match without regard to case, and the first of several equal names wins.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (equals_ignoring_case(key, name)) return value;
    }
    return std::nullopt;
  }
};

// Initializing only the status and body keeps the JSON content type. For status 204 neither the
// body nor the content type is sent.
struct Response {
  int status = 200;
  std::string body;
  // The engine's JSON replies carry no charset; each body ends with a line end.
  std::string content_type = "application/json";
};

// Scripted statuses can be arbitrary numbers, so one that is not listed still gets a phrase.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// Expects the head with the line end of its last line but without the blank line. "GET
// /proxies/a?x=1 HTTP/1.1" gives the method "GET" and the path "/proxies/a"; the version is not
// examined. A request line with fewer than two spaces yields nothing.
std::optional<Request> parse_head(std::string_view head) {
  Request request;
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto space1 = line.find(' ');
  // If there is no first space, space1 + 1 wraps to 0 and this search finds nothing either, so the
  // check below covers both cases.
  const auto space2 = line.find(' ', space1 + 1);
  if (space1 == std::string_view::npos || space2 == std::string_view::npos) return std::nullopt;
  request.method = std::string(line.substr(0, space1));
  const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
  request.path = std::string(target.substr(0, target.find('?')));
  std::string_view rest = head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = header.find(':');
    // A line without a colon is skipped and does not fail the request.
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(trim(header.substr(0, colon)), trim(header.substr(colon + 1)));
  }
  return request;
}

Response message(int status, std::string_view text) {
  return Response{status, base::json::to_compact(Value{{"message", text}}) + "\n"};
}

// The controller's names of outbound types.
std::string clash_type(const std::string& type) {
  if (type == "selector") return "Selector";
  if (type == "urltest") return "URLTest";
  if (type == "direct") return "Direct";
  if (type == "block") return "Reject";
  if (type == "vless") return "VLESS";
  if (type == "vmess") return "VMess";
  if (type == "trojan") return "Trojan";
  if (type == "shadowsocks") return "Shadowsocks";
  if (type == "tuic") return "TUIC";
  if (type == "hysteria2") return "Hysteria2";
  return type;
}

// Warn is spelled "warning" here, and levels without a case of their own are reported as "error".
const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "trace";
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warning";
    default:
      return "error";
  }
}

// One connection from its first byte to its close. The accept loop's lambda holds a shared pointer
// to it for as long as run is active, so the coroutines can use the members without owning them.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(Engine& engine, tcp::socket socket) : engine_(engine), socket_(std::move(socket)) {}

  asio::awaitable<void> run() {
    std::string input;
    // The limit covers head and body together, 65536 + 1048576 = 1114112 bytes, because this read
    // may take in part of the body. If the limit is reached without a blank line, the read fails
    // and the connection closes without a reply.
    auto [error, head_size] = co_await asio::async_read_until(
        socket_, asio::dynamic_buffer(input, MAX_HEAD + MAX_BODY), "\r\n\r\n", NO_THROW);
    if (error) co_return;
    // head_size includes the blank line; dropping its 2 bytes leaves every header line with its
    // line end.
    auto request = parse_head(std::string_view(input).substr(0, head_size - 2));
    if (!request) {
      co_await reply(400, "Body invalid");
      co_return;
    }
    // These are the body bytes that arrived together with the head. Without a Content-Length they
    // are taken as the whole body.
    std::string body = input.substr(head_size);
    if (const auto length_text = request->header("Content-Length")) {
      std::size_t length = 0;
      const char* end = length_text->data() + length_text->size();
      // The whole value must be a number: "12x", "-1", an empty value and one too large for size_t
      // are all answered with 400.
      if (auto [stop, failure] = std::from_chars(length_text->data(), end, length);
          failure != std::errc() || stop != end) {
        co_await reply(400, "Body invalid");
        co_return;
      }
      if (length > MAX_BODY) {
        co_await reply(413, "Body too large");
        co_return;
      }
      if (body.size() < length) {
        // Appends only what is still to come: with a length of 20 and 5 bytes already here, it
        // reads 15.
        auto [body_error, count] =
            co_await asio::async_read(socket_, asio::dynamic_buffer(body),
                                      asio::transfer_exactly(length - body.size()), NO_THROW);
        if (body_error) co_return;
      }
      // Cuts off bytes that arrived beyond the stated length, since a connection carries one
      // request.
      body.resize(length);
    }
    request->body = std::move(body);
    co_await answer(*request);
  }

 private:
  // What GCC 12 needs of these coroutines: every operand of co_await is a
  // plain call on named objects, never one that makes a temporary with a
  // destructor (it destroys those twice).
  asio::awaitable<void> reply(int status, std::string_view text) {
    // The response is a named local that lives in this coroutine's frame, so the reference given
    // to send stays valid until the write is done.
    const Response response = message(status, text);
    co_await send(response);
  }

  asio::awaitable<void> answer(const Request& request) {
    const Controller& controller = *engine_.config().controller;
    // An absent header compares unequal to the expected text and is refused too. The check comes
    // before the script, so a refused request does not use up a scripted /configs failure.
    if (!controller.secret.empty() &&
        request.header("Authorization") != "Bearer " + controller.secret) {
      co_await reply(401, "Unauthorized");
      co_return;
    }
    const Script& script = engine_.script();
    if (request.path == "/configs" && request.method == "GET") {
      const std::uint64_t index = engine_.next_configs_request();
      // Without configs_failures the script applies to each GET /configs; with 2 it applies to the
      // indexes below 2, and later requests get the normal answer.
      const bool scripted = !script.configs_failures || index < *script.configs_failures;
      if (scripted && script.configs_stall) {
        // A stall sends nothing and holds the connection until the client closes it. It takes
        // precedence over a scripted status.
        co_await drain();
        co_return;
      }
      if (scripted && script.configs_status) {
        co_await reply(*script.configs_status, "scripted failure");
        co_return;
      }
    }
    if (request.path == "/traffic" && request.method == "GET") {
      co_await stream_traffic();
      co_return;
    }
    const Response response = respond(request);
    co_await send(response);
  }

  // Builds the answers that need no waiting. GET /traffic has already been handled by answer, so
  // the /traffic case here sees only other methods.
  Response respond(const Request& request) {
    const bool get = request.method == "GET";
    if (request.path == "/configs") {
      // A PUT or PATCH (a reload of the configuration) is accepted and changes
      // nothing here.
      if (get) return Response{200, configs_body()};
      if (request.method == "PUT" || request.method == "PATCH") return Response{204, {}};
      return message(405, "Method Not Allowed");
    }
    if (request.path == "/traffic") return message(405, "Method Not Allowed");
    // Every method goes to proxy, which makes its own choice between 404 and 405.
    if (request.path.starts_with("/proxies/")) return proxy(request);
    if (request.path == "/connections" && get) {
      const TrafficCounters& traffic = engine_.traffic();
      return Response{
          200, fmt::format(R"({{"downloadTotal":{},"uploadTotal":{},"connections":[],"memory":0}})",
                           traffic.down, traffic.up) +
                   "\n"};
    }
    if (request.path == "/version" && get) {
      return Response{200, R"({"meta":true,"premium":true,"version":"sing-box 1.12.0"})"
                           "\n"};
    }
    if (request.path == "/" && get)
      return Response{200, R"({"hello":"clash"})"
                           "\n"};
    return Response{404, "404 page not found\n", "text/plain; charset=utf-8"};
  }

  std::string configs_body() const {
    Value body = {
        {"mode", "Rule"},
        {"mode-list", Value::array({"Rule"})},
        {"log-level", engine_.config().log.level_given ? level_name(engine_.config().log.level)
                                                       : std::string("debug")},
        {"port", 0},
        {"socks-port", 0},
        {"redir-port", 0},
        {"tproxy-port", 0},
        {"mixed-port", 0},
        {"allow-lan", false},
        {"bind-address", "*"},
        {"ipv6", false},
        {"tun", Value()}};
    return base::json::to_compact(body) + "\n";
  }

  Response proxy(const Request& request) {
    // The query was cut off before this decoding, so a tag may contain an encoded question mark,
    // and "/proxies/a%20b" finds the tag "a b".
    const std::string tag = base::percent::decode_bytes(
        std::string_view(request.path).substr(std::string_view("/proxies/").size()));
    Outbound* outbound = engine_.find_outbound(tag);
    if (request.method == "GET") {
      if (outbound == nullptr) return message(404, "Resource not found");
      // The engine writes this reply by hand: members in its own order, a
      // blank after each colon and comma but inside the list of members, and
      // as plain text.
      const auto text = [](const std::string& value) {
        // Serializing through JSON adds the quotes and escapes the characters that need it in a
        // tag.
        return base::json::to_compact(Value(value));
      };
      std::string body = fmt::format(R"({{"type": {}, "name": {}, "udp": true, "history": [])",
                                     text(clash_type(outbound->type)), text(outbound->tag));
      if (outbound->is_group()) {
        body += fmt::format(R"(, "now": {}, "all": {})", text(outbound->selected),
                            base::json::to_compact(Value(outbound->members)));
      }
      return Response{200, body + "}", "text/plain; charset=utf-8"};
    }
    if (request.method != "PUT") return message(405, "Method Not Allowed");
    const Script& script = engine_.script();
    // A scripted status comes before the lookup and the body checks, so it also answers for
    // unknown tags and leaves the selection as it was.
    if (script.put_status) return Response{*script.put_status, script.put_body, "text/plain"};
    if (outbound == nullptr) return message(404, "Resource not found");
    auto body = base::json::parse(request.body);
    // The parts are tested in this order because the name can be read only from an object that
    // contains it.
    if (!body || !body->is_object() || !body->contains("name") || !(*body)["name"].is_string()) {
      return message(400, "Body invalid");
    }
    // Other groups, such as urltest, have members too but cannot be switched by a client.
    if (outbound->type != "selector") return message(400, "Must be a Selector");
    const std::string name = (*body)["name"].get<std::string>();
    if (std::find(outbound->members.begin(), outbound->members.end(), name) ==
        outbound->members.end()) {
      return message(400, "Selector update error: not found");
    }
    // Changes the engine's own outbound, so the next route lookup through this selector follows
    // the new member.
    outbound->selected = name;
    return Response{204, {}};
  }

  asio::awaitable<void> send(const Response& response) {
    std::string text =
        fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
    // A 204 reply has no body by definition, so the headers that describe one are left out as
    // well.
    if (response.status != 204) {
      text += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", response.content_type,
                          response.body.size());
    }
    text += "Connection: close\r\n\r\n";
    if (response.status != 204) text += response.body;
    auto [error, written] = co_await asio::async_write(socket_, asio::buffer(text), NO_THROW);
    if (error) co_return;
    asio::error_code ignored;
    // Closing a socket that still has unread input can reset the connection and lose the reply.
    // Ending only the sending side and then reading avoids that.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    co_await drain();
  }

  // Reads until the client goes away, so that it sees everything sent.
  asio::awaitable<void> drain() {
    char sink[512];
    for (;;) {
      auto [error, count] = co_await socket_.async_read_some(asio::buffer(sink), NO_THROW);
      if (error) co_return;
    }
  }

  // Sends a chunked reply that has no last chunk: the loop ends when a write fails, so a client
  // that leaves is noticed at the next line.
  asio::awaitable<void> stream_traffic() {
    const std::string_view head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n";
    auto [head_error, head_written] =
        co_await asio::async_write(socket_, asio::buffer(head), NO_THROW);
    if (head_error) co_return;
    TrafficCounters& traffic = engine_.traffic();
    // The first line takes what the previous stream's first line left.
    std::uint64_t up = traffic.up - traffic.reported_up;
    std::uint64_t down = traffic.down - traffic.reported_down;
    // Only a stream's first line moves these marks. With up at 500 and reported_up at 200 the
    // first line says 300 and the mark becomes 500; if up then reaches 700, the next line says
    // 200, and a new stream would also begin with 200.
    traffic.reported_up = traffic.up;
    traffic.reported_down = traffic.down;
    // Private to this stream, so several open streams do not take bytes from each other's later
    // lines.
    std::uint64_t base_up = traffic.up;
    std::uint64_t base_down = traffic.down;
    asio::steady_timer timer(socket_.get_executor());
    for (;;) {
      const std::string line = fmt::format(R"({{"up":{},"down":{}}})", up, down) + "\n";
      // The chunk size is in hexadecimal and counts the line's own newline but not the line end
      // after it. The line for two zeros is 18 bytes long, so its chunk begins with "12".
      const std::string chunk = fmt::format("{:x}\r\n{}\r\n", line.size(), line);
      auto [error, written] = co_await asio::async_write(socket_, asio::buffer(chunk), NO_THROW);
      if (error) co_return;
      timer.expires_after(engine_.script().traffic_interval);
      co_await timer.async_wait(NO_THROW);
      up = traffic.up - base_up;
      down = traffic.down - base_down;
      base_up = traffic.up;
      base_down = traffic.down;
    }
  }

  Engine& engine_;
  tcp::socket socket_;
};

}  // namespace

ControllerApi::ControllerApi(asio::io_context& context, Engine& engine)
    : context_(context), engine_(engine), acceptor_(context) {}

// The configuration must have a controller, as the optional is read without a check.
Result<void> ControllerApi::listen() {
  const Controller& controller = *engine_.config().controller;
  if (auto opened = listen_tcp(acceptor_, controller.host, controller.port); !opened) {
    return Error{"start clash-api: " + opened.error().message};
  }
  return {};
}

// Returns at once; connections are accepted while the io_context runs, so this object and the
// engine must outlive that. Asking for the local endpoint throws if the acceptor is not open.
void ControllerApi::serve() {
  engine_.log().write(LogLevel::Info, fmt::format("clash-api: restful api listening at {}",
                                                  endpoint_text(acceptor_.local_endpoint())));
  asio::co_spawn(
      context_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [error, socket] = co_await acceptor_.async_accept(NO_THROW);
          // Any accept error ends the loop for good, including the one caused by closing the
          // acceptor; exchanges already started carry on.
          if (error) co_return;
          auto exchange = std::make_shared<Exchange>(engine_, std::move(socket));
          // Each exchange runs detached, so a stalled or streaming client does not hold up the
          // next accept.
          asio::co_spawn(
              context_, [exchange]() { return exchange->run(); }, asio::detached);
        }
      },
      asio::detached);
}

}  // namespace singbox_standin
