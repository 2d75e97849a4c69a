/*
 * Turns the host names in a server list into addresses in three passes. The first settles literals
 * on the spot and queues one lookup coroutine per remaining dialable name, beside a job record of
 * where its result belongs. The second awaits all lookups together, and the third writes results
 * back by slot. Lookups return plain outcomes and log nothing themselves, so the list is changed
 * and warnings are written by one coroutine, in list order.
 */
#include "core/network/preresolve.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/ip_address.h"
#include "base/log.h"
#include "server/address.h"

namespace core::preresolve {

namespace {

using server::Server;

constexpr std::string_view LOG_TARGET = "tessal_lib::core::preresolve";

// The resolver's own deadline lies a little past the bound, so that the
// bound on the runtime's clock is what decides and words the time-out.
constexpr std::chrono::milliseconds RESOLVER_GRACE{500};

bool non_empty(const std::optional<std::string>& field) { return field && !field->empty(); }

bool is_ip_literal(std::string_view text) { return base::ip::parse(text).has_value(); }

struct Outcome {
  std::optional<std::string> address;
  std::string error;
  std::uint64_t elapsed_ms = 0;
};

std::uint64_t whole_milliseconds(base::runtime::Clock::Duration duration) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// The first IPv4 address of the answer, else its first IPv6 address.
std::optional<std::string> pick_address(const std::vector<std::string>& answer) {
  std::optional<base::ip::Address> v4;
  std::optional<base::ip::Address> v6;
  for (const std::string& text : answer) {
    // Text that is no address even without brackets is skipped, so an answer holding only such
    // text ends like an empty one.
    auto address = base::ip::parse(base::ip::strip_brackets(text));
    if (!address) continue;
    if (address->is_v4() && !v4) v4 = address;
    if (address->is_v6() && !v6) v6 = address;
  }
  if (!v4 && !v6) return std::nullopt;
  // Printing the parsed value normalises its spelling: 2001:DB8:0:0::9 comes out as 2001:db8::9.
  return base::ip::to_string(v4 ? *v4 : *v6);
}

base::runtime::Task<Outcome> look_up(const base::Services& services, std::string host,
                                     std::uint16_t port) {
  base::runtime::Clock& clock = services.clock();
  const auto start = clock.now();
  // The resolver's deadline is a steady_clock time, 3 s + 500 ms = 3.5 s from now, while the bound
  // below runs on the services' clock, which may be a different one.
  const auto resolver_deadline = std::chrono::steady_clock::now() + LOOKUP_TIMEOUT + RESOLVER_GRACE;
  base::runtime::Task<platform::LookupResult> lookup =
      services.resolve(std::move(host), port, resolver_deadline);
  base::runtime::Task<std::optional<platform::LookupResult>> bounded =
      base::runtime::with_timeout(clock, LOOKUP_TIMEOUT, std::move(lookup));
  std::optional<platform::LookupResult> answer = co_await std::move(bounded);
  Outcome outcome;
  // Two layers to unwrap: an empty optional means the bound passed first, an error inside it means
  // the lookup itself failed, and only after both is there an address list.
  if (!answer) {
    outcome.error = fmt::format("timeout after {}s", LOOKUP_TIMEOUT.count());
  } else if (!*answer) {
    outcome.error = "resolver error: " + answer->error().message;
  } else {
    outcome.address = pick_address(**answer);
    if (!outcome.address) outcome.error = "NXDOMAIN / no A/AAAA records";
  }
  outcome.elapsed_ms = whole_milliseconds(clock.now() - start);
  co_return outcome;
}

}  // namespace

base::runtime::Task<void> preresolve_server_addresses(const base::Services& services,
                                                      std::vector<Server>& servers) {
  struct Job {
    // Position in servers, which differs from the slot in jobs once an entry is skipped: with a
    // literal first and two names after it, slot 0 has index 1.
    std::size_t index;
    std::string host;
  };
  std::vector<Job> jobs;
  std::vector<base::runtime::Task<Outcome>> lookups;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    Server& server = servers[i];
    if (is_ip_literal(server.address)) continue;
    // The name's ASCII form is what the resolver and the TLS handshake use;
    // an address without one is the generator's to leave out.
    auto host = server::dialable_address(server.address);
    if (!host) continue;
    if (server::is_address_literal(*host)) {
      // In brackets, or zoned: no lookup needed.
      server.address = std::move(*host);
      continue;
    }
    // The name is copied here first because the lookup below takes it by move, and the write-back
    // still needs it for sni and the warning.
    jobs.push_back({i, *host});
    // Each task owns copies of what it needs; it never sees `servers`.
    lookups.push_back(look_up(services, std::move(*host), server.port));
  }
  if (jobs.empty()) co_return;

  base::runtime::Task<std::vector<base::runtime::Joined<Outcome>>> all =
      base::runtime::join_all(services.runtime().executor(), std::move(lookups));
  std::vector<base::runtime::Joined<Outcome>> outcomes = co_await std::move(all);

  for (std::size_t slot = 0; slot < jobs.size(); ++slot) {
    const Job& job = jobs[slot];
    Server& server = servers[job.index];
    const base::runtime::Joined<Outcome>& joined = outcomes[slot];
    // No value means the lookup ended in an exception; it becomes a warning here, and the
    // remaining slots are still applied.
    if (!joined.value) {
      base::log::warn(LOG_TARGET, "[preresolve] join error: {}",
                      base::runtime::describe(joined.error));
      continue;
    }
    const Outcome& outcome = *joined.value;
    if (!outcome.address) {
      base::log::warn(LOG_TARGET,
                      "[preresolve] {} FAILED ({}ms): {}. Leaving hostname in outbound.", job.host,
                      outcome.elapsed_ms, outcome.error);
      continue;
    }
    if (!non_empty(server.sni)) server.sni = job.host;
    server.address = *outcome.address;
  }
}

}  // namespace core::preresolve
