/*
 * Accepts clients on the configured inbounds and relays them to loopback targets, speaking SOCKS5
 * or acting as an HTTP proxy. Inbounds::listen binds the ports, then serve starts an accept loop
 * per listener, and each accepted socket becomes a Connection running in its own coroutine. The
 * Connection settles the protocol, reads the target from the client's request, dials it through
 * the engine's current outbound, sends whatever reply the protocol needs and copies bytes both
 * ways. Log lines and byte counts go to the shared Engine, which must outlive the loops and
 * connections because they hold references to it.
 */
#include "relay.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly in some
// frames and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/ip_address.h"
#include "listen.h"
#include "text.h"

namespace singbox_standin {
namespace {

using asio::ip::tcp;
// Makes each awaited operation yield its error code as the first tuple element instead of
// throwing, so a dropped client is an ordinary early return.
constexpr auto NO_THROW = asio::experimental::as_tuple(asio::use_awaitable);
using Socket = std::shared_ptr<tcp::socket>;

// A request head that does not end within this many bytes makes the read fail, and the connection
// closes without a reply.
constexpr std::size_t MAX_HTTP_HEAD = 64 * 1024;

struct Target {
  // Held without brackets; text() adds them back when the host contains a colon, so "::1" with
  // port 80 prints as "[::1]:80".
  std::string host;  // as the client named it: an address literal or a name
  std::uint16_t port = 0;

  std::string text() const {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
  }
};

// Kept apart because clients are told different things: NotAllowed becomes SOCKS code 2 or HTTP
// 403, Refused becomes SOCKS code 5, Other becomes SOCKS code 1, and HTTP answers 502 for both of
// the last two.
enum class DialFailure { NotAllowed, Refused, Other };

// The loopback address a target stands for, if it stands for one. Names are
// never looked up: only the localhost names have a fixed answer.
std::optional<asio::ip::address> loopback_address(const std::string& host) {
  if (is_loopback_literal(host)) {
    asio::error_code error;
    auto address = asio::ip::make_address(std::string(base::ip::strip_brackets(host)), error);
    if (!error) return address;
    return std::nullopt;
  }
  // The name must be "localhost" itself (9 characters) or have a dot just before that ending.
  // "app.localhost" passes, "notlocalhost" does not. The size test comes first, so the index size
  // - 10 is never taken on a 9-character name.
  if (ends_with_ignoring_case(host, "localhost") &&
      (host.size() == 9 || host[host.size() - 10] == '.')) {
    return asio::ip::make_address_v4("127.0.0.1");
  }
  return std::nullopt;
}

std::string dial_reason(const asio::error_code& error) {
  // The engine's (Go's) words, on every system, for the failures that the
  // upstream monitor reads.
  if (error == asio::error::connection_refused) return "connection refused";
  if (error == asio::error::timed_out) return "i/o timeout";
  return error.message();
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // At most five digits, so the sum below peaks at 99999 and cannot overflow before the range
  // check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "host:port" or "[v6]:port", with `default_port` when the port is left out.
std::optional<Target> parse_authority(std::string_view text,
                                      std::optional<std::uint16_t> default_port) {
  Target target;
  std::string_view port_text;
  if (text.starts_with('[')) {
    // For "[::1]:8080" the bracket closes at index 4, the host becomes "::1" and the rest is
    // ":8080". Anything but a colon right after the bracket is refused.
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    target.host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    // With no colon, npos makes the substr below take the whole text as the host, and the port
    // text stays empty.
    const auto colon = text.rfind(':');
    target.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) port_text = text.substr(colon + 1);
  }
  if (target.host.empty()) return std::nullopt;
  // An empty port text covers both "host" and "host:". CONNECT passes no default, so there it is
  // an error; plain HTTP requests pass 80.
  if (port_text.empty()) {
    if (!default_port) return std::nullopt;
    target.port = *default_port;
  } else {
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    target.port = *port;
  }
  return target;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Engine& engine, const Inbound& inbound, tcp::socket client)
      : engine_(engine),
        inbound_(inbound),
        client_(std::make_shared<tcp::socket>(std::move(client))),
        tag_(engine.new_connection()) {}

  // Returning from here is how a connection ends: the last reference to the Connection goes, and
  // the client socket closes with it unless a detached pump still holds it.
  asio::awaitable<void> run() {
    asio::error_code error;
    const tcp::endpoint peer = client_->remote_endpoint(error);
    log(LogLevel::Info, fmt::format("{}: inbound connection from {}", inbound_.name(),
                                    error ? std::string("?") : endpoint_text(peer)));
    bool socks = inbound_.type == "socks";
    if (inbound_.type == "mixed") {
      // The first byte tells the protocols apart, since a SOCKS5 greeting starts with 5 and an
      // HTTP request with a method name. It is only peeked, so the chosen handler still reads it
      // as part of its own input.
      unsigned char first = 0;
      auto [peek_error, count] = co_await client_->async_receive(
          asio::buffer(&first, 1), tcp::socket::message_peek, NO_THROW);
      if (peek_error || count == 0) co_return;
      socks = first == 5;
    }
    if (socks) {
      co_await serve_socks();
    } else {
      co_await serve_http();
    }
  }

