/*
 * Times a TCP connect over an adapter chosen to avoid tunnels, and otherwise over whatever route
 * the system picks. Control starts in tcp_ping: default_interface yields an index as text,
 * resolve_dns_direct turns the host into an address, and connect_from opens, binds and times the
 * socket. The kind of an error steers the flow: ErrorKind::Setup sends tcp_ping on to the system
 * path, while another kind is returned to the caller as final. State lives in the coroutine
 * frames, and the services behind the context's pointer must outlive the probe.
 */
#include "server/ping.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly in some
// frames (the Windows build's optimised code) and reports a mismatch that is
// not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/ip_address.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/random.h"

namespace server::ping {

namespace {

using base::runtime::Executor;
using base::runtime::Task;

constexpr std::string_view LOG_TARGET = "tessal_lib::server::ping";

// Compared as substrings of text already put through ascii_lower, so an entry with a capital
// letter would never match.
constexpr std::array<std::string_view, 8> VIRTUAL_WORDS = {
    "wintun", "wireguard", "tap-", "tunnel", "vmware", "virtualbox", "hyper-v", "tessal"};
// Rounds over the whole resolver list: two resolvers get at most 2 x 2 = 4 queries.
constexpr int PASSES = 2;
// The classic limit of a DNS message over UDP, which holds here because the query announces no
// larger size.
constexpr std::size_t RECEIVE_BUFFER = 512;
// Also the largest length octet the reply parser takes as a plain label.
constexpr std::size_t MAX_LABEL = 63;
// Counts the length octets and the final zero, so the dotted text can have at most 253 characters.
constexpr std::size_t MAX_NAME = 255;

// Makes an asio operation hand back its error code as the first tuple element instead of throwing,
// so that callers can turn it into a Result.
auto as_tuple() { return asio::experimental::as_tuple(asio::use_awaitable_t<Executor>()); }

// Touches only A to Z, so the bytes of multi-byte UTF-8 characters in adapter names stay intact
// and the locale plays no part.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The whole text must be a decimal number that fits 32 bits: "7" gives 7, while "", "7a", "-1" and
// "4294967296" give nothing.
std::optional<std::uint32_t> parse_index(const std::string& text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// "address:port" or "[v6]:port" to an endpoint; nothing for a malformed text.
std::optional<asio::ip::udp::endpoint> parse_resolver(std::string_view text) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own:
  // "[::1]:53" splits into "[::1]" and "53".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = base::ip::strip_brackets(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Refuses a port that is missing, zero, followed by other characters ("53x") or too large for 16
  // bits ("70000").
  if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port == 0) {
    return std::nullopt;
  }
  asio::error_code error;
  // Accepts numeric addresses only, so a resolver given by name is refused rather than looked up.
  asio::ip::address address = asio::ip::make_address(std::string(host), error);
  if (error) return std::nullopt;
  return asio::ip::udp::endpoint(address, port);
}

// An empty result is how callers tell a host name, which needs DNS, from an address, which does
// not.
std::optional<asio::ip::address> parse_literal(const std::string& host) {
  asio::error_code error;
  asio::ip::address address =
      asio::ip::make_address(std::string(base::ip::strip_brackets(host)), error);
  if (error) return std::nullopt;
  return address;
}

// Joins two random bytes with the high one first: 0x12 and 0x34 give 0x1234. Without random bytes
// no query can be sent, so the failure is of kind Setup and tcp_ping goes on to the system path.
Result<std::uint16_t> random_id() {
  std::array<std::byte, 2> bytes{};
  Result<void> filled = platform::random_bytes(bytes);
  if (!filled) return Error{"setup: random query id: " + filled.error().message, ErrorKind::Setup};
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(bytes[0]) << 8) |
                                    std::to_integer<unsigned>(bytes[1]));
}

// Whether the policy of the test network (or of the product: none) lets the
// probe reach `address`.
bool allowed(const base::Services& services, const asio::ip::address& address) {
  const base::NetworkPolicy& policy = services.network_policy();
  // With no predicate set, every address may be reached.
  if (!policy.allows_connect) return true;
  // The predicate takes the project's own address type, so the address travels as text; one that
  // does not parse back is refused.
  std::optional<base::ip::Address> parsed = base::ip::parse(address.to_string());
  return parsed && policy.allows_connect(*parsed);
}

