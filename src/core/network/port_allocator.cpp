/*
 * Finds local ports by testing a preferred one and then a list of alternatives in order. The pair
 * of neighbouring ports is settled first, and the controller search then runs with both of them
 * excluded, so the three results differ. Both searches take their candidates from the same helper,
 * which uses the caller's moves or the built-in ladder. Tests go through the probe interface, so
 * the machine's binds can be replaced by a table. Candidates are held in 32 bits, which lets sums
 * past 65535 be compared with the limit instead of wrapping.
 */
#include "core/network/port_allocator.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "platform/local_port.h"
#include "platform/net_tables.h"
#include "platform/process.h"
#include "runtime/services.h"

namespace core::port_allocator {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::core::port_allocator";
constexpr std::uint32_t HIGHEST_PORT = 65535;
constexpr std::uint32_t RUNG = 10000;
constexpr std::uint32_t RUNGS = 5;
constexpr std::uint32_t STEPS = 200;

// Prints "name#pid" of the first listener on the port.
std::string owner_script(std::uint16_t port) {
  return "Get-NetTCPConnection -LocalPort " + std::to_string(port) +
         " -State Listen -ErrorAction SilentlyContinue | Select-Object -First 1 | ForEach-Object "
         "{ \"$($(Get-Process -Id $_.OwningProcess -ErrorAction SilentlyContinue).Name)#$($_."
         "OwningProcess)\" }";
}

// Tests ports by real binds and looks the owner up in one of two ways, depending on whether the
// Windows tools exist. A failed or empty lookup gives "unknown", so a missing owner name does not
// fail the allocation.
class SystemProbe final : public PortProbe {
 public:
  explicit SystemProbe(const base::Services& services) : services_(services) {}

  bool is_free(std::uint16_t port) override { return platform::can_listen_on_loopback(port); }

  std::string owner(std::uint16_t port) override {
    if (services_.tool_runner().has_windows_tools()) {
      Result<platform::ToolOutput> run =
          services_.tool_runner().run(platform::ToolCommand::powershell(owner_script(port)));
      if (!run) return "unknown";
      const std::string_view text = base::unicode::trim_white_space(run->stdout_text);
      return text.empty() ? "unknown" : std::string(text);
    }
    // Without PowerShell the listener table names the process id.
    Result<std::vector<platform::TcpListener>> listeners = services_.net_tables().tcp_listeners();
    if (!listeners) return "unknown";
    for (const platform::TcpListener& listener : *listeners) {
      // A listener without a known process id is passed over, so a later entry for the same port
      // can still name it.
      if (listener.port == port && listener.pid) return fmt::format("#{}", *listener.pid);
    }
    return "unknown";
  }

 private:
  const base::Services& services_;
};

bool is_excluded(std::span<const std::uint16_t> excluded, std::uint32_t port) {
  return std::find(excluded.begin(), excluded.end(), port) != excluded.end();
}

// The ports after `preferred` in the order every search tries them: the
// +10000 rungs, then the +1 steps, none above `highest`.
std::vector<std::uint32_t> ladder_after(std::uint32_t preferred, std::uint32_t highest) {
  std::vector<std::uint32_t> ports;
  // From 20000 the rungs are 30000 to 60000, as 70000 is above the limit; from 60000 there are
  // none.
  for (std::uint32_t k = 1; k <= RUNGS && preferred + RUNG * k <= highest; ++k) {
    ports.push_back(preferred + RUNG * k);
  }
  // From 65500 with a limit of 65535 this gives 35 steps, 65501 to 65535.
  for (std::uint32_t step = 1; step <= STEPS && preferred + step <= highest; ++step) {
    ports.push_back(preferred + step);
  }
  return ports;
}

// The ports tried after a busy `preferred`: `moves` when given, else the
// ladder; none above `highest`.
std::vector<std::uint32_t> moves_after(std::uint32_t preferred, std::uint32_t highest,
                                       const base::PortMoves& moves) {
  if (!moves) return ladder_after(preferred, highest);
  std::vector<std::uint32_t> ports;
  for (std::uint16_t port : moves(static_cast<std::uint16_t>(preferred))) {
    // Zero names no port, and the limit keeps a pair search from taking a port with none above it.
    if (port != 0 && port <= highest) ports.push_back(port);
  }
  return ports;
}

}  // namespace

std::unique_ptr<PortProbe> make_system_probe(const base::Services& services) {
  return std::make_unique<SystemProbe>(services);
}

