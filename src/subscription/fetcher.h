#pragma once

// Downloads subscription documents over HTTP or HTTPS without ever reaching
// the local machine or the local network: only http and https URLs, no internal
// host names or private address literals, the host resolved here (an address
// literal is its own single address, never looked up) and only its public
// addresses connected to (pinned), every redirect judged the same way, and the
// time and size bounded. Stateless and silent (no log lines).
//
// The download blocks a thread of the runtime's blocking pool for up to the
// time-out, the name lookup included, or until the runtime stops (it then
// fails with "cancelled"). Any number of downloads may run at once; they share
// nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ip_address.h"
#include "base/result.h"
#include "base/url.h"
#include "platform/http_client.h"
#include "runtime/services.h"

namespace subscription::fetcher {

inline constexpr const char* USER_AGENT = "Tessal/1.0";
// Cap for the announced length and for the bytes read.
inline constexpr std::uint64_t MAX_BODY_BYTES = 10485760;
inline constexpr std::size_t INITIAL_BUFFER_BYTES = 65536;
// The requested URL and at most three redirects.
inline constexpr std::size_t MAX_CHAIN_URLS = 4;

// Parses `text` and accepts it only as an http or https URL whose host is
// neither an internal name nor a private address literal. Fails with "Invalid
// URL: {}", "Unsupported URL scheme: '{}'. Only http and https are allowed.",
// "URL has no host", "URL points to an internal hostname" or "URL points to a
// private/internal IP address".
Result<base::url::Url> validate_subscription_url(std::string_view text);

// The download guard for one address the core fetches from itself (the
// update manifest): `text` accepted as validate_subscription_url accepts it,
// its host resolved with the services' resolver before `deadline` and pinned
// to the addresses the network policy allows (the public ones unless a test
// says otherwise). Errors as validate_subscription_url's, "DNS lookup for
// '{}' failed: {}", "Host '{}' resolves only to private/internal addresses —
// refusing to fetch.".
Result<platform::HostPin> guard_url(const base::Services& services, std::string_view text,
                                    std::chrono::steady_clock::time_point deadline);

// Whether `address` is loopback, private, link-local, shared, reserved,
// documentation, benchmarking, multicast, broadcast or otherwise not a public
// unicast destination. IPv6 forms that carry an IPv4 address (compatible,
// mapped, NAT64 and 6to4) are judged by that IPv4 address.
bool is_private_ip(const base::ip::Address& address);

// Downloads the document at `url` and returns it as text (UTF-8, ill-formed
// sequences replaced by U+FFFD, a byte-order mark kept). `timeout` bounds the
// whole download: name lookups, connecting, every redirect and the body. Each
// failure comes back as its message; no partial text. The download runs on the
// runtime's blocking pool with the services' resolver, HTTP client and network
// policy; the awaiting coroutine holds no thread meanwhile.
base::runtime::Task<Result<std::string>> fetch_subscription_content(
    const base::Services& services, std::string url, std::chrono::milliseconds timeout);

}  // namespace subscription::fetcher