 private:
  void log(LogLevel level, std::string_view message) const {
    engine_.log().write(level, tag_, message);
  }

  // Opens the connection to `target`, logging as the engine does.
  asio::awaitable<std::optional<DialFailure>> dial(const Target& target) {
    log(LogLevel::Info,
        fmt::format("{}: inbound connection to {}", inbound_.name(), target.text()));
    const Outbound* outbound = engine_.route_outbound();
    if (outbound == nullptr) {
      log(LogLevel::Error,
          fmt::format("connection: open connection to {}: no outbound to route to", target.text()));
      co_return DialFailure::Other;
    }
    const std::string prefix =
        fmt::format("connection: open connection to {} using {}", target.text(), outbound->name());
    // Tested before the "outbound connection" line is logged, so a blocked target leaves only the
    // error line.
    if (outbound->type == "block") {
      log(LogLevel::Error, prefix + ": operation not permitted");
      co_return DialFailure::NotAllowed;
    }
    log(LogLevel::Info,
        fmt::format("{}: outbound connection to {}", outbound->name(), target.text()));
    // Checked after that line is logged, so a target refused here still shows which outbound was
    // chosen. No socket is opened for it.
    const auto address = loopback_address(target.host);
    if (!address) {
      log(LogLevel::Error, prefix + ": the stand-in relays only to loopback targets");
      co_return DialFailure::NotAllowed;
    }
    const tcp::endpoint endpoint(*address, target.port);
    upstream_ = std::make_shared<tcp::socket>(client_->get_executor());
    auto [error] = co_await upstream_->async_connect(endpoint, NO_THROW);
    if (error) {
      log(LogLevel::Error, fmt::format("{}: dial tcp {}: connect: {}", prefix,
                                       endpoint_text(endpoint), dial_reason(error)));
      co_return error == asio::error::connection_refused ? DialFailure::Refused
                                                         : DialFailure::Other;
    }
    co_return std::nullopt;
  }

