// The proxy-mode connection flows with the real engine calls and the sing-box
// stand-in, on loopback, the system proxy in its scratch store:
// - BM_ConnectToConnected: connect::run from the call until Connected (the
//   settings, the port allocation, the document for the stored servers, the
//   stale clean-up, the engine start with its validation run and health
//   check at the real pace, the network reset, the system proxy);
// - BM_DisconnectToDisconnected: disconnect::run from the call until
//   Disconnected (the session record, the system proxy given back, the
//   engine stopped);
// - BM_ThreadCounts: the process's threads idle, connected and after a
//   disconnect;
// - BM_StandinOwnStart and BM_StandinOwnStop: the stand-in alone, from its
//   launch until its controller answers (polled every millisecond), and from
//   the kill until its exit has been read.
// The fixed waits of the flow (the health check's wait before each request)
// are timed on the runtime's clock and reported as the counter waits_ms, so
// that the work Tessal adds can be told from the time it spends waiting.

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "core/tunnel/elevate.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "server/server.h"
#include "testing/files.h"
#include "testing/process_counts.h"
#include "testing/servers.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"
#include "testing/test_app.h"

namespace {

using namespace commands::connection_flow;
namespace sidecar = core::sidecar;
using base::runtime::Clock;

// The steady clock, adding up the time spent in every wait that ran to its
// deadline (cancelled waits are the background tasks' and are left out).
class WaitTimingClock final : public Clock {
 public:
  TimePoint now() const override { return inner_->now(); }
  platform::UtcTime utc_now() const override { return inner_->utc_now(); }
  base::runtime::Task<bool> wait_until(TimePoint deadline) override {
    const auto began = std::chrono::steady_clock::now();
    base::runtime::Task<bool> waiting = inner_->wait_until(deadline);
    const bool came = co_await std::move(waiting);
    if (came) waited_ += (std::chrono::steady_clock::now() - began).count();
    co_return came;
  }

  // The waited time since the last call.
  std::chrono::steady_clock::duration take() {
    return std::chrono::steady_clock::duration(waited_.exchange(0));
  }

 private:
  std::shared_ptr<Clock> inner_ = base::runtime::steady_clock();
  std::atomic<std::chrono::steady_clock::rep> waited_{0};
};

// One application with the states start-up registers, two stored servers and
// the real engine calls; the background tasks of a connection stay asleep.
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
    // The controller port too is a reserved one chosen before the round, not
    // 9090, near which every test and benchmark on the machine looks.
    ops.allocate_ports = [inner = std::move(ops.allocate_ports), preferred = controller_port_](
                             base::AppHandle app, std::uint16_t socks, std::uint16_t) {
      return inner(std::move(app), socks, preferred->load());
    };
    handle.states().manage(std::make_shared<EngineOps>(std::move(ops)));
    for (const char* id : {"a", "b"}) {
      (void)server::add_server(
          handle, testing_support::ss_server(id, "127.0.0.1", id[0] == 'a' ? 443 : 444));
    }
  }
  ~Bench() { (void)app_.run(sidecar::SidecarManager::stop(engine_)); }

  // Fresh preferred ports for the next connect, so that no port of the last
  // round is still held.
  void fresh_ports() {
    // Each reserved with its HTTP neighbour.
    const auto ports = testing_support::free_loopback_ports(2);
    const std::uint16_t socks = ports[0];
    (void)config::app_config::modify_config(app_.handle(), [&](auto& config) {
      config.tun_mode = false;
      config.proxy_port = socks;
    });
    controller_port_->store(ports[1]);
  }
  Result<void> connect() { return app_.run(connect::run(app_.handle(), "a")); }
  Result<void> disconnect() { return app_.run(disconnect::run(app_.handle())); }
  WaitTimingClock& clock() { return *clock_; }

 private:
  std::shared_ptr<std::atomic<std::uint16_t>> controller_port_ =
      std::make_shared<std::atomic<std::uint16_t>>(9090);
  std::shared_ptr<WaitTimingClock> clock_ = std::make_shared<WaitTimingClock>();
  testing_support::TestApp app_{testing_support::TestApp::Options{.clock = clock_}};
  std::shared_ptr<Connection> owner_ = Connection::manage(app_.handle());
  std::shared_ptr<commands::sidecar_commands::SidecarState> engine_ = owner_->engine();
  std::shared_ptr<ConnectionStateWrapper> wrapper_ = owner_->state();
};

void report_waits(benchmark::State& state, std::chrono::steady_clock::duration waited) {
  if (state.iterations() == 0) return;
  state.counters["waits_ms"] =
      benchmark::Counter(std::chrono::duration<double, std::milli>(waited).count() /
                         static_cast<double>(state.iterations()));
}

