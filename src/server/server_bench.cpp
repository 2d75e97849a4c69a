// Server store operations over stores of 1,000 and 10,000 servers. Every call
// reads and rewrites servers.json whole, so these are file round trips.

#include <benchmark/benchmark.h>

#include "base/json_record.h"
#include "config/storage.h"
#include "server/server.h"
#include "testing/test_app.h"

namespace {

server::Server make_server(int n) {
  server::Server s;
  s.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + n);
  s.name = "Server " + std::to_string(n);
  s.address = "host-" + std::to_string(n) + ".example.com";
  s.port = static_cast<std::uint16_t>(1000 + n % 60000);
  s.protocol = "vless";
  s.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  s.tls = true;
  s.transport_type = "ws";
  s.sni = "cdn.example.com";
  s.ws_path = "/ws";
  s.subscription_id = "sub";
  s.status = "available";
  s.added_at = "2025-03-01T08:15:02.250+00:00";
  s.ping = 120;
  return s;
}

void fill(const testing_support::TestApp& app, int count) {
  server::ServerStore store;
  for (int i = 0; i < count; ++i) store.servers.push_back(make_server(i));
  auto dir = config::storage::ensure_data_dir(app.handle());
  (void)config::storage::write_json(server::servers_path(*dir), store);
}

void BM_ListServers(benchmark::State& state) {
  testing_support::TestApp app;
  fill(app, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(server::list_servers(app.handle()));
}

void BM_AddServer(benchmark::State& state) {
  testing_support::TestApp app;
  fill(app, static_cast<int>(state.range(0)));
  int next = 1'000'000;
  for (auto _ : state) {
    if (!server::add_server(app.handle(), make_server(next++))) state.SkipWithError("add failed");
  }
}

void BM_UpdateServer(benchmark::State& state) {
  testing_support::TestApp app;
  const int count = static_cast<int>(state.range(0));
  fill(app, count);
  server::Server changed = make_server(count / 2);
  for (auto _ : state) {
    changed.name += "x";
    if (!server::update_server(app.handle(), changed)) state.SkipWithError("update failed");
  }
}

void BM_DeleteServer(benchmark::State& state) {
  testing_support::TestApp app;
  const int count = static_cast<int>(state.range(0));
  fill(app, count + 1000);
  int next = 0;
  for (auto _ : state) {
    if (!server::delete_server(app.handle(), make_server(next++ % (count + 1000)).id)) {
      state.PauseTiming();
      fill(app, count + 1000);
      state.ResumeTiming();
    }
  }
}

BENCHMARK(BM_ListServers)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddServer)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateServer)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteServer)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
