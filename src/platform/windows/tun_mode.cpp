#include "platform/tun_mode.h"

#include <winsock2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <ws2tcpip.h>
// The route table's definitions (netioapi.h) need the IP ones first.
#include <iphlpapi.h>
#include <netioapi.h>

#include "platform/adapters.h"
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

// An address of a route row as text ("192.0.2.1", "2001:db8::1"); empty for
// another family.
std::string address_text(const SOCKADDR_INET& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* bytes = nullptr;
  if (address.si_family == AF_INET) bytes = &address.Ipv4.sin_addr;
  if (address.si_family == AF_INET6) bytes = &address.Ipv6.sin6_addr;
  if (bytes == nullptr ||
      InetNtopA(address.si_family, bytes, text.data(), text.size()) == nullptr) {
    return {};
  }
  return text.data();
}

bool host_route(const MIB_IPFORWARD_ROW2& row) {
  const UINT8 length = row.DestinationPrefix.PrefixLength;
  const ADDRESS_FAMILY family = row.DestinationPrefix.Prefix.si_family;
  return (family == AF_INET && length == 32) || (family == AF_INET6 && length == 128);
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
  std::span<MIB_IPFORWARD_ROW2> rows() const {
    return table_ == nullptr ? std::span<MIB_IPFORWARD_ROW2>()
                             : std::span<MIB_IPFORWARD_ROW2>(table_->Table, table_->NumEntries);
  }

 private:
  PMIB_IPFORWARD_TABLE2 table_ = nullptr;
  DWORD status_;
};

// "<address> <gateway>": one bypass route as the helper adds it, with
// "route add <address> <gateway> metric 1".
std::string bypass_route(const std::string& address, const std::string& gateway) {
  return address + " " + gateway;
}

constexpr ULONG BYPASS_METRIC = 1;

}  // namespace

Result<HelperRoutes> routes_before_helper(const std::vector<std::string>& bypass) {
  ForwardTable table;
  if (auto read = table.read(); !read) return read.error();
  std::vector<std::string> gateways;
  for (const MIB_IPFORWARD_ROW2& row : table.rows()) {
    if (row.DestinationPrefix.PrefixLength != 0) continue;
    const std::string gateway = address_text(row.NextHop);
    if (!gateway.empty() && gateway != "0.0.0.0" && gateway != "::") gateways.push_back(gateway);
  }
  HelperRoutes plan;
  for (const std::string& entry : bypass) {
    // A route of its own that was there before is not the helper's.
    const bool routed = std::any_of(table.rows().begin(), table.rows().end(), [&](const auto& row) {
      return host_route(row) && address_text(row.DestinationPrefix.Prefix) == entry;
    });
    if (routed) continue;
    for (const std::string& gateway : gateways) plan.added.push_back(bypass_route(entry, gateway));
  }
  return plan;
}

Result<int> undo_helper_routes(const HelperRoutes& plan) {
  if (plan.empty()) return 0;
  ForwardTable table;
  if (auto read = table.read(); !read) return read.error();
  int changed = 0;
  std::optional<Error> first_failure;
  for (MIB_IPFORWARD_ROW2& row : table.rows()) {
    if (!host_route(row) || row.Metric != BYPASS_METRIC) continue;
    const std::string route =
        bypass_route(address_text(row.DestinationPrefix.Prefix), address_text(row.NextHop));
    if (std::find(plan.added.begin(), plan.added.end(), route) == plan.added.end()) continue;
    if (const DWORD status = DeleteIpForwardEntry2(&row); status == NO_ERROR) {
      ++changed;
    } else if (status != ERROR_NOT_FOUND && !first_failure) {
      first_failure = Error{"cannot remove the tunnel helper's route " + route + ": " +
                            error_text(static_cast<int>(status))};
    }
  }
  if (first_failure) return *first_failure;
  return changed;
}

}  // namespace platform::tun_mode
