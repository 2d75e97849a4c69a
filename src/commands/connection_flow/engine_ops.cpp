/*
 * Supplies the connection flows with their real calls, by forwarding each one to the engine
 * manager, the tunnel runner or the network helpers. The calls keep no engine state of their own:
 * those that need the engine record or the tunnel runner look it up through the application handle
 * when they run, so flows and engine commands work on the same record. Work that blocks, such as
 * killing a process, waiting for its exit or reading over HTTP, goes to the runtime's blocking
 * threads while the calling task awaits it. The fast restart is written out here; the plain start,
 * stop and restart are the manager's.
 */
#include "commands/connection_flow/engine_ops.h"

#include "base/log.h"
#include "base/utf8.h"
#include "commands/sidecar_commands.h"
#include "core/activity/traffic.h"
#include "core/activity/upstream_monitor.h"
#include "core/engine/health.h"
#include "core/engine/sidecar.h"
#include "core/engine/sidecar_stale.h"
#include "core/network/netsnap.h"
#include "core/network/port_allocator.h"
#include "core/network/winnet.h"
#include "core/tunnel/elevate.h"
#include "core/tunnel/tun2proxy_runner.h"
#include "core/tunnel/wintun_adapter.h"
#include "runtime/services.h"

namespace commands::connection_flow {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::commands::connection_flow";

using core::sidecar::SidecarManager;

// Gives shared ownership, so a task that keeps the pointer keeps the record alive across its
// awaits. Callers handle the error in their own way: engine starts and stops pass it on, clean-up
// calls simply end.
Result<std::shared_ptr<sidecar_commands::SidecarState>> engine_record(const base::AppHandle& app) {
  return app.state<sidecar_commands::SidecarState>();
}

// Resets the engine record to Stopped; an engine it still held ends through
// its own handle, off the runtime's workers.
Task<void> reset_engine_record(base::AppHandle app, sidecar_commands::SidecarState& record) {
  // The record is reset first and the process ended afterwards, so during the await below the
  // record no longer holds this engine.
  std::shared_ptr<platform::ChildProcess> held = SidecarManager::force_reset_to_stopped(record);
  if (!held) co_return;
  Task<bool> ending = app.services().runtime().run_blocking([held] {
    SidecarManager::end_engine(held);
    return true;
  });
  co_await std::move(ending);
}

}  // namespace

// Works in a fixed order: take the process out of the record, kill it and wait for its exit, poll
// the ports, clear the status, start. The ports and the TUN flag come from the record, not from
// the settings.
Task<Result<void>> restart_fast(base::AppHandle app, std::string config_path) {
  using core::sidecar::SidecarStatus;
  auto record = engine_record(app);
  if (!record) co_return record.error();
  std::shared_ptr<sidecar_commands::SidecarState> lock = *record;
  // Set before the process is taken and killed, so the exit watcher cannot see the kill without
  // the flag. The guard is a local of the coroutine and lasts until whichever co_return is
  // reached, the awaited start included.
  lock->RESTART_IN_PROGRESS = true;
  core::sidecar::RestartGuard restarting(*lock);
  // Two levels of empty: no optional means the record could not be used and ends the restart; an
  // optional holding null means no engine was held, and the restart goes on to the ports and the
  // start.
  std::optional<std::shared_ptr<platform::ChildProcess>> process =
      SidecarManager::take_for_kill(*lock);
  if (!process) co_return core::sidecar::SidecarError::poisoned();
  if (*process) {
    std::shared_ptr<platform::ChildProcess> engine = *process;
    auto killing = app.services().runtime().run_blocking([engine] {
      (void)engine->kill();  // an engine that ended by itself is as good
      return engine->wait().has_value();
    });
    co_await std::move(killing);
  }
  const auto waited_from = std::chrono::steady_clock::now();
  bool free = false;
  // Both ports must be bindable in the same round. Ports free at the third check cost two pauses,
  // about 100 ms; ports that stay taken cost 20 pauses of 50 ms, about 1000 ms plus the checks
  // themselves.
  for (int round = 0; round < 20 && !free; ++round) {
    free = SidecarManager::is_port_bindable(lock->ACTIVE_SOCKS_PORT) &&
           SidecarManager::is_port_bindable(lock->CLASH_API_PORT);
    if (!free) {
      Task<bool> pause = app.services().clock().wait_for(std::chrono::milliseconds(50));
      co_await std::move(pause);
    }
  }
  if (!free) {
    base::log::warn(
        LOG_TARGET,
        "[restart_fast] ports still in use after {}ms (socks={}, api={}), continuing anyway",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                              waited_from)
            .count(),
        lock->ACTIVE_SOCKS_PORT.load(), lock->CLASH_API_PORT.load());
  }
  // Clears what the killed engine left as status before the manager is asked to start on the same
  // record.
  if (!lock->with([](core::sidecar::SidecarState& state) { state.status = SidecarStatus{}; })) {
    co_return core::sidecar::SidecarError::poisoned();
  }
  // A flag that cannot be read counts as false, so the engine then starts without TUN.
  const bool tun_mode =
      lock->with([](core::sidecar::SidecarState& state) { return state.tun_mode; }).value_or(false);
  Task<Result<void>> starting =
      SidecarManager::start(app, lock, base::utf8::to_path(config_path), tun_mode);
  co_return co_await std::move(starting);
}

