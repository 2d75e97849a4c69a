#pragma once

// For tests only: the connect flow's controller port preferred at a port this
// process has reserved instead of 9090, near which every test binary running
// beside would look too.

#include <cstdint>
#include <utility>

#include "commands/connection_flow/engine_ops.h"
#include "testing/reserved_ports.h"

namespace testing_support {

// Every allocation of `ops` asks for `port` as the controller port (so a
// reconnect finds it again); the SOCKS port stays the settings' one.
inline void prefer_controller_port(commands::connection_flow::EngineOps& ops, std::uint16_t port) {
  ops.allocate_ports = [allocate = std::move(ops.allocate_ports), port](
                           base::AppHandle app, std::uint16_t socks, std::uint16_t) {
    return allocate(std::move(app), socks, port);
  };
}

// The same with a port this process has reserved.
inline void prefer_reserved_controller_port(commands::connection_flow::EngineOps& ops) {
  prefer_controller_port(ops, free_loopback_ports(1)[0]);
}

}  // namespace testing_support
