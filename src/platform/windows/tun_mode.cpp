#include "platform/tun_mode.h"

#include "platform/adapters.h"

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

// The helper's set-up leaves nothing on Windows that stops the next one; a
// leftover adapter is removed before every TUN start.
Result<int> clear_helper_leftovers() { return 0; }

}  // namespace platform::tun_mode
