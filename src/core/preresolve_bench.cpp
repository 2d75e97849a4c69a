// Pre-resolution of 1,000 distinct host names through the loopback test
// network's table: answering at once (the cost of the tasks and the
// bookkeeping) and after 100 ms each (every lookup in flight at once, next to
// the 3 s bound of one lookup).

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/preresolve.h"
#include "testing/test_app.h"

namespace {

using server::Server;

std::vector<Server> named_servers(testing_support::LoopbackNetwork& network,
                                  std::chrono::milliseconds delay) {
  std::vector<Server> servers(1000);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    servers[i].id = std::to_string(i);
    servers[i].address = "host" + std::to_string(i) + ".example";
    servers[i].port = 443;
    network.map(servers[i].address, {"2001:db8::1", "192.0.2.1"});
    if (delay.count() > 0) network.delay(servers[i].address, delay);
  }
  return servers;
}

void run_preresolve(benchmark::State& state, std::chrono::milliseconds delay) {
  testing_support::TestApp app;
  const std::vector<Server> servers = named_servers(app.network(), delay);
  for (auto _ : state) {
    std::vector<Server> copy = servers;
    app.run(core::preresolve::preresolve_server_addresses(app.services(), copy));
    if (copy.back().address != "192.0.2.1") state.SkipWithError("a lookup failed");
    benchmark::DoNotOptimize(copy);
  }
}

void BM_Preresolve1000InstantTable(benchmark::State& state) {
  run_preresolve(state, std::chrono::milliseconds(0));
}
BENCHMARK(BM_Preresolve1000InstantTable)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Preresolve1000Slow100msTable(benchmark::State& state) {
  run_preresolve(state, std::chrono::milliseconds(100));
}
BENCHMARK(BM_Preresolve1000Slow100msTable)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
