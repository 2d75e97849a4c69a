#pragma once

// Pre-resolution of server host names before the engine configuration is
// generated: each host name becomes one of its addresses and moves into an
// empty TLS server name. Called by the connection flows on their in-memory
// copy of the servers; the lookups run at once through the services' resolver,
// each bounded on its own, and only the calling coroutine touches the list.
// Log target "tessal_lib::core::preresolve".

#include <chrono>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/services.h"
#include "server/server.h"

namespace core::preresolve {

// The bound of each lookup.
inline constexpr std::chrono::seconds LOOKUP_TIMEOUT{3};

// Replaces each host name in `servers` by one of its addresses (the first
// IPv4 one, else the first IPv6 one) and moves the host name into an empty or
// absent sni. An international name is looked up, and moved, in its ASCII
// form (server::dialable_address); an address the engine could not dial is
// left alone. Addresses that already are IP literals are left alone (one in
// brackets loses them, a zoned IPv6 one is written "fe80::1%eth0"). Every
// distinct lookup starts at once
// and ends by its own LOOKUP_TIMEOUT on the services' clock, so one slow name
// never holds back another and the step lasts about as long as the slowest
// lookup. A host whose lookup failed or did not answer in time keeps its name,
// with a "[preresolve] ... FAILED" warning; an abandoned lookup's late answer
// never touches `servers`. Never fails. `servers` must stay alive and
// untouched by others until the step ends.
base::runtime::Task<void> preresolve_server_addresses(const base::Services& services,
                                                      std::vector<server::Server>& servers);

}  // namespace core::preresolve
