#pragma once

// One HTTP exchange at a time over HTTP/1.1 or HTTP/2 with the system's TLS
// stack (libcurl underneath, the same code on Linux and Windows). The client
// never follows a redirect by itself: a 3xx response comes back like any other,
// so the caller's own loop can judge every next URL. A client is cheap; build
// one per download and use it from one thread at a time. Calls block until the
// exchange ends, fails or reaches its time-out, so asynchronous callers run
// them on the runtime's pool for blocking work.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/result.h"

namespace platform {

class InternetSettingsStore;

using HttpHeader = std::pair<std::string, std::string>;

enum class ProxyMode {
  // No proxy of any kind: neither a configured one nor the proxy environment
  // variables or system settings.
  None,
  // The system's proxy, read at every request: on Windows the user's
  // Internet Settings (platform/internet_settings_proxy.h), and the usual
  // *_proxy environment variables when those have no proxy switched on; on
  // Linux the environment variables alone.
  System,
  // `HttpRequest::proxy_url` for every scheme: "socks5://host:port" (names
  // resolved here), "socks5h://host:port" (names resolved by the proxy) or
  // "http://host:port".
  Explicit,
};

// Connections for `host` (as it appears in the URL, "[...]" for IPv6) and
// `port` go only to `addresses` (numeric, without brackets), in that order; the
// client does no name lookup for that host.
struct HostPin {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;  // sent as given, after the client's own
  std::string body;                 // sent when not empty
  std::string user_agent;           // no User-Agent header when empty
  // Total time allowed from the start of connecting until the end of the body;
  // zero means no limit.
  std::chrono::milliseconds timeout{0};
  ProxyMode proxy_mode = ProxyMode::None;
  std::string proxy_url;  // used with ProxyMode::Explicit
  std::vector<HostPin> pins;
  // Numeric local address the connection binds to; empty lets the OS choose.
  std::string local_address;
  // Ends the exchange at once, in any phase, with base::CANCELLED when it
  // fires (before the exchange: nothing is sent). Null: only the time-out
  // ends it. Must outlive the call.
  const base::Cancellation* cancel = nullptr;
};

// The final response head (interim 1xx heads and a proxy's CONNECT reply are
// not reported).
struct HttpResponseHead {
  int status_code = 0;
  std::string reason_phrase;  // as the server sent it; empty over HTTP/2
  std::vector<HttpHeader> headers;

  // The first header named `name` (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  // The announced body length, when Content-Length is present and a number.
  std::optional<std::uint64_t> content_length() const;
};

enum class BodyAction {
  Read,  // deliver the body to the chunk callback
  Skip,  // end the exchange now; `send` then succeeds without reading the body
};

// Called once with the final head. An Error aborts the exchange and `send`
// returns that Error unchanged.
using HeadCallback = std::function<Result<BodyAction>(const HttpResponseHead& head)>;

// Called with each piece of the body as it arrives. An Error aborts the
// exchange and `send` returns that Error unchanged.
using ChunkCallback = std::function<Result<void>(std::string_view chunk)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Performs one exchange. On failure the Error holds the client's description
  // ("Operation timed out after 1000 milliseconds with 0 bytes received",
  // "Failed to connect to ...") or the callback's own Error; whether the head
  // had arrived tells a failed request from a failed body read.
  virtual Result<void> send(const HttpRequest& request, const HeadCallback& on_head,
                            const ChunkCallback& on_chunk) = 0;
};

// A client for the system this binary was built for, whose system-proxy mode
// reads make_system_proxy_settings_store(). Fails only when the HTTP library
// cannot be initialised.
Result<std::unique_ptr<HttpClient>> make_http_client();

// The same with the Internet Settings that ProxyMode::System reads at every
// request; null leaves that mode to the proxy environment variables alone.
Result<std::unique_ptr<HttpClient>> make_http_client(
    std::shared_ptr<InternetSettingsStore> system_proxy_settings);

// The standard reason phrase of a status code ("Not Found" for 404), or empty
// for a code without one.
std::string_view canonical_reason_phrase(int status_code);

// "404 Not Found": the code and its standard phrase (the code alone when it
// has none), never a server's own reason text.
std::string status_with_phrase(int status_code);

}  // namespace platform
