/*
 * Runs two loopback servers for tests, one for HTTP and one for SOCKS5, built the same way. The
 * constructor binds and listens, queues an accept loop on a private io_context and starts one
 * thread to run it; each connection is then a coroutine on that thread. Test threads share the
 * routes, the recorded requests and the recorded targets with it, all guarded by the owner's
 * mutex. The destructor stops the context and joins the thread before any of that state is
 * destroyed.
 */
#include "testing/http_server.h"

// GCC 12 at -O3 pairs asio's coroutine-frame operator new and delete wrongly
// in some frames and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

namespace testing_support {

namespace {

using asio::ip::tcp;
// Awaited operations return their error code as the first tuple element instead of throwing, so a
// client that hangs up is an ordinary branch.
constexpr auto NO_THROW = asio::experimental::as_tuple(asio::use_awaitable);

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Parses the request line and header lines of `head` (without the blank line).
RecordedRequest parse_request_head(std::string_view head) {
  RecordedRequest request;
  bool first = true;
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    // The last line has no line break, as the caller cut it off; emptying head then ends the loop.
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    if (first) {
      first = false;
      const std::size_t space1 = line.find(' ');
      const std::size_t space2 = line.find(' ', space1 + 1);
      request.method = std::string(line.substr(0, space1));
      if (space1 != std::string_view::npos) {
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4. Without a second space the length is huge and substr stops at the end of the
        // line.
        request.target = std::string(line.substr(space1 + 1, space2 - space1 - 1));
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

// Chunk sizes are written in hexadecimal without a prefix: 26 becomes "1a".
std::string hex(std::size_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%zx", value);
  return buffer;
}

std::string build_head(const ScriptedResponse& response) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status);
  if (!response.reason.empty()) head += " " + response.reason;
  head += "\r\n";
  for (const Header& header : response.headers) {
    head += header.first + ": " + header.second + "\r\n";
  }
  switch (response.framing) {
    case ScriptedResponse::Framing::ContentLength:
      // An announced length may differ from the body on purpose: 10 announced for a 5-byte body
      // leaves the client waiting for bytes that never come.
      head += "Content-Length: " +
              std::to_string(response.announced_length.value_or(response.body.size())) + "\r\n";
      break;
    case ScriptedResponse::Framing::Chunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    // No header tells the length here, so the client learns the end of the body from the closing
    // alone.
    case ScriptedResponse::Framing::Close:
      break;
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const Header& header : headers) {
    if (equals_ignoring_case(header.first, name)) return header.second;
  }
  return std::nullopt;
}

ScriptedResponse ScriptedResponse::text(std::string body, int status, std::string reason) {
  ScriptedResponse response;
  response.status = status;
  response.reason = std::move(reason);
  response.body = std::move(body);
  response.headers.emplace_back("Content-Type", "text/plain");
  return response;
}

ScriptedResponse ScriptedResponse::redirect(std::string location, int status, std::string reason) {
  ScriptedResponse response;
  response.status = status;
  response.reason = std::move(reason);
  response.headers.emplace_back("Location", std::move(location));
  return response;
}

struct HttpServer::Impl {
  // The context is declared before the acceptor, which is built from it and must be destroyed
  // first.
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::thread thread;

  asio::awaitable<void> accept_loop(HttpServer& server) {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(NO_THROW);
      if (error) co_return;
      // Each connection gets its own coroutine, so one that stalls or pauses does not hold up the
      // next accept.
      asio::co_spawn(context, serve(server, std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) co_return;
    asio::steady_timer timer(context, duration);
    co_await timer.async_wait(NO_THROW);
  }

  // Handles one connection from start to end: read the request, ask respond() for the answer, send
  // it with the scripted pacing, then wait for the client to close. A read or write error ends the
  // coroutine, which closes the socket.
  asio::awaitable<void> serve(HttpServer& server, tcp::socket socket) {
    std::string input;
    auto [read_error, head_size] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(input), "\r\n\r\n", NO_THROW);
    if (read_error) co_return;
    // head_size counts through the blank line, so the last 4 bytes are left out of the parsed
    // head. The read may have gone past it; what remains in input after the erase is the start of
    // the body.
    RecordedRequest request = parse_request_head(std::string_view(input).substr(0, head_size - 4));
    input.erase(0, head_size);
    if (const auto length = request.header("Content-Length")) {
      const std::size_t wanted = std::stoul(*length);
      // Only the missing part is read: if 4 of 10 body bytes came with the head, 6 more are
      // awaited. Without a Content-Length header the recorded body stays empty.
      if (input.size() < wanted) {
        auto [body_error, ignored] =
            co_await asio::async_read(socket, asio::dynamic_buffer(input),
                                      asio::transfer_exactly(wanted - input.size()), NO_THROW);
        (void)ignored;
        if (body_error) co_return;
      }
      request.body = input.substr(0, wanted);
    }
    // The request is recorded here, before any delay, so a test can see it while the client still
    // waits for the head.
    const ScriptedResponse response = server.respond(request);

    co_await pause(response.delay_before_head);
    const std::string head = build_head(response);
    auto [head_error, head_written] =
        co_await asio::async_write(socket, asio::buffer(head), NO_THROW);
    (void)head_written;
    if (head_error) co_return;

    std::string_view body = response.body;
    // The head above was built from the full body, so a client sees fewer bytes than a
    // Content-Length header promised.
    if (response.stall_after_bytes) body = body.substr(0, *response.stall_after_bytes);
    const std::size_t piece =
        response.piece_size == 0 ? std::max<std::size_t>(body.size(), 1) : response.piece_size;
    bool first_piece = true;
    while (!body.empty()) {
      // The pause falls between pieces, not before the first: 10 bytes in pieces of 4 go out as 4,
      // 4 and 2 with two pauses.
      if (!first_piece) co_await pause(response.pause_between_pieces);
      first_piece = false;
      const std::string_view part = body.substr(0, piece);
      body.remove_prefix(part.size());
      std::string framed;
      if (response.framing == ScriptedResponse::Framing::Chunked) {
        // Each piece is one chunk: its size in hexadecimal, a line break, the bytes, a line break.
        framed = hex(part.size()) + "\r\n" + std::string(part) + "\r\n";
      } else {
        framed = std::string(part);
      }
      auto [error, written] = co_await asio::async_write(socket, asio::buffer(framed), NO_THROW);
      (void)written;
      if (error) co_return;
    }

    if (response.stall_after_bytes) {
      // Hold the connection open until the client gives up and closes it.
      char sink[256];
      // What the client sends is thrown away. The loop ends on its close or an error, so a stalled
      // response never reaches the final chunk or the shutdown below.
      for (;;) {
        auto [error, count] = co_await socket.async_read_some(asio::buffer(sink), NO_THROW);
        (void)count;
        if (error) co_return;
      }
    }
    if (response.framing == ScriptedResponse::Framing::Chunked) {
      // A chunk of size zero ends the body; the length 5 leaves out the literal's closing null.
      auto [error, written] =
          co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), NO_THROW);
      (void)written;
      if (error) co_return;
    }
    asio::error_code ignored;
    // Only the sending side is shut, which tells the client that the response is over. Closing at
    // once with unread input could reset the connection and lose bytes still on their way, hence
    // the reads below.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Let the client read everything before the socket goes away.
    char sink[256];
    for (;;) {
      auto [error, count] = co_await socket.async_read_some(asio::buffer(sink), NO_THROW);
      (void)count;
      if (error) co_return;
    }
  }
};

HttpServer::HttpServer() : HttpServer("127.0.0.1", 0) {}

HttpServer::HttpServer(const std::string& address, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  asio::error_code error;
  const asio::ip::address ip = asio::ip::make_address(address, error);
  // Any address that is not loopback is refused, so the server cannot be reached from other
  // machines. Both failure paths return before the thread starts.
  if (error || !ip.is_loopback()) {
    ADD_FAILURE() << "test HTTP server: " << address << " is not a loopback address";
    return;
  }
  const tcp::endpoint endpoint(ip, port);
  impl_->acceptor.open(endpoint.protocol(), error);
  // Each step runs only if the one before succeeded, so error keeps the first failure.
  if (!error) impl_->acceptor.bind(endpoint, error);
  if (!error) impl_->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    ADD_FAILURE() << "test HTTP server: cannot listen on " << address << ":" << port << ": "
                  << error.message();
    return;
  }
  // With port 0 the system picks the port, so it is read back from the socket. This and the accept
  // loop are set up before the thread starts and need no lock.
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->context, impl_->accept_loop(*this), asio::detached);
  impl_->thread = std::thread([this] { impl_->context.run(); });
}

