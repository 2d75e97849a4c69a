#pragma once

// Whether a local TCP port is free to listen on. One portable definition over
// asio (platform/asio/local_port.cpp). Any thread.

#include <cstdint>

namespace platform {

// Opens a listening TCP socket on 127.0.0.1 at `port` (no address-reuse
// option) and closes it at once: true when that worked, false on any error
// (the port is taken, access is denied). Port 0 lets the system pick one.
bool can_listen_on_loopback(std::uint16_t port);

}  // namespace platform
