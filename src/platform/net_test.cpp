// The TCP tables and the adapters of the build's system, seen through a
// connection that the test makes on the loopback interface.

#include <algorithm>

#include <asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/adapters.h"
#include "platform/net_tables.h"
#include "platform/paths.h"
#include "testing/wine.h"

namespace {

using asio::ip::tcp;

}  // namespace

namespace platform {

void PrintTo(const TcpRow& row, std::ostream* out) {
  *out << "{state " << row.state << ", local " << std::hex << row.local_address << ":"
       << row.local_port << ", remote " << row.remote_address << ":" << row.remote_port << std::dec
       << ", pid " << row.owning_pid << "}";
}

// "none" keeps an unseen owner apart from a reported pid of 0.
void PrintTo(const TcpListener& listener, std::ostream* out) {
  *out << "{" << listener.address << ":" << listener.port << ", pid "
       << (listener.pid ? std::to_string(*listener.pid) : "none") << "}";
}

}  // namespace platform

namespace {

// Lays the port out high octet first and reads those two bytes back as a native integer, so it
// holds on either byte order. Port 8080 is 0x1F90: the bytes 1F 90 read as 0x901F on a
// little-endian machine. Widening leaves the upper 16 bits zero, as TcpRow requires.
std::uint32_t network_port(std::uint16_t port) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(port >> 8),
                                 static_cast<std::uint8_t>(port)};
  std::uint16_t value = 0;
  std::memcpy(&value, bytes, 2);
  return value;
}

// wine 8 fills in no owning process (pid 0); Windows and Linux do.
std::uint32_t expected_owner() {
  return testing_support::running_under_wine() ? 0 : platform::process_id();
}

std::uint32_t network_address(const asio::ip::address_v4& address) {
  const auto bytes = address.to_bytes();
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data(), 4);
  return value;
}

// A listener on 127.0.0.1 and one connection to it.
class LoopbackConnection {
 public:
  // Port 0 has the system pick a free port, so tests running side by side do not collide. This
  // acceptor constructor also binds and listens, so the blocking connect can complete from the
  // backlog before accept is called, all on one thread.
  LoopbackConnection() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    client_.connect(acceptor_.local_endpoint());
    acceptor_.accept(server_);
  }
  std::uint16_t listener_port() const { return acceptor_.local_endpoint().port(); }
  std::uint16_t client_port() const { return client_.local_endpoint().port(); }

 private:
  // Declared first, so it is built before the sockets that use it and destroyed after them.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket client_{io_};
  tcp::socket server_{io_};
};

TEST(NetTablesTest, TheTableHoldsOurConnectionInNetworkByteOrder) {
  LoopbackConnection connection;
  auto tables = platform::make_net_tables();
  // Other tests running at the same time open and close connections, so the
  // table may grow between the size query and the read (122); under wine the
  // size query itself can fail then, leaving the size at 0. Ask again.
  auto changed_meanwhile = [](const platform::TcpTable& table) {
    using Outcome = platform::TcpTable::Outcome;
    return table.outcome == Outcome::EmptySize ||
           (table.outcome == Outcome::Failed && table.code == 122);
  };
  platform::TcpTable table = tables->ipv4_tcp_table();
  // At most 50 further reads, with no pause between them. Any other outcome ends the loop at once,
  // and the assertion below then reports its code.
  for (int attempt = 0; attempt < 50 && changed_meanwhile(table); ++attempt) {
    table = tables->ipv4_tcp_table();
  }
  ASSERT_EQ(table.outcome, platform::TcpTable::Outcome::Rows) << table.code;
  // The connection as the client end sees it: the client's port is local and the listener's is
  // remote. The accepted end has its own row with the two swapped.
  const platform::TcpRow expected{
      static_cast<std::uint32_t>(platform::TcpState::Established),
      network_address(asio::ip::address_v4::loopback()),
      network_port(connection.client_port()),
      network_address(asio::ip::address_v4::loopback()),
      network_port(connection.listener_port()),
      expected_owner(),
  };
  EXPECT_THAT(table.rows, ::testing::Contains(expected));
  // The accepted end shares the listener's local port, so the state is needed to tell the two rows
  // apart.
  const auto listening = std::find_if(table.rows.begin(), table.rows.end(), [&](const auto& row) {
    return row.local_port == network_port(connection.listener_port()) &&
           row.state == static_cast<std::uint32_t>(platform::TcpState::Listen);
  });
  EXPECT_NE(listening, table.rows.end());
}

