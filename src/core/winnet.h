#pragma once

// Clearing the machine's network state after a change of route, so that
// connections opened over the old path do not linger. This file holds the drop
// of established IPv4 TCP connections through platform::NetTables. It never
// fails and reports problems only in the diagnostic log ("[winnet]", target
// tessal_lib::core::winnet). Synchronous; any thread; no state.

#include <cstdint>

#include "platform/net_tables.h"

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

}  // namespace core::winnet