  // Copies one direction until `from` ends or either side fails. The sockets are passed as shared
  // pointers because the client-to-target pump runs detached and can outlive the Connection; the
  // counter belongs to the Engine.
  static asio::awaitable<void> pump(Socket from, Socket to, std::uint64_t& counter) {
    std::array<char, 16384> buffer;
    for (;;) {
      auto [read_error, count] = co_await from->async_read_some(asio::buffer(buffer), NO_THROW);
      if (read_error) break;
      auto [write_error, written] =
          co_await asio::async_write(*to, asio::buffer(buffer.data(), count), NO_THROW);
      // Added before the error test, so the bytes of a partly failed write still count.
      counter += written;
      if (write_error) break;
    }
    asio::error_code ignored;
    // Passes the end of input on as a half-close: `to` sees that no more data comes, but can still
    // send its own remaining bytes the other way.
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Relays both ways until both sides have finished sending; `pending` goes to
  // the target first.
  asio::awaitable<void> relay(const std::string& pending) {
    TrafficCounters& traffic = engine_.traffic();
    // Must be written before the upload pump starts, or newer client bytes could reach the target
    // ahead of these. They count as upload too, including a rewritten HTTP head.
    if (!pending.empty()) {
      auto [error, written] =
          co_await asio::async_write(*upstream_, asio::buffer(pending), NO_THROW);
      traffic.up += written;
      if (error) co_return;
    }
    // Only the download pump is awaited, so relay returns once the target has finished sending or
    // the client can no longer be written to. The upload pump carries on by itself.
    asio::co_spawn(client_->get_executor(), pump(client_, upstream_, traffic.up), asio::detached);
    co_await pump(upstream_, client_, traffic.down);
  }

  // Follows the SOCKS5 exchange in its fixed order: greeting, method choice, request, reply, then
  // raw relaying. A read error or a wrong version byte ends it without a reply.
  asio::awaitable<void> serve_socks() {
    unsigned char greeting[2];
    auto [e1, n1] = co_await asio::async_read(*client_, asio::buffer(greeting), NO_THROW);
    if (e1 || greeting[0] != 5) co_return;
    // The second greeting byte says how many method bytes follow, from 0 to 255.
    std::string methods(greeting[1], '\0');
    auto [e2, n2] = co_await asio::async_read(*client_, asio::buffer(methods), NO_THROW);
    if (e2) co_return;
    // Method 0 means no authentication, the only one served here. If the client does not offer it,
    // the choice sent is 0xff and the connection ends.
    const bool no_auth = methods.find('\0') != std::string::npos;
    const unsigned char choice[2] = {5, static_cast<unsigned char>(no_auth ? 0x00 : 0xff)};
    auto [e3, n3] = co_await asio::async_write(*client_, asio::buffer(choice), NO_THROW);
    if (e3 || !no_auth) co_return;

    // Version, command, a reserved byte and the address type. Command 1 is CONNECT; the others get
    // reply 7.
    unsigned char head[4];
    auto [e4, n4] = co_await asio::async_read(*client_, asio::buffer(head), NO_THROW);
    if (e4 || head[0] != 5) co_return;
    if (head[1] != 1) {
      co_await socks_reply(0x07);  // command not supported
      co_return;
    }
    Target target;
    // Type 1 is followed by 4 address bytes, type 4 by 16, and type 3 by a length byte and a name.
    // The address must be read in full before the port, which comes right after it.
    if (head[3] == 1 || head[3] == 4) {
      base::ip::Address address;
      address.family = head[3] == 1 ? base::ip::Address::Family::V4 : base::ip::Address::Family::V6;
      auto [e, n] = co_await asio::async_read(
          *client_, asio::buffer(address.bytes.data(), head[3] == 1 ? 4 : 16), NO_THROW);
      if (e) co_return;
      target.host = base::ip::to_string(address);
    } else if (head[3] == 3) {
      unsigned char length = 0;
      auto [e, n] = co_await asio::async_read(*client_, asio::buffer(&length, 1), NO_THROW);
      if (e) co_return;
      target.host.assign(length, '\0');
      auto [e5, n5] = co_await asio::async_read(*client_, asio::buffer(target.host), NO_THROW);
      if (e5) co_return;
    } else {
      co_await socks_reply(0x08);  // address type not supported
      co_return;
    }
    unsigned char port[2];
    auto [e6, n6] = co_await asio::async_read(*client_, asio::buffer(port), NO_THROW);
    if (e6) co_return;
    // The port arrives high byte first: bytes 4 and 56 give 4 * 256 + 56 = 1080.
    target.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);

    if (const auto failure = co_await dial(target)) {
      co_await socks_reply(*failure == DialFailure::NotAllowed ? 0x02
                           : *failure == DialFailure::Refused  ? 0x05
                                                               : 0x01);
      co_return;
    }
    // The reply has to go out before relaying starts, since the client reads the first bytes it
    // receives as the reply and not as data from the target.
    if (!co_await socks_reply(0x00)) co_return;
    const std::string nothing;
    co_await relay(nothing);
  }

