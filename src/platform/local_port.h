#pragma once

// Whether a local TCP port is free to listen on, and whether something accepts
// connections there. One portable definition over
// asio (platform/asio/local_port.cpp). Any thread.

#include <cstdint>

namespace platform {

// Opens a listening TCP socket on 127.0.0.1 at `port` (no address-reuse
// option) and closes it at once: true when that worked, false on any error
// (the port is taken, access is denied). Port 0 lets the system pick one.
bool can_listen_on_loopback(std::uint16_t port);

// Tries a TCP connection to 127.0.0.1 at `port` and closes it at once: true
// when it was established (something listens there), false on any error.
// Blocks the caller for at most `limit_ms` milliseconds.
bool accepts_on_loopback(std::uint16_t port, int limit_ms = 1000);

}  // namespace platform
