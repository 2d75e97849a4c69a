/*
 * Answers queries about the machine's TCP sockets from the text tables under /proc/net. A query
 * loads and parses a table through read_table, gathers the inodes of the rows it wants, and joins
 * them by inode with what proc_net::socket_owners finds. ipv4_tcp_table returns rows in the
 * Windows layout, while tcp_listeners covers both IP versions and gives readable addresses.
 * ProcNetTables keeps no state, so each call reads afresh, and a socket may close between the
 * table read and the owner lookup.
 */
#include "platform/net_tables.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>

#include "platform/linux/proc_net.h"
#include "platform/linux/whole_file.h"

namespace platform {
namespace {

// The kernel's state numbers (include/net/tcp_states.h) in the Windows
// numbering.
std::uint32_t windows_state(std::uint32_t linux_state) {
  switch (linux_state) {
    case 1:
      return static_cast<std::uint32_t>(TcpState::Established);
    case 2:
      return static_cast<std::uint32_t>(TcpState::SynSent);
    case 3:
      return static_cast<std::uint32_t>(TcpState::SynReceived);
    case 4:
      return static_cast<std::uint32_t>(TcpState::FinWait1);
    case 5:
      return static_cast<std::uint32_t>(TcpState::FinWait2);
    case 6:
      return static_cast<std::uint32_t>(TcpState::TimeWait);
    case 7:
      return static_cast<std::uint32_t>(TcpState::Closed);
    case 8:
      return static_cast<std::uint32_t>(TcpState::CloseWait);
    case 9:
      return static_cast<std::uint32_t>(TcpState::LastAck);
    case 10:
      return static_cast<std::uint32_t>(TcpState::Listen);
    case 11:
      return static_cast<std::uint32_t>(TcpState::Closing);
    // A second kernel number for a half-open connection, folded into the same result as 3.
    case 12:
      return static_cast<std::uint32_t>(TcpState::SynReceived);
    default:
      // An unknown number becomes 0, and the row is still reported.
      return 0;
  }
}

constexpr std::uint32_t LINUX_LISTEN = 10;

Result<std::vector<proc_net::Socket>> read_table(const char* path, bool ipv6) {
  auto text = whole_file::read(path);
  // Two layers are unwrapped here: the result fails when the read failed, while the optional
  // inside it is empty when there is no such file.
  if (!text) return Error{std::string(path) + ": " + text.error().message};
  // A kernel without IPv6 has no tcp6 table: no sockets of that kind.
  if (!text->has_value()) return std::vector<proc_net::Socket>();
  return proc_net::parse_table(**text, ipv6);
}

std::uint32_t network_order_word(const std::array<std::uint8_t, 16>& address) {
  std::uint32_t word = 0;
  std::memcpy(&word, address.data(), 4);
  return word;
}

std::string address_text(const proc_net::Socket& socket) {
  // Sized for the longer IPv6 form and zeroed, so a failed conversion yields an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(socket.ipv6 ? AF_INET6 : AF_INET, socket.local_address.data(), text, sizeof text);
  return text;
}

class ProcNetTables final : public NetTables {
 public:
  TcpTable ipv4_tcp_table() override {
    auto sockets = read_table("/proc/net/tcp", false);
    // The kernel's tables have no error codes of their own: any read failure is EIO.
    if (!sockets) return TcpTable{.outcome = TcpTable::Outcome::Failed, .code = EIO};
    // Inodes are gathered first so that the costly walk over the processes' descriptors happens
    // once per call, not once per row.
    std::set<std::uint64_t> inodes;
    for (const auto& socket : *sockets) inodes.insert(socket.inode);
    const auto owners = proc_net::socket_owners(inodes);
    TcpTable table;
    for (const auto& socket : *sockets) {
      const auto owner = owners.find(socket.inode);
      // Ports arrive in host order and are swapped here: 1080 (0x0438) is stored as 0x3804 on a
      // little-endian machine. A socket with no visible holder gets pid 0.
      table.rows.push_back(TcpRow{
          .state = windows_state(socket.state),
          .local_address = network_order_word(socket.local_address),
          .local_port = htons(socket.local_port),
          .remote_address = network_order_word(socket.remote_address),
          .remote_port = htons(socket.remote_port),
          .owning_pid = owner == owners.end() ? 0 : owner->second,
      });
    }
    return table;
  }

  bool can_drop_connections() const override { return false; }

  Result<void> drop_connection(const TcpRow&) override {
    return Error{"dropping TCP connections is not supported on this system"};
  }

  Result<std::vector<TcpListener>> tcp_listeners() override {
    std::vector<proc_net::Socket> listening;
    for (const auto& [path, ipv6] : {std::pair{"/proc/net/tcp", false}, {"/proc/net/tcp6", true}}) {
      auto sockets = read_table(path, ipv6);
      // A failure in either table fails the whole query, so a caller never takes a partial list
      // for a full one.
      if (!sockets) return sockets.error();
      for (const auto& socket : *sockets) {
        if (socket.state == LINUX_LISTEN) listening.push_back(socket);
      }
    }
    std::set<std::uint64_t> inodes;
    for (const auto& socket : listening) inodes.insert(socket.inode);
    const auto owners = proc_net::socket_owners(inodes);
    std::vector<TcpListener> listeners;
    // Unlike the rows of ipv4_tcp_table, ports stay in host order here and an unknown owner is
    // nullopt, not 0.
    for (const auto& socket : listening) {
      const auto owner = owners.find(socket.inode);
      listeners.push_back(TcpListener{
          .address = address_text(socket),
          .port = socket.local_port,
          .pid = owner == owners.end() ? std::nullopt : std::optional(owner->second),
      });
    }
    return listeners;
  }
};

}  // namespace

std::unique_ptr<NetTables> make_net_tables() { return std::make_unique<ProcNetTables>(); }

}  // namespace platform