// Opens the socket and gives it a local address, for UDP and TCP alike. Callers need it open
// before they can pass its native handle to bind_socket_to_iface. The error holds only the
// system's text; callers add their own prefix and kind.
template <class Socket>
Result<void> bind_local(const base::Services& services, Socket& socket,
                        typename Socket::protocol_type protocol) {
  const std::string& local = services.network_policy().local_address;
  asio::error_code error;
  socket.open(protocol, error);
  if (error) return Error{error.message()};
  asio::ip::address address = protocol == Socket::protocol_type::v4()
                                  ? asio::ip::address(asio::ip::address_v4::any())
                                  : asio::ip::address(asio::ip::address_v6::any());
  if (!local.empty()) {
    asio::ip::address pinned = asio::ip::make_address(local, error);
    if (!error && pinned.is_v4() == address.is_v4()) address = pinned;
  }
  // Port 0 lets the system choose a free port, so probes running together do not compete for one.
  socket.bind(typename Socket::endpoint_type(address, 0), error);
  if (error) return Error{error.message()};
  return {};
}

// Connects `socket` to `target` within `timeout_ms`, measured from just
// before the attempt.
Task<Result<std::uint64_t>> timed_connect(const base::Services& services,
                                          asio::ip::tcp::socket& socket,
                                          asio::ip::tcp::endpoint target,
                                          std::uint64_t timeout_ms) {
  // Checked before the clock starts and before any packet leaves.
  if (!allowed(services, target.address())) {
    co_return Error{"Connection failed: the address is outside the allowed network"};
  }
  base::runtime::Clock& clock = services.clock();
  const auto start = clock.now();
  // Captures nothing: a coroutine's parameters are kept in its own frame, while captures would
  // belong to the lambda object. The socket is still a reference and must outlive the attempt.
  auto attempt = [](asio::ip::tcp::socket& s,
                    asio::ip::tcp::endpoint to) -> Task<asio::error_code> {
    auto [error] = co_await s.async_connect(to, as_tuple());
    co_return error;
  };
  Task<asio::error_code> connect = attempt(socket, target);
  Task<std::optional<asio::error_code>> bounded =
      base::runtime::with_timeout(clock, std::chrono::milliseconds(timeout_ms), std::move(connect));
  std::optional<asio::error_code> outcome = co_await std::move(bounded);
  // Read before the close, so that closing the socket does not count as latency.
  const auto elapsed = clock.now() - start;
  asio::error_code ignored;
  // The outcome is already known, so an error from closing is dropped.
  socket.close(ignored);
  // An empty outcome means the time ran out; otherwise it holds the connect's error code, which
  // tests true only for a failure. Neither error is of kind Setup, so tcp_ping does not retry an
  // unreachable server on the system path.
  if (!outcome) co_return Error{"Connection timed out"};
  if (*outcome) co_return Error{"Connection failed: " + outcome->message()};
  co_return latency_ms(elapsed);
}

// A TCP socket for `address`, bound to `iface` when given, connected to the
// port within the time-out. `create_error` begins the text of a socket that
// cannot be made, and `create_kind` is that error's kind.
Task<Result<std::uint64_t>> connect_from(const base::Services& services, std::string address,
                                         std::uint16_t port, std::optional<std::string> iface,
                                         std::uint64_t timeout_ms, std::string create_error,
                                         ErrorKind create_kind) {
  std::optional<asio::ip::address> parsed = parse_literal(address);
  if (!parsed) co_return Error{create_error + "unusable address " + address, create_kind};
  // The address family of the target decides the family of the socket, the wildcard it binds to
  // and the interface option.
  const asio::ip::tcp::endpoint target(*parsed, port);
  Executor executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  if (Result<void> bound = bind_local(services, socket, target.protocol()); !bound) {
    co_return Error{create_error + bound.error().message, create_kind};
  }
  // Must come after the socket is opened and before the connect, because the route is chosen when
  // connecting. Without `iface` the system's routing decides.
  if (iface && !bind_socket_to_iface(services.network_adapters(),
                                     static_cast<std::intptr_t>(socket.native_handle()), *iface,
                                     parsed->is_v4())) {
    co_return Error{"setup: bind-to-interface failed", ErrorKind::Setup};
  }
  // The task holds a reference to this frame's socket, so it has to be awaited here and not handed
  // to the caller.
  Task<Result<std::uint64_t>> connecting = timed_connect(services, socket, target, timeout_ms);
  co_return co_await std::move(connecting);
}