  asio::awaitable<bool> socks_reply(unsigned char code) {
    // Version, code, reserved byte, address type 1 (IPv4), four address bytes and two port bytes.
    // The address and port stay zero for failures and when the upstream socket is bound to an IPv6
    // address.
    std::array<unsigned char, 10> reply = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    asio::error_code ignored;
    // upstream_ is still null when a request is refused before dialling, so it may be read only
    // for code 0, which is sent after dial has succeeded.
    if (code == 0) {
      const tcp::endpoint bound = upstream_->local_endpoint(ignored);
      if (!ignored && bound.address().is_v4()) {
        const auto bytes = bound.address().to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), reply.begin() + 4);
        reply[8] = static_cast<unsigned char>(bound.port() >> 8);
        reply[9] = static_cast<unsigned char>(bound.port() & 0xff);
      }
    }
    auto [error, written] = co_await asio::async_write(*client_, asio::buffer(reply), NO_THROW);
    co_return !error;
  }

  asio::awaitable<void> http_reply(std::string_view status) {
    const std::string response =
        fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
    // The result is dropped because callers end the connection right after, whether or not the
    // client got the reply.
    co_await asio::async_write(*client_, asio::buffer(response), NO_THROW);
  }

  asio::awaitable<void> serve_http() {
    std::string input;
    auto [read_error, head_size] = co_await asio::async_read_until(
        *client_, asio::dynamic_buffer(input, MAX_HTTP_HEAD), "\r\n\r\n", NO_THROW);
    if (read_error) co_return;
    // The read can run past the blank line. Those extra bytes, such as the start of a body, are
    // kept in `rest` and sent to the target ahead of what the pump reads later.
    const std::string head = input.substr(0, head_size);
    std::string rest = input.substr(head_size);

    const auto line_end = head.find("\r\n");
    const std::string_view request_line = std::string_view(head).substr(0, line_end);
    const auto space1 = request_line.find(' ');
    const auto space2 = request_line.find(' ', space1 + 1);
    if (space1 == std::string_view::npos || space2 == std::string_view::npos) {
      co_await http_reply("400 Bad Request");
      co_return;
    }
    const std::string_view method = request_line.substr(0, space1);
    const std::string_view uri = request_line.substr(space1 + 1, space2 - space1 - 1);
    const std::string_view version = request_line.substr(space2 + 1);

    if (method == "CONNECT") {
      const auto target = parse_authority(uri, std::nullopt);
      if (!target) {
        co_await http_reply("400 Bad Request");
        co_return;
      }
      if (const auto failure = co_await dial(*target)) {
        co_await http_reply(*failure == DialFailure::NotAllowed ? "403 Forbidden"
                                                                : "502 Bad Gateway");
        co_return;
      }
      const std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
      auto [error, written] =
          co_await asio::async_write(*client_, asio::buffer(established), NO_THROW);
      if (error) co_return;
      co_await relay(rest);
      co_return;
    }

    // Absolute form: "GET http://host:port/path HTTP/1.1".
    constexpr std::string_view SCHEME = "http://";
    if (!uri.starts_with(SCHEME)) {
      co_await http_reply("400 Bad Request");
      co_return;
    }
    const std::string_view after_scheme = uri.substr(SCHEME.size());
    // A query may follow the host with no slash: "localhost?x=1" is cut at index 9 into the host
    // "localhost" and "?x=1", which becomes "/?x=1" below.
    const auto path_start = after_scheme.find_first_of("/?");
    const auto target = parse_authority(after_scheme.substr(0, path_start), 80);
    if (!target) {
      co_await http_reply("400 Bad Request");
      co_return;
    }
    std::string path =
        path_start == std::string_view::npos ? "/" : std::string(after_scheme.substr(path_start));
    if (path.starts_with('?')) path.insert(0, "/");

    // The request as the target expects it: origin form, without the headers
    // meant for the proxy.
    std::string forwarded = fmt::format("{} {} {}\r\n", method, path, version);
    std::string_view headers = std::string_view(head).substr(line_end + 2);
    while (!headers.empty()) {
      const auto end = headers.find("\r\n");
      const std::string_view line = headers.substr(0, end);
      headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
      // This is the blank line that ends the head. It is not copied; one is appended after the
      // loop instead.
      if (line.empty()) break;
      const std::string_view name = line.substr(0, line.find(':'));
      if (equals_ignoring_case(name, "Proxy-Connection") ||
          equals_ignoring_case(name, "Proxy-Authorization")) {
        continue;
      }
      forwarded.append(line).append("\r\n");
    }
    forwarded += "\r\n";
    forwarded += rest;

    // Dialled only once the request has been parsed and rebuilt, so a malformed one never opens a
    // connection. On success the proxy sends no status of its own, as the target's response is
    // relayed to the client.
    if (const auto failure = co_await dial(*target)) {
      co_await http_reply(*failure == DialFailure::NotAllowed ? "403 Forbidden"
                                                              : "502 Bad Gateway");
      co_return;
    }
    co_await relay(forwarded);
  }

  Engine& engine_;
  const Inbound& inbound_;
  Socket client_;
  // Null until dial has found an outbound that is not a block and a loopback address.
  Socket upstream_;
  ConnectionTag tag_;
};

}  // namespace

Inbounds::Inbounds(asio::io_context& context, Engine& engine)
    : context_(context), engine_(engine) {}

// Binds all inbounds before any is served and stops at the first failure, naming the inbound. It
// must run before serve(), which only walks the listeners stored here.
Result<void> Inbounds::listen() {
  for (const Inbound& inbound : engine_.config().inbounds) {
    // Allocated separately so that the pointer each accept loop holds stays valid when the vector
    // grows. The listener in turn points into the engine's config.
    auto listener = std::make_unique<Listener>(Listener{&inbound, tcp::acceptor(context_)});
    if (auto opened = listen_tcp(listener->acceptor, inbound.listen, inbound.port); !opened) {
      return Error{fmt::format("initialize {}: {}", inbound.name(), opened.error().message)};
    }
    listeners_.push_back(std::move(listener));
  }
  return {};
}

void Inbounds::serve() {
  for (const auto& listener : listeners_) {
    engine_.log().write(LogLevel::Info,
                        fmt::format("{}: tcp server started at {}", listener->inbound->name(),
                                    endpoint_text(listener->acceptor.local_endpoint())));
    asio::co_spawn(
        context_,
        [this, listener = listener.get()]() -> asio::awaitable<void> {
          for (;;) {
            auto [error, socket] = co_await listener->acceptor.async_accept(NO_THROW);
            if (error) co_return;
            auto connection =
                std::make_shared<Connection>(engine_, *listener->inbound, std::move(socket));
            // Spawned, not awaited, so a long relay does not hold up the next accept. The lambda's
            // shared pointer keeps the Connection alive while run() is suspended.
            asio::co_spawn(
                context_, [connection]() { return connection->run(); }, asio::detached);
          }
        },
        asio::detached);
  }
}

}  // namespace singbox_standin
