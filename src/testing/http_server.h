#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests: each route answers with a
// scripted response (status, headers, body, framing, pacing, stalls), one
// request per connection. It serves on a thread of its own from construction
// until destruction; routes can be changed while it runs. Works on Linux and
// under wine (asio sockets).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

using Header = std::pair<std::string, std::string>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<Header> headers;
  std::string body;

  // The first header named `name`, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedResponse {
  // How the end of the body is shown: a Content-Length header, the chunked
  // transfer coding, or only the closing of the connection.
  enum class Framing { ContentLength, Chunked, Close };

  int status = 200;
  std::string reason = "OK";
  std::vector<Header> headers;
  std::string body;
  Framing framing = Framing::ContentLength;
  // Content-Length to announce instead of the body's real size.
  std::optional<std::uint64_t> announced_length;
  // The body goes out in pieces of this many bytes (0: in one piece), with the
  // pause between them.
  std::size_t piece_size = 0;
  std::chrono::milliseconds pause_between_pieces{0};
  // Wait before sending anything at all.
  std::chrono::milliseconds delay_before_head{0};
  // Send the head and this many body bytes, then nothing more until the client
  // goes away.
  std::optional<std::size_t> stall_after_bytes;

  static ScriptedResponse text(std::string body, int status = 200, std::string reason = "OK");
  // A redirect with a Location header (and no body).
  static ScriptedResponse redirect(std::string location, int status = 302,
                                   std::string reason = "Found");
};

using RouteHandler = std::function<ScriptedResponse(const RecordedRequest& request)>;

class HttpServer {
 public:
  // Binds 127.0.0.1 on a free port and starts serving. A failure to bind is
  // reported as a test failure and leaves port() at 0.
  HttpServer();
  // Binds `address` (numeric) on `port` (0: a free one) instead.
  HttpServer(const std::string& address, std::uint16_t port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }

  // "http://<host>:<port><path>"; `host` defaults to the loopback address.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  // Serves `response` for requests whose target equals `target` exactly;
  // unknown targets get 404 Not Found.
  void route(std::string target, ScriptedResponse response);
  void route(std::string target, RouteHandler handler);

  // Every request read so far, in arrival order.
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;

  ScriptedResponse respond(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, RouteHandler> routes_;
  std::vector<RecordedRequest> requests_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// A SOCKS5 proxy on 127.0.0.1 for tests (no authentication, CONNECT only). It
// connects only to 127.0.0.1: a target given as a name ending in ".test" goes
// there, any other name or address is refused. Serves on a thread of its own
// from construction until destruction.
class Socks5Proxy {
 public:
  Socks5Proxy();
  ~Socks5Proxy();
  Socks5Proxy(const Socks5Proxy&) = delete;
  Socks5Proxy& operator=(const Socks5Proxy&) = delete;

  std::uint16_t port() const { return port_; }
  // The targets asked for so far, as "name:port" or "a.b.c.d:port".
  std::vector<std::string> targets() const;

 private:
  struct Impl;

  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
