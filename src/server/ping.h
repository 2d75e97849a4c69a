#pragma once

// The TCP latency probe that reaches a server past the TUN adapter: it picks
// the physical adapter, resolves the host with DNS queries of its own sent
// from a UDP socket bound to that adapter, and connects a TCP socket bound to
// the same adapter. When that path cannot be set up it falls back to the
// system's resolver and an unbound connect. Probes share nothing and may run
// at the same time; each closes every socket it opened before it returns.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/adapters.h"
#include "runtime/runtime.h"
#include "runtime/services.h"

namespace server::ping {

// The resolvers the probe asks, in order, as "address:port" ("[v6]:port" for
// IPv6). The settings hold them; the defaults are 8.8.8.8:53 and 1.1.1.1:53.
using DnsResolvers = std::vector<std::string>;

// Everything a probe needs from outside.
struct ProbeContext {
  const base::Services* services = nullptr;
  DnsResolvers resolvers;
};

// The latency in milliseconds (at least 1) of a TCP connect to host:port, or
// the failure's text. Tries the direct path first (see the module comment); a
// failure of kind ErrorKind::Setup there (its text begins "setup:") means the
// path could not be set up, and the probe falls back to the system path.
base::runtime::Task<Result<std::uint64_t>> tcp_ping(ProbeContext context, std::string host,
                                                    std::uint16_t port, std::uint64_t timeout_ms);

// The decimal interface index of the first adapter that is up, of an accepted
// type, with a unicast address and no virtual word in its names; "No physical
// interface found" when none qualifies.
Result<std::string> default_interface(platform::NetworkAdapters& adapters);

// Resolves with resolve_dns_direct, then connects bound to `iface`.
base::runtime::Task<Result<std::uint64_t>> tcp_ping_direct(ProbeContext context, std::string host,
                                                           std::uint16_t port, std::string iface,
                                                           std::uint64_t timeout_ms);

// An IP literal answers itself; any other host is asked of the resolvers over
// UDP, two passes over the list, each query waiting wait_per_query(timeout_ms).
// Failures of a resolution that saw no reply begin with "setup:".
base::runtime::Task<Result<std::string>> resolve_dns_direct(ProbeContext context, std::string host,
                                                            std::string iface,
                                                            std::uint64_t timeout_ms);

// The first address of the system's resolver for host and port.
base::runtime::Task<Result<std::string>> resolve_system(const base::Services& services,
                                                        std::string host, std::uint16_t port);

// min(max(timeout_ms, 800), 3000) / 4 milliseconds.
std::chrono::milliseconds wait_per_query(std::uint64_t timeout_ms);

// A standard recursive query for the A record of `host` with the message id
// `id`. Refuses a name with an empty label inside it, a label longer than 63
// bytes or more than 255 bytes in all, before anything is sent.
Result<std::vector<std::uint8_t>> build_dns_a_query(std::string_view host, std::uint16_t id);

// The first A record of a reply, as dotted decimal. Every length read from
// the reply is checked against its size.
Result<std::string> parse_dns_a_response(std::span<const std::uint8_t> reply);

// Binds the socket to the interface given as decimal text; false when the
// text is not a number or the binding fails (logged at debug level).
bool bind_socket_to_iface(platform::NetworkAdapters& adapters, std::intptr_t handle,
                          const std::string& iface, bool is_ipv4);

// Whole milliseconds of `elapsed`, rounded half up; never less than 1.
std::uint64_t latency_ms(std::chrono::steady_clock::duration elapsed);

}  // namespace server::ping
