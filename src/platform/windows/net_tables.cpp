/*
 * Lists TCP connections and listeners with their owning process ids through the IP Helper API, and
 * can close an IPv4 connection. Connection rows keep addresses and ports exactly as Windows gives
 * them, so that a row can be handed back to drop_connection unchanged. Listeners are converted to
 * address text and host-order ports instead, with the IPv4 ones before the IPv6 ones.
 */
#include "platform/net_tables.h"

#include <winsock2.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include "platform/os_error.h"

namespace platform {
namespace {

// The table buffers hold 32-bit fields; a vector of them keeps the rows
// aligned.
std::vector<std::uint32_t> zeroed_words(DWORD bytes) {
  // Rounds up to whole words: 5 bytes take 2 words, and 0 bytes give an empty vector.
  return std::vector<std::uint32_t>((bytes + 3) / 4, 0);
}

std::string address_text(int family, const void* address) {
  // Large enough for the longest IPv6 text. Zeroed, so a failed conversion gives an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, address, text, sizeof text);
  return text;
}

// The port sits in the low 16 bits in network order, and the upper bits may hold anything, so they
// are masked off. On a little-endian machine port 80 arrives as 0x5000 and leaves as 0x0050.
std::uint16_t host_port(DWORD network_order) {
  return ntohs(static_cast<u_short>(network_order & 0xFFFF));
}

// One listener table of `family`, asked again while it grows.
Result<std::vector<std::uint32_t>> listener_table(ULONG family) {
  // Starting at 0 makes the first round a pure size query with a null buffer. Each call that finds
  // the buffer too small stores the size it needs here for the next round.
  DWORD size = 0;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  std::vector<std::uint32_t> buffer;
  // The limit of eight rounds ends the loop even if the table keeps growing; the last status is
  // then reported as an error.
  for (int attempt = 0; attempt < 8 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer = zeroed_words(size);
    status = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                 TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (status != NO_ERROR) {
    // The function returns its status instead of setting the last error.
    return Error{"GetExtendedTcpTable: " + error_text(static_cast<int>(status))};
  }
  // An empty table may come back without a buffer: give it its zero count.
  if (buffer.empty()) buffer.push_back(0);
  return buffer;
}

class IpHelperTables final : public NetTables {
 public:
  TcpTable ipv4_tcp_table() override {
    DWORD size = 0;
    // Only the size is wanted here; the result code is not.
    (void)GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    if (size == 0) return TcpTable{.outcome = TcpTable::Outcome::EmptySize};
    std::vector<std::uint32_t> buffer = zeroed_words(size);
    // Asked once, without the retries of listener_table: a table that outgrew the buffer since the
    // size query ends as Failed, with the status in code.
    const DWORD status =
        GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    if (status != NO_ERROR) return TcpTable{.outcome = TcpTable::Outcome::Failed, .code = status};
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    TcpTable out;
    out.rows.reserve(table->dwNumEntries);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      // No byte order is changed here, because SetTcpEntry expects the same network order.
      out.rows.push_back(TcpRow{row.dwState, row.dwLocalAddr, row.dwLocalPort, row.dwRemoteAddr,
                                row.dwRemotePort, row.dwOwningPid});
    }
    return out;
  }

  bool can_drop_connections() const override { return true; }

  Result<void> drop_connection(const TcpRow& row) override {
    MIB_TCPROW entry{};
    // Setting this state is how SetTcpEntry closes a connection. The four address and port fields
    // pick which one, and the row's own state and process id are not used.
    entry.dwState = MIB_TCP_STATE_DELETE_TCB;
    entry.dwLocalAddr = row.local_address;
    entry.dwLocalPort = row.local_port;
    entry.dwRemoteAddr = row.remote_address;
    entry.dwRemotePort = row.remote_port;
    const DWORD status = SetTcpEntry(&entry);
    if (status != NO_ERROR) return Error{error_text(static_cast<int>(status))};
    return {};
  }

  // The two families are separate queries, so the list is not a snapshot of one moment. If either
  // query fails, the whole call fails and the IPv4 rows already gathered are dropped.
  Result<std::vector<TcpListener>> tcp_listeners() override {
    std::vector<TcpListener> listeners;
    auto v4 = listener_table(AF_INET);
    if (!v4) return v4.error();
    const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
    for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table4->table[i];
      listeners.push_back(TcpListener{address_text(AF_INET, &row.dwLocalAddr),
                                      host_port(row.dwLocalPort), row.dwOwningPid});
    }
    auto v6 = listener_table(AF_INET6);
    if (!v6) return v6.error();
    const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
    for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table6->table[i];
      // The row's scope id is not carried over, so link-local addresses on different interfaces
      // can give the same text.
      listeners.push_back(TcpListener{address_text(AF_INET6, row.ucLocalAddr),
                                      host_port(row.dwLocalPort), row.dwOwningPid});
    }
    return listeners;
  }
};

}  // namespace

std::unique_ptr<NetTables> make_net_tables() { return std::make_unique<IpHelperTables>(); }

}  // namespace platform