// What one receive gave; `size` counts only when `error` is clear.
struct Received {
  asio::error_code error;
  std::size_t size = 0;
};

}  // namespace

// 600 is raised to 800 and gives 200 ms, 2000 gives 500 ms, and 5000 is cut to 3000 and gives 750
// ms. Clamping comes before the conversion, so a huge time-out cannot overflow the signed
// milliseconds.
std::chrono::milliseconds wait_per_query(std::uint64_t timeout_ms) {
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms, 800, 3000) / 4);
}

// 1499 us gives (1499 + 500) / 1000 = 1 and 1500 us gives 2. 300 us comes to 0 and is lifted to 1,
// as is a zero or negative duration.
std::uint64_t latency_ms(std::chrono::steady_clock::duration elapsed) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  const std::uint64_t whole = micros <= 0 ? 0 : static_cast<std::uint64_t>(micros);
  const std::uint64_t millis = (whole + 500) / 1000;
  return millis == 0 ? 1 : millis;
}

// Takes adapters in the order the platform lists them and stops at the first match. The index is
// returned as text because bind_socket_to_iface parses it again. A failed listing is passed on
// unchanged, and tcp_ping answers either failure with the system path.
Result<std::string> default_interface(platform::NetworkAdapters& adapters) {
  Result<std::vector<platform::NetworkAdapter>> list = adapters.ipv4_adapters();
  if (!list) return list.error();
  for (const platform::NetworkAdapter& adapter : *list) {
    // One search covers both names, so a listed word in either of them rules the adapter out.
    const std::string name = ascii_lower(adapter.friendly_name + " " + adapter.description);
    const std::string trimmed(base::unicode::trim_white_space(name));
    const bool type_ok =
        adapter.if_type != static_cast<std::uint32_t>(platform::InterfaceType::SoftwareLoopback) &&
        adapter.if_type != static_cast<std::uint32_t>(platform::InterfaceType::Tunnel);
    const bool virt = std::any_of(VIRTUAL_WORDS.begin(), VIRTUAL_WORDS.end(),
                                  [&](auto word) { return name.find(word) != std::string::npos; });
    // The gateway flag is logged below but does not take part in the choice.
    if (adapter.if_index != 0 && adapter.up && type_ok && adapter.has_unicast && !virt) {
      base::log::debug(LOG_TARGET, "[ping] physical uplink: idx={} iftype={} name='{}'",
                       adapter.if_index, adapter.if_type, trimmed);
      return std::to_string(adapter.if_index);
    }
    base::log::debug(LOG_TARGET,
                     "[ping] skip adapter idx={} iftype={} up={} gw={} uni={} virt={} name='{}'",
                     adapter.if_index, adapter.if_type, adapter.up, adapter.has_gateway,
                     adapter.has_unicast, virt, trimmed);
  }
  return Error{"No physical interface found"};
}

bool bind_socket_to_iface(platform::NetworkAdapters& adapters, std::intptr_t handle,
                          const std::string& iface, bool is_ipv4) {
  // Text that is not an index is refused before the platform is called.
  std::optional<std::uint32_t> index = parse_index(iface);
  if (!index) return false;
  Result<void> bound = adapters.bind_to_interface(
      handle, *index, is_ipv4 ? platform::IpFamily::V4 : platform::IpFamily::V6);
  // Callers learn only that the binding failed; the reason goes to the log.
  if (!bound) {
    base::log::debug(LOG_TARGET, "IP_UNICAST_IF(idx {}) failed: {}", *index, bound.error().message);
    return false;
  }
  return true;
}

