#pragma once

// The engine's three local ports on 127.0.0.1 at every connect: a SOCKS/HTTP
// pair (HTTP = SOCKS + 1) near the user's proxy port and a controller port
// near 9090, each moved along one fixed ladder (+10000 rungs, then +1 steps)
// when the preferred one (or pair) is busy. Ports are only tested, never held: one found
// free may be taken before the engine binds it. Synchronous, on the caller's
// thread; the connect flow stores the result in the port statics.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/services.h"

namespace core::port_allocator {

struct AllocatedPorts {
  std::uint16_t socks = 0;
  std::uint16_t http = 0;
  std::uint16_t clash_api = 0;

  bool operator==(const AllocatedPorts&) const = default;
};

// How the allocation tests a port and names the holder of a busy one.
class PortProbe {
 public:
  virtual ~PortProbe() = default;
  // Whether a TCP listener can be opened on 127.0.0.1 at `port` (closed at
  // once); any bind error counts as busy.
  virtual bool is_free(std::uint16_t port) = 0;
  // Who holds a busy port, for the log only: "name#pid", or "unknown".
  virtual std::string owner(std::uint16_t port) = 0;
};

// The machine's probe: real binds (SidecarManager::is_port_bindable's test),
// and the owner from PowerShell's Get-NetTCPConnection where the Windows tools
// exist, from the listener table elsewhere. `services` must outlive it.
std::unique_ptr<PortProbe> make_system_probe(const base::Services& services);

// One free port near `preferred`: the port itself, else the first free of
// preferred + 10000, + 20000, ... + 50000 (up to 65535), else of preferred + 1
// ... + 200; `moves`, when given, replaces that ladder. Ports in `excluded`
// count as busy without a test. `label` names the search in its log line and
// errors ("socks", "clash-api").
Result<std::uint16_t> find_free_port(PortProbe& probe, std::string_view label,
                                     std::uint16_t preferred,
                                     std::span<const std::uint16_t> excluded = {},
                                     const base::PortMoves& moves = {});

// The SOCKS/HTTP pair near `proxy_port`: the first SOCKS port on the ladder
// of find_free_port (or `moves`) whose port above is free too. Then the
// controller port near `clash_api_port`, which never coincides with the pair.
// A SOCKS port of 65535 has no HTTP port above it and starts no pair.
Result<AllocatedPorts> allocate_ports(PortProbe& probe, std::uint16_t proxy_port,
                                      std::uint16_t clash_api_port,
                                      const base::PortMoves& moves = {});

// The same with the machine's probe and the services' port moves.
Result<AllocatedPorts> allocate_ports(const base::Services& services, std::uint16_t proxy_port,
                                      std::uint16_t clash_api_port);

}  // namespace core::port_allocator
