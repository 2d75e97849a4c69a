// The concurrent latency test of 1,000 servers on local listeners, ten probes
// at a time, each resolving its name with its own DNS query to a loopback name
// server and connecting: 800 open listeners answering their names at once,
// 100 closed ports (refused at once) and 100 names answered after 200 ms.
// The total is set beside one probe's 5 s time-out.

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/manager.h"
#include "testing/dns_server.h"
#include "testing/loopback_listener.h"
#include "testing/test_app.h"

namespace {

using server::Server;

void BM_TestAll1000Servers(benchmark::State& state) {
  testing_support::LoopbackListener open;
  const std::uint16_t closed = testing_support::closed_loopback_port();
  testing_support::DnsServer dns;
  std::vector<Server> servers(1000);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    servers[i].id = std::to_string(i);
    servers[i].address = "host" + std::to_string(i) + ".test";
    const bool is_closed = i % 10 == 0;
    const bool is_slow = i % 10 == 1;
    servers[i].port = is_closed ? closed : open.port();
    dns.set(servers[i].address,
            {.v4 = {"127.0.0.1"}, .delay = std::chrono::milliseconds(is_slow ? 200 : 0)});
  }
  testing_support::TestApp app({.worker_threads = 4});
  app.platform().adapters->adapters =
      std::vector<platform::NetworkAdapter>{testing_support::physical_adapter()};
  const server::ping::ProbeContext context{&app.services(), {dns.address(), dns.address()}};
  for (auto _ : state) {
    auto outcomes = app.run(server::manager::test_all_servers(context, servers, 10, 5000));
    std::size_t failed = 0;
    for (const auto& outcome : outcomes) failed += outcome.second ? 0 : 1;
    if (outcomes.size() != servers.size() || failed != 100) {
      state.SkipWithError("unexpected outcomes");
    }
    benchmark::DoNotOptimize(outcomes);
  }
  state.counters["probe_timeout_ms"] = 5000;
}
BENCHMARK(BM_TestAll1000Servers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
