#pragma once

// Host-name resolution with a deadline per lookup, asynchronous: a lookup
// starts at once and reports to a callback, so that any number of them can be
// in flight without a thread each. Core code reaches the one resolver of the
// process through base::Services; tests give theirs a resolver over a loopback
// name server or an in-process table. Implementations are thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

// The numeric addresses (dotted decimal, or IPv6 text without brackets or
// zone) of a host in the resolver's order, without duplicates; or the
// resolver's description of its failure.
using LookupResult = Result<std::vector<std::string>>;
using LookupCallback = std::function<void(LookupResult result)>;

// The text of a lookup whose deadline passed before an answer.
inline constexpr const char* LOOKUP_TIMED_OUT = "lookup timed out";

class Resolver {
 public:
  virtual ~Resolver() = default;

  // Starts looking up `host` for TCP connections to `port` and returns at
  // once. `done` is called exactly once, on a thread of the resolver's own,
  // with the answer, or with LOOKUP_TIMED_OUT once `deadline` has passed; it
  // must be quick and must not throw. A numeric `host` answers itself. A
  // resolver being destroyed ends its lookups in flight with an error.
  virtual void resolve(std::string host, std::uint16_t port,
                       std::chrono::steady_clock::time_point deadline, LookupCallback done) = 0;
};

struct ResolverConfig {
  // Name servers ("127.0.0.1:5353") in place of the system's; empty takes the
  // system's configuration (resolv.conf, or the adapters on Windows). Given
  // servers also switch off the search domains.
  std::vector<std::string> name_servers;
  // Whether the hosts file answers before the name servers.
  bool read_hosts_file = true;
};

// The resolver of this system (c-ares on one thread of its own, for any number
// of lookups): the system's name servers and hosts file unless `config` says
// otherwise. Fails when c-ares cannot start.
Result<std::shared_ptr<Resolver>> make_system_resolver(const ResolverConfig& config = {});

}  // namespace platform
