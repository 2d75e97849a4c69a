// The activity log at its cap of 10,000 entries: each addition rewrites
// logs.json whole; reading and exporting copy the whole list.

#include <benchmark/benchmark.h>

#include "config/storage.h"
#include "core/activity/logs.h"
#include "testing/test_app.h"

namespace {

// A data directory whose logs.json already holds the cap of entries.
void fill(const testing_support::TestApp& app) {
  std::vector<core::logs::LogEntry> entries;
  for (int i = 0; i < 10'000; ++i) {
    entries.push_back(
        {"2025-03-01T08:15:02.250+00:00", "info", "Connected to server " + std::to_string(i)});
  }
  auto dir = config::storage::ensure_data_dir(app.handle());
  (void)config::storage::write_json(*dir / "logs.json", entries);
}

void BM_LogAddAtCap(benchmark::State& state) {
  testing_support::TestApp app;
  fill(app);
  core::logs::LogManager logs(app.handle());
  for (auto _ : state) logs.add_entry("info", "Connected to server X");
}

void BM_LogGetAtCap(benchmark::State& state) {
  testing_support::TestApp app;
  fill(app);
  core::logs::LogManager logs(app.handle());
  for (auto _ : state) benchmark::DoNotOptimize(logs.get_logs());
}

void BM_LogExportAtCap(benchmark::State& state) {
  testing_support::TestApp app;
  fill(app);
  core::logs::LogManager logs(app.handle());
  for (auto _ : state) benchmark::DoNotOptimize(logs.export_logs());
}

void BM_LogLoadAtCap(benchmark::State& state) {
  testing_support::TestApp app;
  fill(app);
  for (auto _ : state) core::logs::LogManager loaded(app.handle());
}

BENCHMARK(BM_LogAddAtCap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogGetAtCap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogExportAtCap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogLoadAtCap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