TEST(NetTablesTest, ListenersNameTheirOwner) {
  LoopbackConnection connection;
  auto tables = platform::make_net_tables();
  auto listeners = tables->tcp_listeners();
  ASSERT_TRUE(listeners) << listeners.error().message;
  // The pid becomes an engaged optional even when it is 0, so under wine a listener with no pid at
  // all would not match.
  const platform::TcpListener expected{"127.0.0.1", connection.listener_port(), expected_owner()};
  EXPECT_THAT(*listeners, ::testing::Contains(expected));
  // The connected ends are not listeners.
  for (const auto& listener : *listeners) EXPECT_NE(listener.port, connection.client_port());
}

// The loopback adapter of the IPv4 list.
platform::NetworkAdapter loopback_adapter(platform::NetworkAdapters& adapters) {
  auto list = adapters.ipv4_adapters();
  EXPECT_TRUE(list) << list.error().message;
  if (!list) return {};
  const auto loopback = std::find_if(list->begin(), list->end(), [](const auto& adapter) {
    return adapter.if_type == static_cast<std::uint32_t>(platform::InterfaceType::SoftwareLoopback);
  });
  EXPECT_NE(loopback, list->end());
  // ASSERT_* cannot be used in a function that returns a value, so a failed lookup is recorded and
  // a default adapter returned; callers check if_index before relying on it.
  return loopback == list->end() ? platform::NetworkAdapter{} : *loopback;
}

// Binds a socket to the loopback adapter and connects it to a listener on
// `address`.
void bind_and_connect(const asio::ip::address& address) {
  auto adapters = platform::make_network_adapters();
  const platform::NetworkAdapter loopback = loopback_adapter(*adapters);
  // A fatal failure or a skip in here returns from this helper only, not from the test that called
  // it.
  ASSERT_NE(loopback.if_index, 0u);
  asio::io_context io;
  asio::error_code error;
  tcp::acceptor acceptor(io);
  acceptor.open(address.is_v4() ? tcp::v4() : tcp::v6(), error);
  if (!error) acceptor.bind(tcp::endpoint(address, 0), error);
  // Reached after a failed open or a failed bind; for IPv4 the same error fails the test.
  if (error && address.is_v6()) GTEST_SKIP() << "no IPv6 on the loopback interface";
  ASSERT_FALSE(error) << error.message();
  acceptor.listen();
  tcp::socket socket(io);
  // Opened by hand because the interface is set on a native handle, which must exist before
  // connect. Connecting an already open socket keeps that handle and its setting.
  socket.open(address.is_v4() ? tcp::v4() : tcp::v6());
  auto bound = adapters->bind_to_interface(
      static_cast<std::intptr_t>(socket.native_handle()), loopback.if_index,
      address.is_v4() ? platform::IpFamily::V4 : platform::IpFamily::V6);
  ASSERT_TRUE(bound) << bound.error().message;
  // Nothing calls accept: the listener's backlog is enough for the connection to be established.
  socket.connect(acceptor.local_endpoint(), error);
  EXPECT_FALSE(error) << error.message();
}

TEST(NetworkAdaptersTest, TheLoopbackAdapterIsListedUp) {
  auto adapters = platform::make_network_adapters();
  const platform::NetworkAdapter loopback = loopback_adapter(*adapters);
  EXPECT_NE(loopback.if_index, 0u);
  EXPECT_TRUE(loopback.up);
  EXPECT_TRUE(loopback.has_unicast);
  EXPECT_FALSE(loopback.friendly_name.empty());
}

TEST(NetworkAdaptersTest, AnIpv4SocketBoundToLoopbackConnects) {
  bind_and_connect(asio::ip::address_v4::loopback());
}

TEST(NetworkAdaptersTest, AnIpv6SocketBoundToLoopbackConnects) {
  // Checked before the helper, whose own skip covers only a missing IPv6 loopback and would let
  // the refused option fail the test.
  if (testing_support::running_under_wine()) {
    GTEST_SKIP() << "wine 8 refuses IPV6_UNICAST_IF with WSAEINVAL";
  }
  bind_and_connect(asio::ip::address_v6::loopback());
}

TEST(NetworkAdaptersTest, BindingToAnUnknownInterfaceFails) {
  auto adapters = platform::make_network_adapters();
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  auto bound = adapters->bind_to_interface(static_cast<std::intptr_t>(socket.native_handle()),
                                           0x7FFFFFF0, platform::IpFamily::V4);
  ASSERT_FALSE(bound);
  // The error must carry the system's own code, whatever its number, as the two systems need not
  // give the same one.
  EXPECT_NE(bound.error().message.find("(os error "), std::string::npos) << bound.error().message;
}

}  // namespace
