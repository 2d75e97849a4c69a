#pragma once

// Pre-resolution of server host names before the engine configuration is
// generated: each host name becomes one of its addresses and moves into an
// empty TLS server name. Called by the connection flows on their in-memory copy
// of the servers; lookups run on lookup threads, the list is touched only by
// the caller. Log target "tessal_lib::core::preresolve".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/server.h"

namespace core::preresolve {

// A blocking host-name lookup: the numeric addresses of `host` for `port`, in
// the resolver's order, or the resolver's own error. Called on lookup workers,
// several at once; `deadline` is when the caller stops waiting, after which
// the answer is thrown away.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::vector<std::string>> resolve(
      const std::string& host, std::uint16_t port,
      std::chrono::steady_clock::time_point deadline) = 0;
};

// The operating system's resolver (platform/resolver.h).
std::shared_ptr<Resolver> system_resolver();

// A fixed set of lookup threads fed by a queue. Threads start on demand, up
// to the given count, and live as long as the pool. Destroying the pool never
// waits for a lookup in progress: its thread finishes it alone and ends.
class LookupPool {
 public:
  explicit LookupPool(std::size_t threads);
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Queues `job` for the next free thread; a stopped pool drops it.
  void submit(std::function<void()> job);

  // The queue and counters that the pool and its threads share.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The process-wide pool of 16 lookup threads.
LookupPool& shared_lookup_pool();

struct PreresolveOptions {
  std::chrono::milliseconds timeout{3000};
  LookupPool* pool = nullptr;  // null: shared_lookup_pool()
};

// Replaces each host name in `servers` by one of its addresses (the first
// IPv4 one, else the first IPv6 one) and moves the host name into an empty or
// absent sni. Addresses that already are IP literals are left alone (a
// bracketed IPv6 one loses its brackets). Waits at most `options.timeout` for
// all lookups together; a host whose lookup failed or did not answer in time
// keeps its name, with a "[preresolve] ... FAILED" warning. A lookup still
// running at the deadline is abandoned: its answer never touches `servers`.
// Blocks the calling thread; call it from a blocking-job thread.
void preresolve_server_addresses(std::vector<server::Server>& servers,
                                 std::shared_ptr<Resolver> resolver,
                                 const PreresolveOptions& options = {});

}  // namespace core::preresolve
