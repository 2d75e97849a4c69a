#include "subscription/fetcher.h"

#include <array>
#include <optional>
#include <utility>

#include "base/utf8.h"
#include "platform/http_client.h"

namespace subscription::fetcher {

namespace {

constexpr std::array<std::string_view, 4> INTERNAL_HOST_NAMES = {
    "localhost", "localhost.localdomain", "ip6-localhost", "ip6-loopback"};

bool is_private_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  return a == 0                                 // this network
         || a == 10                             // private
         || (a == 100 && b >= 64 && b <= 127)   // shared address space (carrier NAT)
         || a == 127                            // loopback
         || (a == 169 && b == 254)              // link-local
         || (a == 172 && b >= 16 && b <= 31)    // private
         || (a == 192 && b == 0 && c == 0)      // protocol assignments
         || (a == 192 && b == 0 && c == 2)      // documentation
         || (a == 192 && b == 168)              // private
         || (a == 198 && (b == 18 || b == 19))  // benchmarking
         || (a == 198 && b == 51 && c == 100)   // documentation
         || (a == 203 && b == 0 && c == 113)    // documentation
         || a >= 224;                           // multicast, reserved, broadcast
}

bool starts_with(const std::array<std::uint8_t, 16>& bytes,
                 std::initializer_list<std::uint8_t> prefix) {
  std::size_t i = 0;
  for (std::uint8_t byte : prefix) {
    if (bytes[i++] != byte) return false;
  }
  return true;
}

bool is_private_v6(const std::array<std::uint8_t, 16>& b) {
  // IPv4-compatible (::a.b.c.d, with :: and ::1) and IPv4-mapped (::ffff:a.b.c.d).
  bool leading_zero = true;
  for (int i = 0; i < 10; ++i) leading_zero = leading_zero && b[i] == 0;
  if (leading_zero && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff))) {
    return is_private_v4(b[12], b[13], b[14]);
  }
  // NAT64: the well-known prefix 64:ff9b::/96 and the local-use 64:ff9b:1::/48,
  // read with the IPv4 address in the last 32 bits (the /96 placement that
  // translators use unless configured otherwise).
  if (starts_with(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}) ||
      starts_with(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) {
    return is_private_v4(b[12], b[13], b[14]);
  }
  // 6to4 2002::/16: the IPv4 address follows the prefix.
  if (b[0] == 0x20 && b[1] == 0x02) return is_private_v4(b[2], b[3], b[4]);
  return (b[0] & 0xfe) == 0xfc                                     // unique local fc00::/7
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)                // link-local fe80::/10
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)                // site-local fec0::/10
         || b[0] == 0xff                                           // multicast ff00::/8
         || starts_with(b, {0x20, 0x01, 0x0d, 0xb8})               // documentation 2001:db8::/32
         || (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xf0) == 0);  // documentation 3fff::/20
}

// One URL of a redirect chain, ready to request: where its host may connect.
struct Hop {
  base::url::Url url;
  platform::HostPin pin;
};

bool allows_connect(const base::NetworkPolicy& policy, const base::ip::Address& address) {
  if (policy.allows_connect) return policy.allows_connect(address);
  return !is_private_ip(address);
}

// Resolves the host of an already validated URL and keeps the addresses that
// the network policy allows.
Result<Hop> prepare_hop(base::url::Url url, std::chrono::steady_clock::time_point deadline,
                        const base::Services& services) {
  if (!url.has_host() || url.host.empty()) return Error{"URL has no host"};
  const std::optional<std::uint16_t> port = url.port_or_default();
  if (!port) return Error{"URL has no port and scheme has no default"};
  // An address (an IPv6 one without its brackets) is its own single address:
  // the services give it back without a lookup, to be judged as a name's are.
  const std::string lookup_host(base::ip::strip_brackets(url.host));
  platform::LookupResult resolved = services.resolve_blocking(lookup_host, *port, deadline);
  if (!resolved) {
    return Error{"DNS lookup for '" + url.host + "' failed: " + resolved.error().message};
  }
  platform::HostPin pin{url.host, *port, {}};
  for (const std::string& text : *resolved) {
    const std::optional<base::ip::Address> address = base::ip::parse(text);
    if (address && allows_connect(services.network_policy(), *address)) {
      pin.addresses.push_back(base::ip::to_string(*address));
    }
  }
  if (pin.addresses.empty()) {
    return Error{"Host '" + url.host +
                 "' resolves only to private/internal addresses \xE2\x80\x94 refusing to fetch."};
  }
  return Hop{std::move(url), std::move(pin)};
}

bool is_redirect_status(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The code with its standard reason phrase; an unknown code alone. The
// server's own reason text is never shown: it is the remote side's free text
// and ends up on the page and in the activity log.
std::string status_text(const platform::HttpResponseHead& head) {
  const std::string_view reason = platform::canonical_reason_phrase(head.status_code);
  if (reason.empty()) return std::to_string(head.status_code);
  return std::to_string(head.status_code) + " " + std::string(reason);
}

// What one request of the chain brought back.
struct Exchange {
  std::optional<std::string> location;  // set for a redirect to follow
  bool reading_body = false;
  std::optional<std::string> own_error;  // a refusal of ours, returned as it is
  std::string body;
};

}  // namespace