Result<std::vector<std::uint8_t>> build_dns_a_query(std::string_view host, std::uint16_t id) {
  std::string_view name = host;
  // One final dot marks a fully qualified name and is not a label: "example.com." and
  // "example.com" encode alike. A lone "." becomes empty and is refused next.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return Error{"Invalid host name for DNS: empty"};
  // The 12-byte header: the id with its high byte first, flags 0x0100 (recursion desired), one
  // question, and zero for the other three record counts.
  std::vector<std::uint8_t> query = {static_cast<std::uint8_t>(id >> 8),
                                     static_cast<std::uint8_t>(id & 0xFF),
                                     0x01,
                                     0x00,
                                     0x00,
                                     0x01,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0};
  std::size_t start = 0;
  // The bound includes name.size() so that a dot still at the end is caught: "a.." has become
  // "a.", whose second round starts at 2 and finds an empty label. After a normal last label,
  // `start` is size + 1 and the loop ends.
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty())
      return Error{fmt::format("Invalid host name for DNS: {}: empty label", host)};
    if (label.size() > MAX_LABEL) {
      return Error{fmt::format("Invalid host name for DNS: {}: label longer than 63 bytes", host)};
    }
    query.push_back(static_cast<std::uint8_t>(label.size()));
    query.insert(query.end(), label.begin(), label.end());
    start = dot + 1;
  }
  query.push_back(0);
  // The encoded name: one length octet per label plus the final zero.
  if (query.size() - 12 > MAX_NAME) {
    // Four labels of 63 bytes and "com" take 4 x 64 + 4 + 1 = 261 octets and end here, although
    // each label passed its own check.
    return Error{fmt::format("Invalid host name for DNS: {}: longer than 255 bytes", host)};
  }
  // Type A and class IN, both 1, as 16-bit values with the high byte first.
  query.insert(query.end(), {0x00, 0x01, 0x00, 0x01});
  return query;
}

Result<std::string> parse_dns_a_response(std::span<const std::uint8_t> reply) {
  // The fixed header is 12 bytes; this check covers the reads of bytes 3, 6 and 7 below.
  if (reply.size() < 12) return Error{"DNS response too short"};
  const unsigned rcode = reply[3] & 0x0F;
  if (rcode != 0) return Error{fmt::format("DNS rcode={}", rcode)};
  const unsigned answers = (static_cast<unsigned>(reply[6]) << 8) | reply[7];
  if (answers == 0) return Error{"No DNS answers"};
  std::size_t at = 12;
  // Skips a name of labels; a compression pointer ends it. False when the
  // name runs past the end of the reply.
  auto skip_name = [&](bool allow_pointer) {
    while (at < reply.size()) {
      const std::uint8_t length = reply[at];
      if (length == 0) {
        ++at;
        return true;
      }
      // The two top bits mark a two-byte pointer. It is stepped over and never followed, so a
      // reply whose pointers form a circle cannot trap the parser.
      if (length >= 0xC0) {
        if (!allow_pointer || at + 2 > reply.size()) return false;
        at += 2;
        return true;
      }
      // Lengths from 64 to 191 are neither a label nor a pointer.
      if (length > MAX_LABEL) return false;
      // This may move `at` beyond the reply; the loop condition then fails and the name is refused
      // before another byte is read.
      at += 1 + static_cast<std::size_t>(length);
    }
    return false;
  };
  // Steps over one question, matching the single one in the query: its name, then two bytes each
  // of type and class.
  if (!skip_name(true) || at + 4 > reply.size()) return Error{"No A record found"};
  at += 4;
  // The count comes from the reply and may exceed the records present, so each step checks the
  // size and leaves the loop when data runs out.
  for (unsigned i = 0; i < answers; ++i) {
    if (!skip_name(true)) break;
    // The fixed part after the owner name is type, class, a 4-byte TTL and the data length, which
    // is why the length sits at offset 8.
    if (at + 10 > reply.size()) break;
    const unsigned type = (static_cast<unsigned>(reply[at]) << 8) | reply[at + 1];
    const std::size_t length = (static_cast<std::size_t>(reply[at + 8]) << 8) | reply[at + 9];
    at += 10;
    if (at + length > reply.size()) break;
    // Other records, such as a CNAME ahead of the address, are skipped by their length.
    if (type == 1 && length == 4) {
      return fmt::format("{}.{}.{}.{}", reply[at], reply[at + 1], reply[at + 2], reply[at + 3]);
    }
    at += length;
  }
  return Error{"No A record found"};
}

