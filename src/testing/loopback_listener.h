#pragma once

// A TCP listener on 127.0.0.1 whose connections the kernel completes without
// an accept, and a port on which nothing listens, for probe tests. For tests
// only.

#include <cstdint>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace testing_support {

class LoopbackListener {
 public:
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
};

// A port of 127.0.0.1 that was listening a moment ago and is closed now.
inline std::uint16_t closed_loopback_port() {
  LoopbackListener listener;
  return listener.port();
}

}  // namespace testing_support