Result<std::uint16_t> find_free_port(PortProbe& probe, std::string_view label,
                                     std::uint16_t preferred,
                                     std::span<const std::uint16_t> excluded,
                                     const base::PortMoves& moves) {
  // Binding to port 0 lets the system choose a port, so a test of it would say nothing about a
  // preferred one.
  if (preferred == 0) return Error{fmt::format("[ports] {} preferred=0 is invalid", label)};
  auto free = [&](std::uint32_t port) {
    return !is_excluded(excluded, port) && probe.is_free(static_cast<std::uint16_t>(port));
  };
  if (free(preferred)) return preferred;

  // The owner is looked up only once the preferred port has proved busy: it
  // costs a PowerShell start.
  const std::string owner =
      is_excluded(excluded, preferred) ? "taken by this allocation" : probe.owner(preferred);
  base::log::warn(LOG_TARGET, "[ports] {} preferred {} is busy ({}) — walking +10000 ladder", label,
                  preferred, owner);
  for (std::uint32_t port : moves_after(preferred, HIGHEST_PORT, moves)) {
    if (free(port)) return static_cast<std::uint16_t>(port);
  }
  return Error{fmt::format(
      "[ports] {} could not find a free port near {} (tried preferred, +10000..+50000, and 200 +1 "
      "steps)",
      label, preferred)};
}

Result<AllocatedPorts> allocate_ports(PortProbe& probe, std::uint16_t proxy_port,
                                      std::uint16_t clash_api_port, const base::PortMoves& moves) {
  if (proxy_port == 0) return Error{"[ports] socks preferred=0 is invalid"};
  const Error no_pair{
      fmt::format("could not find a free SOCKS/HTTP pair starting near {}", proxy_port)};
  // 65535 has no port above it.
  if (proxy_port == HIGHEST_PORT) return no_pair;
  auto free = [&probe](std::uint32_t port) {
    return probe.is_free(static_cast<std::uint16_t>(port));
  };
  std::uint32_t pair_socks = proxy_port;
  // Kept so that the port is probed once and the log can tell which half of the pair was busy.
  const bool socks_free = free(proxy_port);
  if (!socks_free || !free(proxy_port + 1)) {
    // The owner is looked up for a busy SOCKS port only, so a busy HTTP port costs no tool start.
    if (socks_free) {
      base::log::warn(LOG_TARGET,
                      "[ports] http port {} (socks+1) is busy — walking the SOCKS/HTTP pair up "
                      "the +10000 ladder",
                      proxy_port + 1);
    } else {
      base::log::warn(LOG_TARGET, "[ports] socks preferred {} is busy ({}) — walking +10000 ladder",
                      proxy_port, probe.owner(proxy_port));
    }
    // The single port's ladder, each rung and step with its HTTP port.
    const std::vector<std::uint32_t> ladder = moves_after(proxy_port, HIGHEST_PORT - 1, moves);
    // The limit of 65534 above leaves room for socks + 1. A candidate with a busy neighbour is
    // skipped whole: with 1081 and 11081 busy, 1080 leads to 21080.
    const auto found = std::find_if(ladder.begin(), ladder.end(), [&](std::uint32_t socks) {
      return free(socks) && free(socks + 1);
    });
    if (found == ladder.end()) return no_pair;
    pair_socks = *found;
  }
  const auto pair_http = static_cast<std::uint16_t>(pair_socks + 1);
  // Passed as the excluded ports of the controller search: with the pair on 9090 and 9091, a
  // controller preferred on 9090 goes to 19090 without another probe of 9090.
  const std::uint16_t pair[] = {static_cast<std::uint16_t>(pair_socks), pair_http};

  // The engine could not start with its controller on one of its inbounds.
  Result<std::uint16_t> clash_api = find_free_port(probe, "clash-api", clash_api_port, pair, moves);
  // A controller failure discards the pair found; nothing needs releasing, as ports are tested but
  // not held.
  if (!clash_api) return clash_api.error();
  return AllocatedPorts{pair[0], pair[1], *clash_api};
}

Result<AllocatedPorts> allocate_ports(const base::Services& services, std::uint16_t proxy_port,
                                      std::uint16_t clash_api_port) {
  SystemProbe probe(services);
  return allocate_ports(probe, proxy_port, clash_api_port, services.port_moves());
}

}  // namespace core::port_allocator
