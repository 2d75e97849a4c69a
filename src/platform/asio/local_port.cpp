#include "platform/local_port.h"

#include <chrono>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace platform {

bool can_listen_on_loopback(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  // Open, bind and listen one by one: the endpoint constructor would always
  // set SO_REUSEADDR, with which Windows lets a bind share a port another
  // socket holds.
  asio::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error && LISTEN_REUSES_ADDRESS) {
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
  }
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  return !error;
}

bool accepts_on_loopback(std::uint16_t port, int limit_ms) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  bool connected = false;
  socket.async_connect(endpoint, [&](const asio::error_code& error) { connected = !error; });
  // A listener answers a loopback connect at once; the limit only guards
  // against a stack that never does.
  io.run_for(std::chrono::milliseconds(limit_ms));
  asio::error_code ignored;
  socket.close(ignored);
  return connected;
}

}  // namespace platform
