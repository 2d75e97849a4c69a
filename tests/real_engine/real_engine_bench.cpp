// The proxy-mode connect over the real engine, beside the engine's own
// figures measured in the same run on the very document Tessal wrote:
// - BM_RealConnectToConnected: connect::run from the call until Connected,
//   with the engine's timings at their real pace (the health check's wait
//   before each request), each round on fresh ports;
// - BM_RealCheck: `sing-box check -c` of that document alone;
// - BM_RealOwnStart: `sing-box run -c` of that document alone, from the
//   launch until its controller answers (polled every millisecond);
// - BM_RealDigest: the SHA-256 of the engine executable that every start
//   checks, a part of the connect that grows with the engine's size.
// Tessal's overhead is the connect less the check and the engine's own start.
// Everything runs in a network namespace of its own (testing/real_engine.h).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/utf8.h"
#include "commands/connection_flow/connection_flow.h"
#include "commands/connection_flow/engine_ops.h"
#include "commands/connection_flow/flows.h"
#include "commands/connection_flow/owner.h"
#include "commands/proxy.h"
#include "commands/sidecar_commands.h"
#include "config/app_config.h"
#include "core/activity/logs.h"
#include "core/activity/stats.h"
#include "core/engine/sidecar.h"
#include "core/engine/sidecar_log.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "server/server.h"
#include "testing/real_engine.h"
#include "testing/servers.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"
#include "testing/test_app.h"

namespace {

using namespace commands::connection_flow;
namespace sidecar = core::sidecar;
namespace fs = std::filesystem;

// One application with the states start-up registers, one stored server and
// the real engine; the background tasks of a connection stay asleep.
class Bench {
 public:
  Bench() {
    const base::AppHandle& handle = app_.handle();
    handle.states().manage(std::make_shared<core::logs::LogManager>(handle));
    handle.states().manage(std::make_shared<core::stats::StatsManager>(handle));
    EngineOps ops = make_engine_ops([](int) {});
    ops.poller.period = std::chrono::hours(1);
    ops.first_snapshot_after = std::chrono::hours(1);
    ops.tunnel_check.first_wait = std::chrono::hours(1);
    handle.states().manage(std::make_shared<EngineOps>(std::move(ops)));
    (void)server::add_server(handle, testing_support::ss_server("a"));
  }
  ~Bench() { (void)app_.run(sidecar::SidecarManager::stop(engine_)); }

  void fresh_ports() {
    const auto ports = testing_support::free_loopback_ports(1);
    (void)config::app_config::modify_config(app_.handle(), [&](auto& config) {
      config.tun_mode = false;
      config.proxy_port = ports[0];
      config.dns_remote = "127.0.0.1";
      config.dns_direct = "127.0.0.1";
    });
  }
  Result<void> connect() { return app_.run(connect::run(app_.handle(), "a")); }
  Result<void> disconnect() { return app_.run(disconnect::run(app_.handle())); }
  fs::path document() const {
    return app_.data_dir() / base::utf8::to_path(sidecar::ENGINE_CONFIG_FILE);
  }
  const commands::sidecar_commands::SidecarState& engine() const { return *engine_; }

 private:
  testing_support::TestApp app_{testing_support::TestApp::Options{
      .shipped_files = testing_support::real_engine_shipped_files()}};
  std::shared_ptr<commands::sidecar_commands::SidecarState> engine_ =
      commands::connection_flow::Connection::manage(app_.handle())->engine();
};

// The document of one real connect, kept for the engine-alone rounds, with
// the controller port and secret it was started with.
struct Written {
  testing_support::TempDir dir;
  fs::path document;
  std::uint16_t controller_port = 0;
  std::string secret;
};

const Written& written() {
  static const Written* const kept = [] {
    auto* kept = new Written();
    Bench bench;
    bench.fresh_ports();
    if (!bench.connect()) return kept;
    kept->document = kept->dir.path() / "document.json";
    fs::copy_file(bench.document(), kept->document);
    kept->controller_port = bench.engine().CLASH_API_PORT;
    kept->secret = bench.engine().CLASH_API_SECRET.get();
    (void)bench.disconnect();
    return kept;
  }();
  return *kept;
}

void BM_RealConnectToConnected(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    state.PauseTiming();
    bench.fresh_ports();
    state.ResumeTiming();
    Result<void> connected = bench.connect();
    state.PauseTiming();
    if (!connected) state.SkipWithError(connected.error().message.c_str());
    (void)bench.disconnect();
    state.ResumeTiming();
  }
}

void BM_RealCheck(benchmark::State& state) {
  const Written& kept = written();
  if (kept.document.empty()) {
    state.SkipWithError("the connect that writes the document failed");
    return;
  }
  for (auto _ : state) {
    auto checked = real_engine::run_command({base::utf8::path_text(testing_support::real_singbox()),
                                             "check", "-c", base::utf8::path_text(kept.document)});
    if (!checked) state.SkipWithError(checked.error().message.c_str());
  }
}

void BM_RealOwnStart(benchmark::State& state) {
  const Written& kept = written();
  auto launcher = platform::make_process_launcher();
  auto client = platform::make_http_client();
  if (kept.document.empty() || !client) {
    state.SkipWithError("no document or no HTTP client");
    return;
  }
  for (auto _ : state) {
    auto child = launcher->launch({.program = testing_support::real_singbox(),
                                   .arguments = {"run", "-c", base::utf8::path_text(kept.document)},
                                   .tree = platform::ProcessTree::Contained});
    if (!child) {
      state.SkipWithError(child.error().message.c_str());
      break;
    }
    for (;;) {
      Result<int> status = sidecar::controller_status(**client, kept.controller_port,
                                                      std::chrono::seconds(1), kept.secret);
      if (status && *status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.PauseTiming();
    (void)(*child)->kill();
    (void)(*child)->wait();
    state.ResumeTiming();
  }
}

void BM_RealDigest(benchmark::State& state) {
  for (auto _ : state) {
    auto digest = sidecar::SidecarManager::compute_file_hash(testing_support::real_singbox());
    if (!digest) state.SkipWithError(digest.error().message.c_str());
  }
}

BENCHMARK(BM_RealConnectToConnected)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_RealCheck)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_RealOwnStart)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_RealDigest)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the engine's built-in DNS servers stay unreachable.
  if (auto entered = real_engine::enter_private_network(); !entered) {
    std::fprintf(stderr, "real_engine_bench: %s\n", entered.error().message.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