Result<base::url::Url> validate_subscription_url(std::string_view text) {
  Result<base::url::Url> parsed = base::url::parse(text);
  if (!parsed) return Error{"Invalid URL: " + parsed.error().message};
  const base::url::Url& url = *parsed;
  if (url.scheme != "http" && url.scheme != "https") {
    return Error{"Unsupported URL scheme: '" + url.scheme + "'. Only http and https are allowed."};
  }
  if (!url.has_host() || url.host.empty()) return Error{"URL has no host"};
  for (std::string_view name : INTERNAL_HOST_NAMES) {
    if (url.host == name) return Error{"URL points to an internal hostname"};
  }
  std::string_view host = url.host;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (std::optional<base::ip::Address> literal = base::ip::parse(host)) {
    if (is_private_ip(*literal)) return Error{"URL points to a private/internal IP address"};
  }
  return parsed;
}

Result<platform::HostPin> guard_url(const base::Services& services, std::string_view text,
                                    std::chrono::steady_clock::time_point deadline) {
  Result<base::url::Url> validated = validate_subscription_url(text);
  if (!validated) return validated.error();
  Result<Hop> hop = prepare_hop(std::move(*validated), deadline, services);
  if (!hop) return hop.error();
  return std::move(hop->pin);
}

bool is_private_ip(const base::ip::Address& address) {
  if (address.is_v4()) return is_private_v4(address.bytes[0], address.bytes[1], address.bytes[2]);
  return is_private_v6(address.bytes);
}

namespace {

Result<std::string> download(const base::Services& services, std::string_view url_text,
                             std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;

  Result<base::url::Url> validated = validate_subscription_url(url_text);
  if (!validated) return validated.error();
  Result<Hop> hop = prepare_hop(std::move(*validated), deadline, services);
  if (!hop) return hop.error();

  Result<std::unique_ptr<platform::HttpClient>> client = services.make_http_client();
  if (!client) return Error{"Failed to create HTTP client: " + client.error().message};

  std::vector<std::string> chain{hop->url.href};
  for (;;) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return Error{"HTTP request failed: operation timed out"};

    platform::HttpRequest request;
    request.url = hop->url.href;
    request.user_agent = USER_AGENT;
    request.timeout = remaining;
    request.proxy_mode = platform::ProxyMode::None;
    request.pins.push_back(hop->pin);
    request.local_address = services.network_policy().local_address;

    Exchange exchange;
    const auto on_head =
        [&](const platform::HttpResponseHead& head) -> Result<platform::BodyAction> {
      if (is_redirect_status(head.status_code)) {
        if (std::optional<std::string> location = head.header("Location")) {
          exchange.location = std::move(location);
          return platform::BodyAction::Skip;
        }
      }
      if (head.status_code < 200 || head.status_code > 299) {
        exchange.own_error = "HTTP error: " + status_text(head);
        return Error{*exchange.own_error};
      }
      if (const std::optional<std::uint64_t> length = head.content_length();
          length && *length > MAX_BODY_BYTES) {
        exchange.own_error = "Response too large per Content-Length: " + std::to_string(*length) +
                             " bytes (cap " + std::to_string(MAX_BODY_BYTES) + ")";
        return Error{*exchange.own_error};
      }
      exchange.reading_body = true;
      exchange.body.reserve(INITIAL_BUFFER_BYTES);
      return platform::BodyAction::Read;
    };
    const auto on_chunk = [&](std::string_view chunk) -> Result<void> {
      if (exchange.body.size() + chunk.size() > MAX_BODY_BYTES) {
        exchange.own_error = "Response body exceeds " + std::to_string(MAX_BODY_BYTES) +
                             "-byte cap (already buffered " + std::to_string(exchange.body.size()) +
                             " bytes)";
        return Error{*exchange.own_error};
      }
      exchange.body.append(chunk);
      return {};
    };

    Result<void> sent = (*client)->send(request, on_head, on_chunk);
    if (!sent) {
      if (exchange.own_error) return Error{std::move(*exchange.own_error)};
      if (exchange.reading_body) {
        return Error{"Failed to read response body: " + sent.error().message};
      }
      return Error{"HTTP request failed: " + sent.error().message};
    }
    if (!exchange.location) return base::utf8::to_lossy(exchange.body);

    // A redirect: the next URL must pass every check that the first one did.
    if (chain.size() >= MAX_CHAIN_URLS) {
      return Error{"HTTP request failed: too many redirects (max 3)"};
    }
    Result<base::url::Url> next = base::url::parse(*exchange.location, &hop->url);
    if (!next) return Error{"HTTP request failed: redirect URL invalid: " + next.error().message};
    Result<base::url::Url> next_validated = validate_subscription_url(next->href);
    if (!next_validated) {
      return Error{"HTTP request failed: redirect blocked: " + next_validated.error().message};
    }
    Result<Hop> next_hop = prepare_hop(std::move(*next_validated), deadline, services);
    if (!next_hop) {
      return Error{"HTTP request failed: redirect blocked: " + next_hop.error().message};
    }
    chain.push_back(next_hop->url.href);
    hop = std::move(next_hop);
  }
}

}  // namespace

base::runtime::Task<Result<std::string>> fetch_subscription_content(
    const base::Services& services, std::string url, std::chrono::milliseconds timeout) {
  // The job holds the services itself: a caller that stops waiting leaves it
  // to finish alone.
  auto job = [shared = services.shared_from_this(), url = std::move(url), timeout] {
    return download(*shared, url, timeout);
  };
  base::runtime::Task<Result<std::string>> downloading =
      services.runtime().run_blocking(std::move(job));
  co_return co_await std::move(downloading);
}

}  // namespace subscription::fetcher
