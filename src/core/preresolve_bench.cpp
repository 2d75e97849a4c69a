// Pre-resolution of 1,000 host names against a resolver that answers at once:
// the cost of the lookup pool and the bookkeeping, without the network.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/preresolve.h"

namespace {

using server::Server;

class InstantResolver final : public core::preresolve::Resolver {
 public:
  Result<std::vector<std::string>> resolve(const std::string&, std::uint16_t,
                                           std::chrono::steady_clock::time_point) override {
    return std::vector<std::string>{"2001:db8::1", "192.0.2.1"};
  }
};

void BM_Preresolve1000Hosts(benchmark::State& state) {
  std::vector<Server> servers(1000);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    servers[i].id = std::to_string(i);
    servers[i].address = "host" + std::to_string(i) + ".example";
    servers[i].port = 443;
  }
  auto resolver = std::make_shared<InstantResolver>();
  core::preresolve::LookupPool pool(16);
  for (auto _ : state) {
    std::vector<Server> copy = servers;
    core::preresolve::preresolve_server_addresses(copy, resolver, {.pool = &pool});
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Preresolve1000Hosts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
