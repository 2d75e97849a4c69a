#pragma once

// Downloads subscription documents over HTTP or HTTPS without ever reaching
// the local machine or the local network: only http and https URLs, no internal
// host names or private address literals, the host resolved here and only its
// public addresses connected to (pinned), every redirect judged the same way,
// and the time and size bounded. Stateless and silent (no log lines).
//
// The download blocks its thread for up to the time-out, the name lookup
// included; the command runtime runs it on its pool for blocking work. Any
// number of downloads may run at once; they share nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"
#include "base/result.h"
#include "base/url.h"

namespace testing_support {
class LoopbackNetwork;
}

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

// Whether `address` is loopback, private, link-local, shared, reserved,
// documentation, benchmarking, multicast, broadcast or otherwise not a public
// unicast destination. IPv6 forms that carry an IPv4 address (compatible,
// mapped, NAT64 and 6to4) are judged by that IPv4 address.
bool is_private_ip(const base::ip::Address& address);

// Where a download's names are looked up and which of their addresses may be
// connected to. The product always uses system(); other environments exist
// only for tests, which reach their loopback servers through them.
class NetworkEnvironment {
 public:
  using Resolver = std::function<Result<std::vector<base::ip::Address>>(
      std::string_view host, std::uint16_t port, std::chrono::steady_clock::time_point deadline)>;
  // True when connecting to the address is allowed.
  using AddressFilter = std::function<bool(const base::ip::Address& address)>;

  // The system's resolver, the private-address table, no local binding.
  static const NetworkEnvironment& system();

  // A pass that only test support code can make.
  class Key {
    friend class testing_support::LoopbackNetwork;
    Key() = default;
  };
  NetworkEnvironment(Key, Resolver resolver, AddressFilter allows, std::string local_address);

  Result<std::vector<base::ip::Address>> resolve(
      std::string_view host, std::uint16_t port,
      std::chrono::steady_clock::time_point deadline) const {
    return resolver_(host, port, deadline);
  }
  bool allows(const base::ip::Address& address) const { return allows_(address); }
  // Numeric address every connection binds to; empty lets the system choose.
  const std::string& local_address() const { return local_address_; }

 private:
  NetworkEnvironment(Resolver resolver, AddressFilter allows, std::string local_address);

  Resolver resolver_;
  AddressFilter allows_;
  std::string local_address_;
};

// Downloads the document at `url` and returns it as text (UTF-8, ill-formed
// sequences replaced by U+FFFD, a byte-order mark kept). `timeout` bounds the
// whole download: name lookups, connecting, every redirect and the body. Each
// failure comes back as its message; no partial text.
Result<std::string> fetch_subscription_content(std::string_view url, std::chrono::seconds timeout);

// The same within `network`.
Result<std::string> fetch_subscription_content(std::string_view url,
                                               std::chrono::milliseconds timeout,
                                               const NetworkEnvironment& network);

}  // namespace subscription::fetcher
