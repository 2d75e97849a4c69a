// Engine start with the sing-box stand-in: the whole start up to Running (the
// lookup, the digest of the executable, the port probe, the validation run,
// the launch and the health check at its real pace of one request per
// 100 ms), beside the stand-in's own time from launch until its controller
// answers, polled as fast as possible. The difference is what Tessal adds.
// Then the engine's digest alone, for a file of the real engine's size: the
// first connect's (read whole, its hold taken) and a later one's (the
// remembered digest, its hold and the file's identity looked at).

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/utf8.h"
#include "core/engine/sidecar.h"
#include "core/tunnel/elevate.h"
#include "platform/file.h"
#include "platform/file_digest.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "testing/files.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"
#include "testing/test_app.h"

namespace {

namespace sidecar = core::sidecar;

// A fresh document on fresh ports, so that no port of the last round is
// still held; `engine` takes the ports.
std::filesystem::path write_config(const testing_support::TempDir& dir,
                                   sidecar::SidecarLock& engine) {
  const auto ports = testing_support::free_loopback_ports(2);
  engine.set_active_ports(ports[0], ports[0] + 1, ports[1]);
  return testing_support::write_minimal_engine_config(dir.path(), ports[0], ports[1]);
}

void BM_StartToRunning(benchmark::State& state) {
  testing_support::TempDir dir;
  testing_support::TestApp app;
  auto lock = std::make_shared<sidecar::SidecarLock>();
  for (auto _ : state) {
    state.PauseTiming();
    const auto config = write_config(dir, *lock);
    state.ResumeTiming();
    Result<void> started =
        app.run(sidecar::SidecarManager::start(app.handle(), lock, config, false));
    state.PauseTiming();
    if (!started) state.SkipWithError(started.error().message.c_str());
    (void)app.run(sidecar::SidecarManager::stop(lock));
    state.ResumeTiming();
  }
}

void BM_StandinOwnReadiness(benchmark::State& state) {
  testing_support::TempDir dir;
  testing_support::TestApp app;
  const auto engine = core::elevate::get_singbox_path(app.handle());
  auto launcher = platform::make_process_launcher();
  auto client = platform::make_http_client();
  sidecar::SidecarLock ports;
  for (auto _ : state) {
    state.PauseTiming();
    const auto config = write_config(dir, ports);
    state.ResumeTiming();
    auto child = launcher->launch({.program = *engine,
                                   .arguments = {"run", "-c", base::utf8::path_text(config)},
                                   .tree = platform::ProcessTree::Contained});
    if (!child) {
      state.SkipWithError(child.error().message.c_str());
      break;
    }
    while (true) {
      Result<int> status =
          sidecar::controller_status(**client, ports.CLASH_API_PORT, std::chrono::seconds(1), "k");
      if (status && *status >= 200 && *status <= 299) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.PauseTiming();
    (void)(*child)->kill();
    (void)(*child)->wait();
    state.ResumeTiming();
  }
}

// The size of the real engine's executable (sing-box 1.12.25, linux-amd64).
constexpr std::size_t ENGINE_BYTES = 31'367'294;

std::filesystem::path engine_sized_file(const testing_support::TempDir& dir) {
  std::string bytes(ENGINE_BYTES, '\0');
  std::mt19937_64 random(7);
  for (char& byte : bytes) byte = static_cast<char>(random());
  const auto file = dir.path() / "sing-box";
  (void)platform::write_file_durably(file, bytes);
  return file;
}

void BM_EngineDigestFirst(benchmark::State& state) {
  testing_support::TempDir dir;
  const auto file = engine_sized_file(dir);
  for (auto _ : state) {
    platform::FileDigests digests;
    if (!digests.digest(file)) state.SkipWithError("the file cannot be read");
  }
}

void BM_EngineDigestRemembered(benchmark::State& state) {
  testing_support::TempDir dir;
  const auto file = engine_sized_file(dir);
  platform::FileDigests digests;
  (void)digests.digest(file);
  for (auto _ : state) {
    if (!digests.digest(file)) state.SkipWithError("the file cannot be read");
  }
  if (digests.readings() != 1) state.SkipWithError("the digest was not remembered");
}

BENCHMARK(BM_StartToRunning)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_StandinOwnReadiness)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_EngineDigestFirst)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_EngineDigestRemembered)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