HttpServer::~HttpServer() {
  // stop() makes run() return without waiting for open connections, even stalled ones. The thread
  // is not joinable when the constructor failed.
  impl_->context.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string HttpServer::url(std::string_view path, std::string_view host) const {
  return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

void HttpServer::route(std::string target, ScriptedResponse response) {
  route(std::move(target),
        [response = std::move(response)](const RecordedRequest&) { return response; });
}

void HttpServer::route(std::string target, RouteHandler handler) {
  std::lock_guard guard(mutex_);
  // A later route for the same target replaces the earlier one, also while the server runs.
  routes_[std::move(target)] = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

ScriptedResponse HttpServer::respond(const RecordedRequest& request) {
  RouteHandler handler;
  {
    std::lock_guard guard(mutex_);
    requests_.push_back(request);
    const auto found = routes_.find(request.target);
    // The handler is copied so it can run after the lock is released; it may then call route() or
    // requests() itself. It runs on the serving thread, so other connections wait until it
    // returns.
    if (found != routes_.end()) handler = found->second;
  }
  if (!handler) return ScriptedResponse::text("not found", 404, "Not Found");
  return handler(request);
}

}  // namespace testing_support

namespace testing_support {

struct Socks5Proxy::Impl {
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::thread thread;

  asio::awaitable<void> accept_loop(Socks5Proxy& proxy) {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(NO_THROW);
      if (error) co_return;
      // The socket is shared because two pumps, one for each direction, use it later.
      asio::co_spawn(context, serve(proxy, std::make_shared<tcp::socket>(std::move(socket))),
                     asio::detached);
    }
  }

  // Copies bytes one way until the source ends or either side fails, then shuts the sending side
  // of the target. That passes on a half-close while the other direction keeps running.
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to) {
    char buffer[16384];
    for (;;) {
      auto [read_error, count] = co_await from->async_read_some(asio::buffer(buffer), NO_THROW);
      if (read_error) break;
      auto [write_error, written] =
          co_await asio::async_write(*to, asio::buffer(buffer, count), NO_THROW);
      (void)written;
      if (write_error) break;
    }
    asio::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Goes through the SOCKS5 steps in order: greeting, method choice, request, reply, then the
  // relay. Input it does not support closes the connection without a reply; a refused target gets
  // a reply code first.
  asio::awaitable<void> serve(Socks5Proxy& proxy, std::shared_ptr<tcp::socket> client) {
    unsigned char greeting[2];
    auto [e1, n1] = co_await asio::async_read(*client, asio::buffer(greeting), NO_THROW);
    (void)n1;
    if (e1 || greeting[0] != 5) co_return;
    // The second greeting byte counts the methods offered. They are read to clear the stream but
    // not checked: the answer is always "no authentication".
    std::string methods(greeting[1], '\0');
    auto [e2, n2] = co_await asio::async_read(*client, asio::buffer(methods), NO_THROW);
    (void)n2;
    if (e2) co_return;
    const unsigned char no_auth[2] = {5, 0};
    auto [e3, n3] = co_await asio::async_write(*client, asio::buffer(no_auth), NO_THROW);
    (void)n3;
    if (e3) co_return;

    unsigned char head[4];
    auto [e4, n4] = co_await asio::async_read(*client, asio::buffer(head), NO_THROW);
    (void)n4;
    // The bytes are version, command, a reserved one and the address type; command 1 is CONNECT.
    if (e4 || head[0] != 5 || head[1] != 1) co_return;
    std::string host;
    bool allowed = false;
    if (head[3] == 1) {
      unsigned char v4[4];
      auto [e, n] = co_await asio::async_read(*client, asio::buffer(v4), NO_THROW);
      (void)n;
      if (e) co_return;
      host = std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) +
             "." + std::to_string(v4[3]);
      allowed = host == "127.0.0.1";
    } else if (head[3] == 3) {
      unsigned char length = 0;
      auto [e, n] = co_await asio::async_read(*client, asio::buffer(&length, 1), NO_THROW);
      (void)n;
      if (e) co_return;
      host.assign(length, '\0');
      auto [e5, n5] = co_await asio::async_read(*client, asio::buffer(host), NO_THROW);
      (void)n5;
      if (e5) co_return;
      // Something must stand before the suffix: "a.test" passes, ".test" alone does not. The name
      // is never looked up.
      allowed = host.size() > 5 && host.compare(host.size() - 5, 5, ".test") == 0;
    } else {
      co_return;
    }
    unsigned char port_bytes[2];
    auto [e6, n6] = co_await asio::async_read(*client, asio::buffer(port_bytes), NO_THROW);
    (void)n6;
    if (e6) co_return;
    // The port comes high byte first: 0x1F and 0x90 give 31 * 256 + 144 = 8080.
    const std::uint16_t port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
    {
      std::lock_guard guard(proxy.mutex_);
      // Recorded before the decision is acted on, so targets() also lists refused targets.
      proxy.targets_.push_back(host + ":" + std::to_string(port));
    }

    // The second byte is the result, 0 for success; the rest is an IPv4 address and port of zeros.
    unsigned char reply[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    auto upstream = std::make_shared<tcp::socket>(context);
    if (allowed) {
      auto [error] = co_await upstream->async_connect(
          tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), NO_THROW);
      if (error) reply[1] = 5;  // connection refused
    } else {
      reply[1] = 2;  // not allowed by the rule set
    }
    auto [e7, n7] = co_await asio::async_write(*client, asio::buffer(reply), NO_THROW);
    (void)n7;
    if (e7 || reply[1] != 0) co_return;
    // One direction runs in a coroutine of its own and the other in this one. Each holds both
    // sockets, which stay open until the two have ended.
    asio::co_spawn(context, pump(client, upstream), asio::detached);
    co_await pump(upstream, client);
  }
};

Socks5Proxy::Socks5Proxy() : impl_(std::make_unique<Impl>()) {
  asio::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol(), error);
  if (!error) impl_->acceptor.bind(endpoint, error);
  if (!error) impl_->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    ADD_FAILURE() << "test SOCKS5 proxy: cannot listen on 127.0.0.1: " << error.message();
    return;
  }
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->context, impl_->accept_loop(*this), asio::detached);
  // Started last, once port_ is set and the accept loop is queued.
  impl_->thread = std::thread([this] { impl_->context.run(); });
}

Socks5Proxy::~Socks5Proxy() {
  // As in HttpServer, the thread must be gone before targets_ and the mutex are.
  impl_->context.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::vector<std::string> Socks5Proxy::targets() const {
  std::lock_guard guard(mutex_);
  return targets_;
}

}  // namespace testing_support
