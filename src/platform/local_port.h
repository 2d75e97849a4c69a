#pragma once

// Whether a local TCP port is free to listen on, and whether something accepts
// connections there. One portable definition over asio
// (platform/asio/local_port.cpp); the address-reuse choice is the backend's.
// Any thread.

#include <cstdint>

namespace platform {

// Opens a listening TCP socket on 127.0.0.1 at `port` the way the engine
// opens its listeners and closes it at once: true when that worked, false on
// any error (the port is taken, access is denied). Port 0 lets the system
// pick one. With LISTEN_REUSES_ADDRESS.
bool can_listen_on_loopback(std::uint16_t port);

// Whether that socket sets the address-reuse option first. True on Linux,
// where the engine sets it: a port whose only sockets are closed connections
// in TIME_WAIT is free then, and a listener there still refuses the bind.
// False on Windows, where the option would let the bind share a port another
// socket holds.
extern const bool LISTEN_REUSES_ADDRESS;

// Tries a TCP connection to 127.0.0.1 at `port` and closes it at once: true
// when it was established (something listens there), false on any error.
// Blocks the caller for at most `limit_ms` milliseconds.
bool accepts_on_loopback(std::uint16_t port, int limit_ms = 1000);

}  // namespace platform
