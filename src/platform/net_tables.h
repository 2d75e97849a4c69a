#pragma once

// The machine's TCP tables: the IPv4 connection table with owning process ids
// and the drop of one connection (GetExtendedTcpTable and SetTcpEntry on
// Windows), and the listening sockets with their owners. The Linux backend
// reads /proc/net/tcp, /proc/net/tcp6 and the processes' socket descriptors
// and never drops anything. Any thread; every call reads the tables afresh.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

// TCP states, numbered as the Windows table numbers them (MIB_TCP_STATE).
enum class TcpState : std::uint32_t {
  Closed = 1,
  Listen = 2,
  SynSent = 3,
  SynReceived = 4,
  Established = 5,
  FinWait1 = 6,
  FinWait2 = 7,
  CloseWait = 8,
  Closing = 9,
  LastAck = 10,
  TimeWait = 11,
  DeleteTcb = 12,
};

// One row of the IPv4 table (MIB_TCPROW_OWNER_PID). Addresses and ports are in
// network byte order as the table holds them: the address's four octets in
// memory order, the port's two octets in the low 16 bits.
struct TcpRow {
  std::uint32_t state = 0;
  std::uint32_t local_address = 0;
  std::uint32_t local_port = 0;
  std::uint32_t remote_address = 0;
  std::uint32_t remote_port = 0;
  // 0 when the owner cannot be seen (Linux: another user's process).
  std::uint32_t owning_pid = 0;

  bool operator==(const TcpRow&) const = default;
};

// What one read of the IPv4 table gave: GetExtendedTcpTable is asked once for
// the size and once, with a zero-filled buffer of that size, for the rows.
struct TcpTable {
  enum class Outcome {
    Rows,       // the rows were read
    EmptySize,  // the size query answered 0
    // The second call failed with `code` (122: the table grew in between).
    // Linux reports any failure to read the kernel's table as EIO.
    Failed,
  };
  Outcome outcome = Outcome::Rows;
  std::uint32_t code = 0;
  std::vector<TcpRow> rows;
};

// A listening TCP socket, IPv4 or IPv6.
struct TcpListener {
  // Numeric, IPv6 without brackets or zone ("0.0.0.0", "::1").
  std::string address;
  std::uint16_t port = 0;
  // Nothing when the owner cannot be seen.
  std::optional<std::uint32_t> pid;

  bool operator==(const TcpListener&) const = default;
};

class NetTables {
 public:
  virtual ~NetTables() = default;

  // The IPv4 TCP table in every state, unordered, with owning process ids.
  virtual TcpTable ipv4_tcp_table() = 0;

  // Whether drop_connection can end connections on this system (false on
  // Linux, where Tessal leaves the machine's connections alone).
  virtual bool can_drop_connections() const = 0;

  // Ends the connection of `row` (SetTcpEntry with the row's addresses and
  // ports and the state DeleteTcb). Without administrator rights it fails. The
  // error is the system's text.
  virtual Result<void> drop_connection(const TcpRow& row) = 0;

  // Every listening TCP socket, IPv4 first, with its owner.
  virtual Result<std::vector<TcpListener>> tcp_listeners() = 0;
};

// The tables of the system this binary was built for.
std::unique_ptr<NetTables> make_net_tables();

}  // namespace platform
