#pragma once

// A TCP listener on 127.0.0.1 whose connections the kernel completes without
// an accept, and a port on which nothing listens, for probe tests. For tests
// only.

#include <cstdint>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "testing/reserved_ports.h"

namespace testing_support {

class LoopbackListener {
 public:
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
};

// A port of 127.0.0.1 on which nothing listens: one this process has
// reserved, which no other test process listens on either (a port the system
// handed out and took back could be anyone's a moment later).
inline std::uint16_t closed_loopback_port() { return free_loopback_ports(1)[0]; }

}  // namespace testing_support
