/*
 * Supplies the Windows side of TUN mode: the helper's file name and the texts shown when it or its
 * rights are missing, the state of the tunnel adapter, and the clean-up of the helper's bypass
 * routes. Route work comes in two halves. routes_before_helper reads the route table before the
 * helper runs and turns it into a plan of routes to be added; undo_helper_routes later reads the
 * table afresh and deletes the rows that plan lists. Both pass system rows through row_of, so they
 * are compared in the same form.
 */
#include "platform/tun_mode.h"

#include <winsock2.h>

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <ws2tcpip.h>
// The route table's definitions (netioapi.h) need the IP ones first.
#include <iphlpapi.h>
#include <netioapi.h>

#include "base/ip_address.h"
#include "platform/adapters.h"
#include "platform/bypass_routes.h"
#include "platform/os_error.h"

namespace platform::tun_mode {

std::string_view helper_file_name() { return "tun2proxy-bin.exe"; }

bool needs_wintun_dll() { return true; }

std::string helper_missing_message() {
  return "tun2proxy-bin.exe not found \xE2\x80\x94 bundle missing or dev build path wrong";
}

std::string rights_missing_message(std::string_view) {
  return "UAC elevation was cancelled. TUN mode requires administrator privileges.";
}

std::string startup_rights_missing_line() {
  return "[startup] UAC elevation declined \xE2\x80\x94 TUN mode will fail at connect time";
}

// The first adapter whose friendly name matches exactly decides the result. It counts as ready
// when it is up and also has a unicast address. A failure to list the adapters gives the same
// empty result as a missing device.
std::optional<TunnelDevice> find_tunnel_device(std::string_view name) {
  auto adapters = make_network_adapters()->ipv4_adapters();
  if (!adapters) return std::nullopt;
  for (const NetworkAdapter& adapter : *adapters) {
    if (adapter.friendly_name != name) continue;
    return TunnelDevice{.index = adapter.if_index, .ready = adapter.up && adapter.has_unicast};
  }
  return std::nullopt;
}

// The helper's set-up leaves nothing on Windows that stops the next one but
// its bypass routes (undo_helper_routes); a leftover adapter is removed
// before every TUN start.
Result<int> clear_helper_leftovers() { return 0; }

namespace {

// The address of a route row; nothing for another family.
std::optional<base::ip::Address> address_of(const SOCKADDR_INET& address) {
  base::ip::Address out;
  // This branch leaves the family at the default of a fresh Address; the IPv6 branch below has to
  // set it. The bytes are copied as they stand, in network order.
  if (address.si_family == AF_INET) {
    std::memcpy(out.bytes.data(), &address.Ipv4.sin_addr, 4);
  } else if (address.si_family == AF_INET6) {
    out.family = base::ip::Address::Family::V6;
    std::memcpy(out.bytes.data(), &address.Ipv6.sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  return out;
}

// One row of the table as the bookkeeping compares it; nothing for a row of
// another family.
std::optional<bypass_routes::Row> row_of(const MIB_IPFORWARD_ROW2& row) {
  std::optional<base::ip::Address> destination = address_of(row.DestinationPrefix.Prefix);
  if (!destination) return std::nullopt;
  bypass_routes::Row out{.destination = *destination,
                         .prefix_length = row.DestinationPrefix.PrefixLength,
                         .metric = row.Metric};
  std::optional<base::ip::Address> next_hop = address_of(row.NextHop);
  const base::ip::Address unspecified{.family = destination->family};
  if (next_hop && *next_hop != unspecified) out.next_hop = next_hop;
  return out;
}

// The system's route table, freed with it.
class ForwardTable {
 public:
  ForwardTable() : status_(GetIpForwardTable2(AF_UNSPEC, &table_)) {}
  ForwardTable(const ForwardTable&) = delete;
  ForwardTable& operator=(const ForwardTable&) = delete;
  ~ForwardTable() {
    if (table_ != nullptr) FreeMibTable(table_);
  }
  Result<void> read() const {
    if (status_ == NO_ERROR) return {};
    return Error{"cannot read the route table: " + error_text(static_cast<int>(status_))};
  }
  // The span points into the system's table, so it must not outlive this object. After a failed
  // read it is empty.
  std::span<MIB_IPFORWARD_ROW2> rows() const {
    return table_ == nullptr ? std::span<MIB_IPFORWARD_ROW2>()
                             : std::span<MIB_IPFORWARD_ROW2>(table_->Table, table_->NumEntries);
  }

 private:
  // Must stay declared before status_: members are initialised in this order, and the call that
  // sets status_ fills this pointer. The other way round, the null initialiser would wipe it.
  PMIB_IPFORWARD_TABLE2 table_ = nullptr;
  DWORD status_;
};

}  // namespace

Result<HelperRoutes> routes_before_helper(const std::vector<std::string>& bypass) {
  ForwardTable table;
  if (auto read = table.read(); !read) return read.error();
  std::vector<bypass_routes::Row> rows;
  for (const MIB_IPFORWARD_ROW2& row : table.rows()) {
    // Rows that are neither IPv4 nor IPv6 drop out here.
    if (auto known = row_of(row)) rows.push_back(*known);
  }
  // Its set-up adds routes and deletes none: nothing goes into `removed`.
  return HelperRoutes{.added = bypass_routes::plan(rows, bypass)};
}

Result<int> undo_helper_routes(const HelperRoutes& plan) {
  if (plan.empty()) return 0;
  ForwardTable table;
  if (auto read = table.read(); !read) return read.error();
  int changed = 0;
  std::optional<Error> first_failure;
  // A failed deletion does not stop the loop, so one stubborn row leaves the others removable. The
  // first failure is kept for the caller.
  for (MIB_IPFORWARD_ROW2& row : table.rows()) {
    const std::optional<bypass_routes::Row> known = row_of(row);
    if (!known || !bypass_routes::is_listed(*known, plan.added)) continue;
    if (const DWORD status = DeleteIpForwardEntry2(&row); status == NO_ERROR) {
      // Counts real deletions; a row that vanished since the table was read (ERROR_NOT_FOUND) is
      // neither counted nor treated as a failure.
      ++changed;
    } else if (status != ERROR_NOT_FOUND && !first_failure) {
      first_failure = Error{"cannot remove the tunnel helper's route " +
                            bypass_routes::entry(base::ip::to_string(known->destination),
                                                 base::ip::to_string(*known->next_hop)) +
                            ": " + error_text(static_cast<int>(status))};
    }
  }
  // An error is returned even if other rows were deleted, so it does not mean that nothing
  // changed.
  if (first_failure) return *first_failure;
  return changed;
}

}  // namespace platform::tun_mode