EngineOps make_engine_ops(std::function<void(int exit_code)> request_exit) {
  // Begins from the unavailable set, so a call not assigned below keeps that set's behaviour. The
  // coroutine lambdas below capture nothing: captures live in the lambda object, not in the
  // coroutine's frame, so what must last across an await belongs in parameters or locals.
  EngineOps ops = unavailable_engine_ops();
  ops.allocate_ports = [](base::AppHandle app, std::uint16_t socks,
                          std::uint16_t clash_api) -> Result<AllocatedPorts> {
    Result<core::port_allocator::AllocatedPorts> ports =
        core::port_allocator::allocate_ports(app.services(), socks, clash_api);
    if (!ports) return ports.error();
    // Filled by position, so the order must stay that of the struct: socks, http, clash_api.
    return AllocatedPorts{ports->socks, ports->http, ports->clash_api};
  };
  ops.clear_leftovers = [](base::AppHandle app) -> Task<void> {
    auto record = engine_record(app);
    if (!record) co_return;
    // An engine the record still holds (one the engine commands started, or
    // one a failed flow left) has no owner in the new connection.
    Task<void> resetting = reset_engine_record(app, **record);
    co_await std::move(resetting);
    core::sidecar::StaleEngineQuery query;
    // A path that cannot be found is left unset and the clean-up still runs with the ports; the
    // same goes for the data directory below.
    if (auto path = core::elevate::get_singbox_path(app)) query.engine_path = *path;
    query.clash_api_port = (*record)->CLASH_API_PORT;
    query.socks_port = (*record)->ACTIVE_SOCKS_PORT;
    query.http_port = (*record)->ACTIVE_HTTP_PORT;
    // Read after the first reset, so it reflects the record as it is now and not as it was when
    // the call began.
    query.own_pid = SidecarManager::pid(**record);
    if (Result<std::filesystem::path> dir = app.app_data_dir()) {
      core::sidecar::describe_install(query, *dir);
    }
    Task<void> killing = core::sidecar::kill_stale(app, std::move(query));
    co_await std::move(killing);
    // As is one the engine commands started meanwhile.
    Task<void> resetting_again = reset_engine_record(app, **record);
    co_await std::move(resetting_again);
  };
  ops.ensure_tun_capability = [request_exit](base::AppHandle app) {
    return core::elevate::ensure_tun_capability(app.services().elevation(), request_exit);
  };
  ops.prepare_engine = [](base::AppHandle app) {
    auto record = engine_record(app);
    if (!record) return;
    // Marked now: a release from here on covers the reading, whenever it runs.
    const std::uint64_t since = (*record)->ENGINE_DIGESTS.mark();
    // Returns at once; a missing record is passed over here because start_engine reports it. With
    // the order prepare, release, reading, a mark taken inside the job would be newer than the
    // release and miss it.
    app.services().runtime().spawn_blocking(
        [app, engine = *record, since] {
          core::sidecar::read_engine_digest_ahead(app, *engine, since);
        },
        std::string(LOG_TARGET), "[sidecar]");
  };
  ops.release_engine = [](base::AppHandle app) -> Task<void> {
    auto record = engine_record(app);
    if (!record) co_return;
    std::shared_ptr<sidecar_commands::SidecarState> engine = *record;
    // Let go first, then wait: a reading not yet begun is covered by the release, one under way by
    // the wait. The wait blocks, hence the blocking thread.
    engine->ENGINE_DIGESTS.let_go();
    // A reading ahead under way still has the file open; the connect replies
    // once it is closed, so that the file is the user's again by then.
    Task<bool> closing = app.services().runtime().run_blocking([engine] {
      engine->ENGINE_DIGESTS.wait_for_readings();
      return true;
    });
    co_await std::move(closing);
  };
  ops.start_engine = [](base::AppHandle app, std::string path, bool tun) -> Task<Result<void>> {
    auto record = engine_record(app);
    if (!record) co_return record.error();
    // The text is converted as UTF-8 explicitly, since on Windows a path built from a plain narrow
    // string is read in the system's code page.
    Task<Result<void>> starting =
        SidecarManager::start(app, *record, base::utf8::to_path(path), tun);
    co_return co_await std::move(starting);
  };
  ops.stop_engine = [](base::AppHandle app) -> Task<Result<void>> {
    auto record = engine_record(app);
    if (!record) co_return record.error();
    Task<Result<void>> stopping = SidecarManager::stop(*record);
    co_return co_await std::move(stopping);
  };
  ops.switch_proxy = [](base::AppHandle app, std::string id) -> Task<Result<void>> {
    auto record = engine_record(app);
    if (!record) co_return record.error();
    Task<Result<void>> switching = SidecarManager::switch_proxy(app, *record, id);
    co_return co_await std::move(switching);
  };
  ops.restart_engine = [](base::AppHandle app, std::string path) -> Task<Result<void>> {
    auto record = engine_record(app);
    if (!record) co_return record.error();
    Task<Result<void>> restarting =
        SidecarManager::restart(app, *record, base::utf8::to_path(path));
    co_return co_await std::move(restarting);
  };
  ops.restart_engine_fast = [](base::AppHandle app, std::string path) -> Task<Result<void>> {
    // No record lookup here: restart_fast does its own and returns the same error.
    Task<Result<void>> restarting = restart_fast(app, path);
    co_return co_await std::move(restarting);
  };
  ops.check_clash_api = [](base::AppHandle app) -> Task<bool> {
    auto record = engine_record(app);
    // Without a record the answer is false, the same as for a controller that fails the check.
    if (!record) co_return false;
    Task<bool> checking = core::health::check_clash_api(app, *record, (*record)->timings());
    co_return co_await std::move(checking);
  };
  ops.engine_totals = [](base::AppHandle app, std::chrono::milliseconds timeout)
      -> Task<std::optional<core::connection::TrafficFigures>> {
    auto record = engine_record(app);
    if (!record) co_return std::nullopt;
    const base::Services& services = app.services();
    Result<std::unique_ptr<platform::HttpClient>> made = services.make_http_client();
    if (!made) co_return std::nullopt;
    // Turned into a shared pointer so that the blocking job holds its own reference to the client,
    // as it does to the record.
    std::shared_ptr<platform::HttpClient> client = std::move(*made);
    std::shared_ptr<sidecar_commands::SidecarState> engine = *record;
    Task<Result<core::connection::TrafficFigures>> reading =
        services.runtime().run_blocking([client, engine, timeout] {
          return core::traffic::read_engine_totals(*client, *engine, timeout);
        });
    Result<core::connection::TrafficFigures> totals = co_await std::move(reading);
    // A missing record, a missing client and a failed reading look alike to the caller; only the
    // last is logged.
    if (!totals) {
      base::log::debug(LOG_TARGET, "[traffic] engine totals not read: {}", totals.error().message);
      co_return std::nullopt;
    }
    co_return *totals;
  };
  ops.remove_wintun_adapter = [](base::AppHandle app) -> Task<void> {
    Task<void> removing = core::wintun_adapter::remove_wintun_adapter(app);
    co_await std::move(removing);
  };
  ops.start_tunnel = [](base::AppHandle app, std::vector<std::string> bypass,
                        std::uint16_t socks_port) -> Task<Result<void>> {
    auto runner = core::tun2proxy_runner::runner_of(app);
    if (!runner) co_return runner.error();
    Task<Result<std::uint32_t>> starting =
        core::tun2proxy_runner::start(*runner, app, std::move(bypass), socks_port);
    Result<std::uint32_t> started = co_await std::move(starting);
    // The helper's pid serves the log line only; the flows are told just success or the error.
    if (!started) co_return started.error();
    base::log::info(LOG_TARGET, "[connect] tun2proxy started (pid={})", *started);
    co_return Result<void>{};
  };
  ops.tunnel_status = [](base::AppHandle app) {
    namespace runner = core::tun2proxy_runner;
    auto held = runner::runner_of(app);
    if (!held) return TunnelStatus{};
    // Three separate readings, not one snapshot. Braced values are evaluated left to right, so a
    // helper that dies after the first reading can show as ready but not alive; callers need to
    // look at both.
    return TunnelStatus{runner::ready_now(**held), (*held)->ALIVE.load(),
                        runner::stderr_tail(runner::snapshot_stderr(**held))};
  };
  ops.stop_tunnel = [](base::AppHandle app) -> Task<void> {
    // No runner, no helper to stop.
    auto runner = core::tun2proxy_runner::runner_of(app);
    if (!runner) co_return;
    // The gentle stop waits for the helper's exit: seconds at worst.
    Task<bool> stopping = app.services().runtime().run_blocking([runner = *runner] {
      core::tun2proxy_runner::stop(*runner);
      return true;
    });
    co_await std::move(stopping);
  };
  // This call and the two after it are plain functions, not tasks: they run on the calling thread,
  // and the flow goes on when they return.
  ops.network_reset = [](base::AppHandle app, std::string label) {
    core::winnet::force_network_reset(app.services(), label);
  };
  ops.snapshot = [](base::AppHandle app, std::string label) {
    core::netsnap::snapshot(app.services(), label);
  };
  ops.reset_upstream = [](base::AppHandle app, bool grace) {
    core::upstream_monitor::reset(
        app, grace ? core::upstream_monitor::Grace::On : core::upstream_monitor::Grace::Off);
  };
  return ops;
}

}  // namespace commands::connection_flow