Task<Result<std::string>> resolve_dns_direct(ProbeContext context, std::string host,
                                             std::string iface, std::uint64_t timeout_ms) {
  if (std::optional<asio::ip::address> literal = parse_literal(host)) {
    co_return literal->to_string();
  }
  const base::Services& services = *context.services;
  std::vector<asio::ip::udp::endpoint> resolvers;
  // The socket below is IPv4, so IPv6 resolvers are left out along with malformed entries.
  for (const std::string& text : context.resolvers) {
    if (std::optional<asio::ip::udp::endpoint> endpoint = parse_resolver(text)) {
      if (endpoint->address().is_v4()) resolvers.push_back(*endpoint);
    }
  }
  if (resolvers.empty()) co_return Error{"setup: no DNS resolver configured", ErrorKind::Setup};

  Executor executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(executor);
  if (Result<void> bound = bind_local(services, socket, asio::ip::udp::v4()); !bound) {
    co_return Error{"setup: UDP socket: " + bound.error().message, ErrorKind::Setup};
  }
  if (!bind_socket_to_iface(services.network_adapters(),
                            static_cast<std::intptr_t>(socket.native_handle()), iface, true)) {
    co_return Error{"setup: bind DNS socket to interface failed", ErrorKind::Setup};
  }
  // One id and one set of query bytes serve all resolvers and passes. A late answer to an earlier
  // query therefore still counts while another resolver is being waited for.
  Result<std::uint16_t> id = random_id();
  if (!id) co_return id.error();
  Result<std::vector<std::uint8_t>> query = build_dns_a_query(host, *id);
  // A name that DNS cannot carry is not a Setup error, so tcp_ping reports it without trying the
  // system path.
  if (!query) co_return query.error();

  base::runtime::Clock& clock = services.clock();
  const auto wait = wait_per_query(timeout_ms);
  std::string last_error = "DNS query timed out";
  // Decides the kind of the final error: once a matching reply has arrived, the failure is final.
  bool reply_seen = false;
  std::array<std::uint8_t, RECEIVE_BUFFER> buffer{};
  for (int pass = 0; pass < PASSES; ++pass) {
    for (const asio::ip::udp::endpoint& resolver : resolvers) {
      if (!allowed(services, resolver.address())) {
        last_error = "DNS send: the address is outside the allowed network";
        continue;
      }
      auto [send_error, sent] =
          co_await socket.async_send_to(asio::buffer(*query), resolver, as_tuple());
      (void)sent;
      if (send_error) {
        last_error = "DNS send: " + send_error.message();
        continue;
      }
      // Fixed once per query, so that a stream of unrelated datagrams cannot prolong the wait.
      const auto deadline = clock.now() + wait;
      std::optional<Received> reply;
      while (true) {
        const auto now = clock.now();
        if (now >= deadline) break;
        asio::ip::udp::endpoint from;
        auto receive = [](asio::ip::udp::socket& s, std::array<std::uint8_t, RECEIVE_BUFFER>& b,
                          asio::ip::udp::endpoint& f) -> Task<Received> {
          auto [error, size] = co_await s.async_receive_from(asio::buffer(b), f, as_tuple());
          co_return Received{error, size};
        };
        Task<Received> one = receive(socket, buffer, from);
        Task<std::optional<Received>> bounded =
            base::runtime::with_timeout(clock, deadline - now, std::move(one));
        std::optional<Received> got = co_await std::move(bounded);
        if (!got) break;
        if (got->error) {
          reply = got;
          break;
        }
        // Only the resolvers' own replies to this query count; anything else
        // is dropped and the wait goes on.
        const bool from_resolver =
            std::find(resolvers.begin(), resolvers.end(), from) != resolvers.end();
        // The size is tested first because the buffer is not cleared between receives and could
        // still hold the id of an earlier datagram.
        if (!from_resolver || got->size < 2 || buffer[0] != (*query)[0] ||
            buffer[1] != (*query)[1]) {
          // Goes back to waiting on the same deadline, not on to the next resolver.
          continue;
        }
        reply = got;
        break;
      }
      if (!reply) {
        last_error = "DNS query timed out";
        continue;
      }
      if (reply->error) {
        last_error = "DNS recv: " + reply->error.message();
        continue;
      }
      reply_seen = true;
      // Only the bytes just received are parsed; the rest of the buffer may be left from a longer
      // reply.
      Result<std::string> address =
          parse_dns_a_response(std::span<const std::uint8_t>(buffer.data(), reply->size));
      if (address) co_return *address;
      // An error reply does not end the search: the remaining resolvers and passes are still
      // tried.
      last_error = address.error().message;
    }
  }
  // The text is that of the last attempt, which may be a time-out even though an earlier reply
  // made the failure final.
  if (reply_seen) co_return Error{last_error};
  co_return Error{"setup: " + last_error, ErrorKind::Setup};
}

