// The listen check against the kernel's own socket states on loopback.

#include "platform/local_port.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <gtest/gtest.h>

#include "platform/linux/proc_net.h"
#include "testing/eventually.h"
#include "testing/reserved_ports.h"

namespace {

using asio::ip::tcp;

constexpr std::uint32_t TIME_WAIT = 6;

// The states of the IPv4 sockets whose local port is `port`.
std::vector<std::uint32_t> states_on(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::uint32_t> states;
  for (const auto& socket : platform::proc_net::parse_table(text, false)) {
    if (socket.local_port == port) states.push_back(socket.state);
  }
  return states;
}

TEST(LocalPortLinuxTest, PortHeldOnlyByClosedConnectionsInTimeWaitIsFreeButAListenerIsNot) {
  const std::uint16_t port = testing_support::free_loopback_ports(1)[0];
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  asio::io_context io;
  {
    tcp::acceptor listener(io, endpoint);
    tcp::socket client(io);
    client.connect(endpoint);
    tcp::socket served = listener.accept();
    listener.close();
    // The side that closes first keeps TIME_WAIT: the served one, on `port`.
    served.close();
    char byte = 0;
    asio::error_code end;
    asio::read(client, asio::buffer(&byte, 1), end);
    EXPECT_EQ(end, asio::error::eof);
    client.close();
  }
  ASSERT_TRUE(testing_support::eventually([&] {
    return states_on(port) == std::vector<std::uint32_t>{TIME_WAIT};
  })) << "the port's sockets are not one in TIME_WAIT";

  EXPECT_TRUE(platform::can_listen_on_loopback(port));

  // A listener there (set up as the engine sets up its own) still refuses it.
  tcp::acceptor holder(io, endpoint);
  EXPECT_FALSE(platform::can_listen_on_loopback(port));
}

}  // namespace
