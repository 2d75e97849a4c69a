#pragma once

// Clearing the machine's network state after a change of route, so that
// connections opened over the old path do not linger: established IPv4 TCP
// connections are dropped through platform::NetTables, then the DNS and ARP
// caches are flushed with the Windows tools. On a system without those tools
// and drops (Linux) nothing is changed, and debug lines say so. It never
// fails and reports problems only in the diagnostic log ("[winnet]", target
// tessal_lib::core::winnet). Synchronous, blocking the caller for the tool
// runs; any thread; no state, so resets may overlap.

#include <cstdint>
#include <string_view>

#include "platform/net_tables.h"

namespace base {
class Services;
}
namespace platform {
class ToolRunner;
}

namespace core::winnet {

// Whether a connection to `remote_address` (network byte order, as the table
// holds it) is kept: loopback (127.0.0.0/8) and the TUN subnet 172.19.0.0/30.
bool is_kept_remote(std::uint32_t remote_address);

// Drops every established IPv4 TCP connection whose remote address is not
// kept, whatever process owns it; each drop's result is ignored (without
// administrator rights they all fail, silently). A table that cannot be read
// is logged at warning level, except when it grew between the size query and
// the read. On a system whose tables cannot drop connections nothing is read
// and a debug line says so.
void kill_stale_tcp_connections(platform::NetTables& tables);

// `ipconfig /flushdns`; a run that cannot start or ends with a non-zero code
// is logged at warning level.
void flush_dns_cache(platform::ToolRunner& tools);
// `netsh interface ip delete arpcache`, logged in the same way.
void flush_arp_cache(platform::ToolRunner& tools);

// The three steps in this order, each whatever became of the one before:
// the connection drop, the DNS flush, the ARP flush. `reason` names the
// caller's moment ("post-sidecar-start", "post-selector-switch",
// "post-disconnect") in the debug line.
void force_network_reset(const base::Services& services, std::string_view reason);

}  // namespace core::winnet