Task<Result<std::uint64_t>> tcp_ping_direct(ProbeContext context, std::string host,
                                            std::uint16_t port, std::string iface,
                                            std::uint64_t timeout_ms) {
  const base::Services& services = *context.services;
  Task<Result<std::string>> resolving = resolve_dns_direct(context, host, iface, timeout_ms);
  Result<std::string> resolved = co_await std::move(resolving);
  // Passed on unchanged, because tcp_ping reads its kind.
  if (!resolved) co_return resolved.error();
  // The connect gets the full time-out again; time spent on DNS is not deducted.
  Task<Result<std::uint64_t>> connecting = connect_from(
      services, *resolved, port, iface, timeout_ms, "setup: create socket: ", ErrorKind::Setup);
  co_return co_await std::move(connecting);
}

Task<Result<std::string>> resolve_system(const base::Services& services, std::string host,
                                         std::uint16_t port) {
  if (std::optional<asio::ip::address> literal = parse_literal(host)) {
    co_return literal->to_string();
  }
  // The resolver's deadline bounds the lookup; the probe adds no bound of its own.
  Task<platform::LookupResult> lookup =
      services.resolve(host, port, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  platform::LookupResult answer = co_await std::move(lookup);
  if (!answer) {
    co_return Error{fmt::format("DNS resolution failed for {}: {}", host, answer.error().message)};
  }
  // A lookup can succeed and still hold no address, and front() needs at least one.
  if (answer->empty()) co_return Error{fmt::format("No addresses found for {}", host)};
  co_return answer->front();
}

Task<Result<std::uint64_t>> tcp_ping(ProbeContext context, std::string host, std::uint16_t port,
                                     std::uint64_t timeout_ms) {
  const base::Services& services = *context.services;
  Result<std::string> iface = default_interface(services.network_adapters());
  if (iface) {
    Task<Result<std::uint64_t>> direct = tcp_ping_direct(context, host, port, *iface, timeout_ms);
    Result<std::uint64_t> outcome = co_await std::move(direct);
    // A latency or a final error ends here. A refused connect is returned, while "setup: DNS query
    // timed out" continues below.
    if (outcome || outcome.error().kind != ErrorKind::Setup) co_return outcome;
  }
  Task<Result<std::string>> resolving = resolve_system(services, host, port);
  Result<std::string> resolved = co_await std::move(resolving);
  if (!resolved) co_return resolved.error();
  // No interface is passed, so the system routes the connect, and the kind is Failed because no
  // further path remains.
  Task<Result<std::uint64_t>> connecting =
      connect_from(services, *resolved, port, std::nullopt, timeout_ms,
                   "Failed to create socket: ", ErrorKind::Failed);
  co_return co_await std::move(connecting);
}

}  // namespace server::ping
