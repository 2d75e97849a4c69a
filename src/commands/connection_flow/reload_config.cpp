/*
 * Rebuilds the engine configuration for the active server and restarts the engine on it while the
 * connection stays in its Connected state. run moves the work onto the connection's strand, where
 * the flow takes the operation guard, checks the state, writes the new document and then restarts.
 * A failure before the restart only returns an error, while a failed restart abandons the
 * connection.
 */
#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "commands/connection_flow/common.h"
#include "commands/connection_flow/flows.h"
#include "core/engine/sidecar.h"

namespace commands::connection_flow {

namespace reload_config {
namespace {

Task<Result<void>> run_on_strand(base::AppHandle app) {
  using Kind = core::connection::ConnectionState::Kind;
  FlowStates states;
  if (Result<void> found = states.find(app); !found) co_return found.error();
  core::connection::ConnectionManager& manager = states.connection->manager;
  const EngineOps& ops = *states.ops;

  // A reload restarts the engine: it must not overlap a connect, a switch or
  // a disconnect that starts or stops the same engine.
  std::optional<OpGuard> guard = states.take_guard("reload_config");
  // The guard lives in this coroutine's frame, so it stays held across each co_await below until
  // the flow returns.
  if (!guard) co_return Error{"Reload refused: another connection operation is in progress"};
  if (!manager.get_state().is(Kind::Connected)) co_return Error{"Not connected"};
  std::optional<server::Server> active = manager.get_active_server();
  if (!active) co_return Error{"No active server"};
  Result<config::app_config::AppConfig> config = config::app_config::get_config(app);
  if (!config) co_return config.error();
  std::vector<server::Server> servers;
  // The ports come from the engine record, not from the settings, so the new document keeps the
  // recorded ones.
  Task<Result<base::json::Value>> building =
      build_document(app, *config, active->id, states.engine->ACTIVE_SOCKS_PORT.load(),
                     states.engine->CLASH_API_PORT.load(), servers);
  Result<base::json::Value> document = co_await std::move(building);
  if (!document) co_return document.error();
  Result<std::filesystem::path> dir = app.app_data_dir();
  if (!dir) co_return Error{"Failed to resolve app data dir: " + dir.error().message};
  const std::filesystem::path file = *dir / base::utf8::to_path(CONFIG_FILE);
  if (Result<void> written = write_engine_config(file, *document); !written) {
    co_return Error{"Failed to atomically write sing-box config: " + written.error().message};
  }
  Task<Result<void>> restarting = ops.restart_engine_fast(app, base::utf8::path_text(file));
  Result<void> restarted = co_await std::move(restarting);
  if (!restarted) {
    // The old engine is gone and no new one listens: the system proxy or the
    // tunnel would point at a dead port.
    std::string message = "Failed to fast-restart sing-box: " + restarted.error().message;
    Task<void> abandoning = abandon_connection(app, message, true);
    co_await std::move(abandoning);
    // Moved only now, since the abandoning above needed the text first.
    co_return Error{std::move(message)};
  }
  states.log("info", fmt::format("Hot-reloaded config via SIGHUP (routing_mode={})",
                                 base::json::to_value(config->routing_mode).get<std::string>()));
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> run(base::AppHandle app) {
  // The task is lazy: its body starts on the strand, and not at all when the app has no owner. Its
  // guard is released before a kept engine end is settled.
  Task<Result<void>> running = run_on_strand(app);
  co_return co_await on_connection_strand(app, std::move(running));
}

}  // namespace reload_config
}  // namespace commands::connection_flow
