/*
 * Moves a live connection to another server, if possible without restarting the engine. The flow
 * first asks the running engine to switch its selection; if that fails, it writes a new
 * configuration and restarts the engine. Meanwhile the state is Connecting. A fallback that fails
 * before the restart puts Connected back, and a failed restart abandons the connection.
 */
#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "commands/connection_flow/common.h"
#include "commands/connection_flow/flows.h"
#include "core/engine/sidecar.h"
#include "runtime/services.h"

namespace commands::connection_flow {

namespace switch_server {
namespace {

Task<Result<void>> run_on_strand(base::AppHandle app, std::string server_id) {
  using Kind = core::connection::ConnectionState::Kind;
  FlowStates states;
  if (Result<void> found = states.find(app); !found) co_return found.error();
  core::connection::ConnectionManager& manager = states.connection->manager;
  const EngineOps& ops = *states.ops;

  std::optional<OpGuard> guard = states.take_guard("switch_server");
  if (!guard) co_return Error{"Switch already in progress"};
  if (auto state = manager.get_state(); !state.is(Kind::Connected)) {
    base::log::warn(LOG_TARGET, "[switch_server] Refused: not connected (state={})",
                    state.debug_text());
    co_return Error{"Not connected"};
  }
  // Looked up before the state changes, so an unknown id returns with nothing to put back.
  Result<server::Server> server = server::get_server(app, server_id);
  if (!server) co_return server.error();

  manager.set_state(core::connection::CONNECTING);
  announce(app, "Connecting");

  // A fallback that fails before the restart leaves the engine running with
  // the previous selection: the connection goes back to it.
  auto back_to_previous = [&](Error error) -> Result<void> {
    // Restoring the state is enough, because the active server is not replaced until the switch
    // has succeeded.
    manager.set_state(core::connection::CONNECTED);
    announce(app, "Connected");
    return error;
  };

  Task<Result<void>> switching = ops.switch_proxy(app, server_id);
  Result<void> instant = co_await std::move(switching);
  if (instant) {
    // On this path the same engine goes on running; the restart path makes neither of these two
    // calls.
    ops.reset_upstream(app, true);
    ops.network_reset(app, "post-selector-switch");
  } else {
    base::log::warn(LOG_TARGET, "[selector] Instant switch failed ({}), falling back to restart",
                    instant.error().message);
    Result<config::app_config::AppConfig> config = config::app_config::get_config(app);
    if (!config) co_return back_to_previous(config.error());
    std::vector<server::Server> servers;
    // Built with the id of the new server, so the restarted engine comes up with it, on the ports
    // the engine record holds.
    Task<Result<base::json::Value>> building =
        build_document(app, *config, server_id, states.engine->ACTIVE_SOCKS_PORT.load(),
                       states.engine->CLASH_API_PORT.load(), servers);
    Result<base::json::Value> document = co_await std::move(building);
    if (!document) co_return back_to_previous(document.error());
    Result<std::filesystem::path> dir = app.app_data_dir();
    if (!dir) {
      co_return back_to_previous(Error{"Failed to resolve app data dir: " + dir.error().message});
    }
    const std::filesystem::path file = *dir / base::utf8::to_path(CONFIG_FILE);
    if (Result<void> written = write_engine_config(file, *document); !written) {
      co_return back_to_previous(Error{"Failed to write config: " + written.error().message});
    }
    Task<Result<void>> restarting = ops.restart_engine(app, base::utf8::path_text(file));
    Result<void> restarted = co_await std::move(restarting);
    // back_to_previous no longer fits here: the restart may already have stopped the old engine,
    // and Connected would be untrue.
    if (!restarted) {
      std::string message = "Failed to restart sing-box: " + restarted.error().message;
      Task<void> abandoning = abandon_connection(app, message, true);
      co_await std::move(abandoning);
      co_return Error{std::move(message)};
    }
    Task<bool> checking = ops.check_clash_api(app);
    // A failed check is only logged. The restart itself reported success, so the switch is
    // completed all the same.
    if (!co_await std::move(checking)) {
      base::log::warn(LOG_TARGET, "[selector] Health check timed out after restart fallback");
    }
  }

  // The server is stored before the state and the announcement, so whoever reacts to Connected
  // finds the new server.
  manager.set_active_server(server->clone());
  manager.set_state(core::connection::CONNECTED);
  manager.reset_traffic();
  announce(app, "Connected");
  (void)config::app_config::set_last_server_id(app, server_id);  // a lost id costs nothing
  states.log("info", "Switched to server " + server_text(*server));
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> run(base::AppHandle app, std::string server_id) {
  // The id moves into the task's own frame, so it outlives the wait for the strand.
  Task<Result<void>> running = run_on_strand(app, std::move(server_id));
  co_return co_await on_connection_strand(app, std::move(running));
}

}  // namespace switch_server
}  // namespace commands::connection_flow