void BM_ConnectToConnected(benchmark::State& state) {
  Bench bench;
  std::chrono::steady_clock::duration waited{};
  for (auto _ : state) {
    state.PauseTiming();
    bench.fresh_ports();
    (void)bench.clock().take();
    state.ResumeTiming();
    Result<void> connected = bench.connect();
    state.PauseTiming();
    waited += bench.clock().take();
    (void)bench.disconnect();
    // A skipped run ends here: the timer may not run again after the skip.
    if (!connected) {
      state.SkipWithError(connected.error().message.c_str());
      break;
    }
    state.ResumeTiming();
  }
  report_waits(state, waited);
}

void BM_DisconnectToDisconnected(benchmark::State& state) {
  Bench bench;
  std::chrono::steady_clock::duration waited{};
  for (auto _ : state) {
    state.PauseTiming();
    bench.fresh_ports();
    if (Result<void> connected = bench.connect(); !connected) {
      state.SkipWithError(connected.error().message.c_str());
      break;
    }
    (void)bench.clock().take();
    state.ResumeTiming();
    Result<void> disconnected = bench.disconnect();
    state.PauseTiming();
    waited += bench.clock().take();
    if (!disconnected) {
      state.SkipWithError(disconnected.error().message.c_str());
      break;
    }
    state.ResumeTiming();
  }
  report_waits(state, waited);
}

// A minimal valid document on fresh ports for the stand-in alone; `engine`
// takes the ports.
std::filesystem::path write_standin_config(const testing_support::TempDir& dir,
                                           sidecar::SidecarLock& engine) {
  const auto ports = testing_support::free_loopback_ports(2);
  engine.set_active_ports(ports[0], ports[0] + 1, ports[1]);
  return testing_support::write_minimal_engine_config(dir.path(), ports[0], ports[1]);
}

// Launches the stand-in on `config` and waits until its controller answers.
std::unique_ptr<platform::ChildProcess> start_standin(const std::filesystem::path& config,
                                                      const std::filesystem::path& engine,
                                                      platform::ProcessLauncher& launcher,
                                                      platform::HttpClient& client,
                                                      std::uint16_t controller_port) {
  auto child = launcher.launch({.program = engine,
                                .arguments = {"run", "-c", base::utf8::path_text(config)},
                                .tree = platform::ProcessTree::Contained});
  if (!child) return nullptr;
  for (;;) {
    Result<int> status =
        sidecar::controller_status(client, controller_port, std::chrono::seconds(1), "k");
    if (status && *status >= 200 && *status <= 299) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::move(*child);
}

// The stand-in alone: `timed_start` chooses whether the start or the stop is
// measured.
void standin_rounds(benchmark::State& state, bool timed_start) {
  testing_support::TempDir dir;
  testing_support::TestApp app;
  const auto engine = core::elevate::get_singbox_path(app.handle());
  auto launcher = platform::make_process_launcher();
  auto client = platform::make_http_client();
  if (!engine || !client) {
    state.SkipWithError("no stand-in or no HTTP client");
    return;
  }
  sidecar::SidecarLock ports;
  for (auto _ : state) {
    state.PauseTiming();
    const auto config = write_standin_config(dir, ports);
    if (timed_start) state.ResumeTiming();
    auto child = start_standin(config, *engine, *launcher, **client, ports.CLASH_API_PORT);
    if (timed_start) state.PauseTiming();
    if (!child) {
      state.SkipWithError("the stand-in did not start");
      break;
    }
    if (!timed_start) state.ResumeTiming();
    (void)child->kill();
    (void)child->wait();
    if (timed_start) state.ResumeTiming();
  }
}

// The process's thread count before the first connect (threads_idle), while
// connected (threads_connected) and after each disconnect
// (threads_after_disconnect), the last two as the largest seen over the rounds.
void BM_ThreadCounts(benchmark::State& state) {
  Bench bench;
  const std::size_t idle = testing_support::thread_count();
  std::size_t connected_most = 0;
  std::size_t after_most = 0;
  for (auto _ : state) {
    bench.fresh_ports();
    if (Result<void> connected = bench.connect(); !connected) {
      state.SkipWithError(connected.error().message.c_str());
      break;
    }
    connected_most = std::max(connected_most, testing_support::thread_count());
    (void)bench.disconnect();
    after_most = std::max(after_most, testing_support::thread_count());
  }
  state.counters["threads_idle"] = benchmark::Counter(static_cast<double>(idle));
  state.counters["threads_connected"] = benchmark::Counter(static_cast<double>(connected_most));
  state.counters["threads_after_disconnect"] = benchmark::Counter(static_cast<double>(after_most));
}

void BM_StandinOwnStart(benchmark::State& state) { standin_rounds(state, true); }
void BM_StandinOwnStop(benchmark::State& state) { standin_rounds(state, false); }

BENCHMARK(BM_ConnectToConnected)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_DisconnectToDisconnected)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();
BENCHMARK(BM_ThreadCounts)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_StandinOwnStart)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_StandinOwnStop)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
