#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "commands/connection_flow/common.h"
#include "commands/connection_flow/flows.h"
#include "proxy/windows.h"
#include "runtime/services.h"

namespace commands::connection_flow::disconnect {
namespace {

// The disconnect's steps, under the single-operation flag its caller holds.
Task<Result<void>> disconnect_steps(base::AppHandle app, const FlowStates& states) {
  const auto start = std::chrono::steady_clock::now();
  core::connection::ConnectionManager& manager = states.connection->manager;
  const EngineOps& ops = *states.ops;
  if (Result<std::shared_ptr<Connection>> owner = Connection::of(app)) (*owner)->end_leak_check();
  const bool was_connected =
      manager.get_state().is(core::connection::ConnectionState::Kind::Connected);
  manager.set_state(core::connection::DISCONNECTING);
  announce(app, "Disconnecting");
  std::optional<server::Server> active = manager.get_active_server();
  states.log("info",
             active ? "Disconnecting from " + server_text(*active) : std::string("Disconnecting"));

  // The poller's figures lag by up to a sample (the whole session when it was
  // shorter than one); the engine's own totals, read while it still runs,
  // fill them in.
  if (was_connected) {
    Task<std::optional<core::connection::TrafficFigures>> reading =
        ops.engine_totals(app, ops.engine_totals_timeout);
    if (std::optional<core::connection::TrafficFigures> totals = co_await std::move(reading)) {
      manager.modify([&](core::connection::ConnectionStateInternal& record) {
        record.traffic.upload = std::max(record.traffic.upload, totals->upload);
        record.traffic.download = std::max(record.traffic.download, totals->download);
      });
    }
  }
  record_session(app, manager, active);

  // The user's proxy comes back before the engine behind the loopback one
  // goes away.
  std::optional<Error> poisoned;
  Result<void> restored = proxy::restore_proxy(*states.proxy);
  if (!restored) {
    const std::string& message = restored.error().message;
    if (restored.error().kind == ErrorKind::Absent) {
      base::log::warn(LOG_TARGET, "No active proxy manager to clear during disconnect");
    } else if (states.proxy->is_poisoned()) {
      // The manager is out of reach; the copy saved beside the data puts the
      // user's values back when the loopback list is still in place.
      poisoned = restored.error();
      base::log::error(LOG_TARGET, "[disconnect] {}", message);
      Result<std::filesystem::path> dir = app.app_data_dir();
      Result<bool> fallback =
          dir ? ::proxy::windows::restore_saved_proxy(app.services().proxy_settings(), *dir)
              : Result<bool>(dir.error());
      if (!fallback) {
        base::log::error(LOG_TARGET, "Failed to clear system proxy: {}", fallback.error().message);
        ::proxy::emit_system_proxy_error();
      }
    } else {
      base::log::error(LOG_TARGET, "Failed to clear system proxy: {}", message);
      ::proxy::emit_system_proxy_error();
    }
  }

  Task<void> stopping_tunnel = ops.stop_tunnel(app);
  co_await std::move(stopping_tunnel);
  ops.reset_upstream(app, false);
  Task<Result<void>> stopping = ops.stop_engine(app);
  if (Result<void> stopped = co_await std::move(stopping); !stopped) {
    base::log::warn(LOG_TARGET, "Sidecar stop error during disconnect: {}",
                    stopped.error().message);
  }
  ops.network_reset(app, "post-disconnect");

  manager.modify([](core::connection::ConnectionStateInternal& record) {
    record.state = core::connection::DISCONNECTED;
    record.active_server.reset();
    record.speed = {};
    record.traffic = {};
  });
  announce(app, "Disconnected");
  states.log("info", fmt::format("Disconnected in {}s", seconds_since(start)));
  if (poisoned) co_return *poisoned;
  co_return Result<void>{};
}

Task<Result<void>> run_on_strand(base::AppHandle app) {
  FlowStates states;
  if (Result<void> found = states.find(app); !found) co_return found.error();
  std::optional<OpGuard> guard = states.take_guard("disconnect");
  if (!guard) co_return Error{"Disconnect/connect already in progress"};
  Task<Result<void>> steps = disconnect_steps(app, states);
  co_return co_await std::move(steps);
}

Task<Result<void>> quit_on_strand(base::AppHandle app) {
  FlowStates states;
  if (Result<void> found = states.find(app); !found) co_return found.error();
  // A connect under way gives up at its next step (the owner is closing);
  // its failure gives back what it started, and then the quit's turn comes.
  Task<OpGuard> acquiring = states.connection->acquire_op();
  OpGuard guard = co_await std::move(acquiring);
  Task<Result<void>> steps = disconnect_steps(app, states);
  co_return co_await std::move(steps);
}

}  // namespace

Task<Result<void>> run(base::AppHandle app) {
  Task<Result<void>> disconnecting = run_on_strand(app);
  co_return co_await on_connection_strand(app, std::move(disconnecting));
}

Task<Result<void>> run_for_quit(base::AppHandle app) {
  if (Result<std::shared_ptr<Connection>> owner = Connection::of(app)) (*owner)->close();
  Task<Result<void>> quitting = quit_on_strand(app);
  co_return co_await on_connection_strand(app, std::move(quitting));
}

}  // namespace commands::connection_flow::disconnect
