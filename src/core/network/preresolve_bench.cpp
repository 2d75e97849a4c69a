// Pre-resolution of 1,000 distinct host names with real lookups (c-ares) on a
// loopback name server: answering at once (the cost of the tasks, the lookups
// and the bookkeeping) and after 100 ms each (every lookup in flight at once,
// next to the 3 s bound of a single lookup).

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/network/preresolve.h"
#include "testing/dns_server.h"
#include "testing/test_app.h"

namespace {

using server::Server;

void run_preresolve(benchmark::State& state, std::chrono::milliseconds delay) {
  testing_support::DnsServer dns;
  std::vector<Server> servers(1000);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    servers[i].id = std::to_string(i);
    servers[i].address = "host" + std::to_string(i) + ".test";
    servers[i].port = 443;
    dns.set(servers[i].address, {.v4 = {"192.0.2.1"}, .v6 = {"2001:db8::1"}, .delay = delay});
  }
  auto resolver =
      platform::make_system_resolver({.name_servers = {dns.address()}, .read_hosts_file = false});
  if (!resolver) {
    state.SkipWithError(resolver.error().message.c_str());
    return;
  }
  testing_support::TestApp app({.resolver = *resolver});
  for (auto _ : state) {
    std::vector<Server> copy = servers;
    app.run(core::preresolve::preresolve_server_addresses(app.services(), copy));
    for (const Server& server : copy) {
      if (server.address != "192.0.2.1") state.SkipWithError("a lookup failed");
    }
    benchmark::DoNotOptimize(copy);
  }
}

void BM_Preresolve1000Instant(benchmark::State& state) {
  run_preresolve(state, std::chrono::milliseconds(0));
}
BENCHMARK(BM_Preresolve1000Instant)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Preresolve1000Slow100ms(benchmark::State& state) {
  run_preresolve(state, std::chrono::milliseconds(100));
}
BENCHMARK(BM_Preresolve1000Slow100ms)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
