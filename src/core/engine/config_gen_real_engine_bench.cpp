// The real engine's `check -c` on generated documents, as the connect flow
// runs it before every start: one server in rules mode, and the whole test
// matrix (about 300 servers of every protocol, the rules of every kind and
// of the four presets). Each run starts the engine in a network namespace of
// its own (testing/real_engine.h), which is part of the figure.

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "core/engine/config_gen.h"
#include "core/engine/config_gen_matrix.h"
#include "testing/real_engine.h"
#include "testing/temp_dir.h"

namespace {

using core::config_gen::Value;
namespace matrix = core::config_gen::matrix;

void run_checks(benchmark::State& state, const Value& document) {
  if (std::string why = testing_support::isolation_unavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  testing_support::TempDir dir;
  for (auto _ : state) {
    auto outcome = testing_support::real_check(document, dir.path(), "doc.json");
    if (!outcome || outcome->exit_code != 0) {
      state.SkipWithError("the engine refused the document");
      return;
    }
  }
}

void BM_RealCheckOneServer(benchmark::State& state) {
  base::log::CaptureSink sink;
  const matrix::Matrix servers = matrix::build_matrix();
  auto document = core::config_gen::generate_vless_config(
      servers.servers.front(),
      {.mode = routing::RoutingMode::Rules, .rules = matrix::matrix_rules()});
  run_checks(state, document.value());
}
BENCHMARK(BM_RealCheckOneServer)->Unit(benchmark::kMillisecond);

void BM_RealCheckMatrixSelector(benchmark::State& state) {
  base::log::CaptureSink sink;
  const matrix::Matrix servers = matrix::build_matrix();
  auto document = core::config_gen::generate_selector_config(
      servers.servers, servers.servers.front().id,
      matrix::options_for(matrix::document_cases()[6], matrix::matrix_rules()));
  run_checks(state, document.value());
}
BENCHMARK(BM_RealCheckMatrixSelector)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
