#include "core/network/winnet.h"

#include <array>
#include <bit>

#include "base/log.h"
#include "platform/process.h"
#include "platform/windows_tools.h"
#include "runtime/services.h"

namespace core::winnet {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::core::winnet";

// ERROR_INSUFFICIENT_BUFFER: the table grew between the two calls.
constexpr std::uint32_t TABLE_GREW = 122;

// Runs one cache flush; `step` names it in the log lines.
void run_flush(platform::ToolRunner& tools, const platform::ToolCommand& command,
               std::string_view step) {
  if (!tools.has_windows_tools()) {
    base::log::debug(LOG_TARGET, "[winnet] {}: no {} on this system; the cache is left alone", step,
                     command.program);
    return;
  }
  Result<platform::ToolOutput> run = tools.run(command);
  if (!run) {
    base::log::warn(LOG_TARGET, "[winnet] {}: spawn failed: {}", step, run.error().message);
    return;
  }
  if (run->exit_code != 0) {
    base::log::warn(LOG_TARGET, "[winnet] {}: {} returned exit code: {}: {}", step, command.program,
                    run->exit_code, run->stderr_text);
  }
}

}  // namespace

bool is_kept_remote(std::uint32_t remote_address) {
  // The octets in memory order are the address's octets in network order.
  const auto octets = std::bit_cast<std::array<std::uint8_t, 4>>(remote_address);
  if (octets[0] == 127) return true;
  return octets[0] == 172 && octets[1] == 19 && octets[2] == 0 && octets[3] <= 3;
}

void kill_stale_tcp_connections(platform::NetTables& tables) {
  if (!tables.can_drop_connections()) {
    base::log::debug(LOG_TARGET,
                     "[winnet] TCP connections are not dropped on this system; nothing to do");
    return;
  }
  const platform::TcpTable table = tables.ipv4_tcp_table();
  switch (table.outcome) {
    case platform::TcpTable::Outcome::EmptySize:
      base::log::warn(LOG_TARGET, "[winnet] GetExtendedTcpTable returned size=0");
      return;
    case platform::TcpTable::Outcome::Failed:
      // A table that grew in between is no fault; the next reset catches up.
      if (table.code != TABLE_GREW) {
        base::log::warn(LOG_TARGET, "[winnet] GetExtendedTcpTable rc={}", table.code);
      }
      return;
    case platform::TcpTable::Outcome::Rows:
      break;
  }
  for (const platform::TcpRow& row : table.rows) {
    if (row.state != static_cast<std::uint32_t>(platform::TcpState::Established)) continue;
    if (is_kept_remote(row.remote_address)) continue;
    // Without administrator rights every drop fails; that is expected and not
    // worth a line per connection.
    (void)tables.drop_connection(row);
  }
}

void flush_dns_cache(platform::ToolRunner& tools) {
  run_flush(tools, platform::windows_tools::flush_dns_cache(), "dns-flush");
}

void flush_arp_cache(platform::ToolRunner& tools) {
  run_flush(tools, platform::windows_tools::flush_arp_cache(), "arp-flush");
}

void force_network_reset(const base::Services& services, std::string_view reason) {
  base::log::debug(LOG_TARGET, "[winnet] network reset ({})", reason);
  kill_stale_tcp_connections(services.net_tables());
  flush_dns_cache(services.tool_runner());
  flush_arp_cache(services.tool_runner());
}

}  // namespace core::winnet
