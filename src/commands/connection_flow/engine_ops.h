#pragma once

// What the connection flows need of the engine, the tunnel helper and the
// network, as one managed state of calls. Start-up registers the real ones;
// tests register fakes or point them at the stand-ins. Each call is used from
// the flows' tasks only. Any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/result.h"
#include "core/activity/connection.h"
#include "core/activity/traffic.h"
#include "core/tunnel/tunnel_check.h"
#include "runtime/runtime.h"

namespace commands::connection_flow {

struct AllocatedPorts {
  std::uint16_t socks = 0;
  std::uint16_t http = 0;
  std::uint16_t clash_api = 0;
};

// What the tunnel helper has said about itself since its start.
struct TunnelStatus {
  bool ready = false;
  bool alive = false;
  // The helper's last lines of output (at most eight), for the message of a
  // helper that never became ready.
  std::string output_tail;
};

template <class T>
using Task = base::runtime::Task<T>;

struct EngineOps {
  // Free local ports near the preferred SOCKS and controller ports.
  std::function<Result<AllocatedPorts>(base::AppHandle, std::uint16_t socks,
                                       std::uint16_t clash_api)>
      allocate_ports;
  // Ends engines left on the ports and resets the engine record to Stopped.
  std::function<Task<void>(base::AppHandle)> clear_leftovers;
  std::function<Result<void>(base::AppHandle)> ensure_tun_capability;
  std::function<Task<void>(base::AppHandle)> remove_wintun_adapter;
  // Begins, without waiting, what the engine start can do before the
  // document is there (reading the engine's digest), so that it overlaps the
  // steps before the start.
  std::function<void(base::AppHandle)> prepare_engine;
  // Lets go of what prepare_engine took (on Windows the engine's file, held
  // while its digest is remembered), its reading still under way or not yet
  // begun included, for a connect that ends before the engine start; done
  // once a reading under way has closed the file.
  std::function<Task<void>(base::AppHandle)> release_engine;
  // Validates and starts the engine on `config_path`; done once its
  // controller answers.
  std::function<Task<Result<void>>(base::AppHandle, std::string config_path, bool tun_mode)>
      start_engine;
  std::function<Task<Result<void>>(base::AppHandle)> stop_engine;
  // Asks the running engine to select `server_id` in proxy-out.
  std::function<Task<Result<void>>(base::AppHandle, std::string server_id)> switch_proxy;
  std::function<Task<Result<void>>(base::AppHandle, std::string config_path)> restart_engine;
  // Kills the engine and starts it again on the same ports.
  std::function<Task<Result<void>>(base::AppHandle, std::string config_path)> restart_engine_fast;
  std::function<Task<bool>(base::AppHandle)> check_clash_api;
  // The running engine's traffic totals since its start (its controller's
  // GET /connections), read off the workers within `timeout`; nothing when
  // they cannot be read.
  std::function<Task<std::optional<core::connection::TrafficFigures>>(
      base::AppHandle, std::chrono::milliseconds timeout)>
      engine_totals;
  // Starts the tunnel helper against the engine's SOCKS port, with `bypass`
  // (the servers' addresses) let past the tunnel; done once the helper runs
  // (readiness is read from tunnel_status). No error leaves a helper behind.
  std::function<Task<Result<void>>(base::AppHandle, std::vector<std::string> bypass,
                                   std::uint16_t socks_port)>
      start_tunnel;
  std::function<TunnelStatus(base::AppHandle)> tunnel_status;
  // Stops the tunnel helper when one runs; done once it is gone. The stop
  // blocks for up to several seconds, so it runs off the runtime's workers.
  std::function<Task<void>(base::AppHandle)> stop_tunnel;
  std::function<void(base::AppHandle, std::string label)> network_reset;
  std::function<void(base::AppHandle, std::string label)> snapshot;
  std::function<void(base::AppHandle, bool grace)> reset_upstream;

  std::chrono::milliseconds tunnel_ready_timeout{10000};
  std::chrono::milliseconds tunnel_ready_poll{200};
  std::chrono::milliseconds first_snapshot_after{3000};
  // The disconnect's last look at the engine's totals.
  std::chrono::milliseconds engine_totals_timeout{1000};
  std::chrono::milliseconds snapshot_period{30000};
  core::traffic::PollerOptions poller;
  core::tunnel_check::CheckOptions tunnel_check;
};

// Calls that do nothing, and engine calls that fail with "engine control is
// not available in this build": a build without an engine can still run the
// flows up to the engine start.
EngineOps unavailable_engine_ops();

// The real calls: the engine record in commands::sidecar_commands::SidecarState
// (found through the handle), the port allocator, the stale clean-up, the
// upstream monitor, administrator rights, the wintun adapter removal and the
// tunnel helper (the managed core::tun2proxy_runner::Runner: its start,
// READY and ALIVE, its stop). `request_exit` ends the application after an
// elevated copy was started.
EngineOps make_engine_ops(std::function<void(int exit_code)> request_exit);

// Kills the running engine, waits (at most about a second) for its ports to
// be free and starts it again on `config_path` with the TUN flag of its last
// start. The record's RESTART_IN_PROGRESS is set throughout, so the exit
// watcher does not report the kill as a crash.
Task<Result<void>> restart_fast(base::AppHandle app, std::string config_path);

}  // namespace commands::connection_flow
