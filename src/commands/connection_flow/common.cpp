/*
 * Gives the connection flows their shared footing: a flow first fills a FlowStates from the
 * application handle, then takes the single-operation guard, and only after that changes the
 * connection. The engine document is built from the stored servers, the routing rules and the app
 * config, and then written to disk for the engine to start on. The remaining helpers report state
 * changes and close a session's statistics. When no EngineOps is registered, a substitute table
 * lets the flows run to an ordinary error instead of calling empty functions.
 */
#include "commands/connection_flow/common.h"

#include <fmt/format.h>

#include "base/log.h"
#include "config/storage.h"
#include "core/activity/stats.h"
#include "core/engine/config_gen.h"
#include "core/network/preresolve.h"
#include "routing/routing.h"
#include "runtime/services.h"
#include "runtime/time.h"
#include "server/address.h"

namespace commands::connection_flow {

// Stops at the first required state that is missing, leaving the later members null, so the other
// methods may be used only after this has succeeded. Engine operations and the log are optional:
// the former get a substitute, the latter stays null.
Result<void> FlowStates::find(const base::AppHandle& app) {
  auto wrapper = app.state<ConnectionStateWrapper>();
  if (!wrapper) return wrapper.error();
  connection = *wrapper;
  auto proxy_state = app.state<proxy::ProxyState>();
  if (!proxy_state) return proxy_state.error();
  proxy = *proxy_state;
  auto engine_state = app.state<sidecar_commands::SidecarState>();
  if (!engine_state) return engine_state.error();
  engine = *engine_state;
  // This local hides the member of the same name, which has already been set above.
  auto engine = app.state<EngineOps>();
  ops = engine ? std::shared_ptr<const EngineOps>(*engine)
               : std::make_shared<const EngineOps>(unavailable_engine_ops());
  auto log_state = app.state<core::logs::LogManager>();
  logs = log_state ? *log_state : nullptr;
  return {};
}

std::optional<OpGuard> FlowStates::take_guard(std::string_view flow) const {
  std::optional<OpGuard> guard = connection->try_acquire_op();
  if (!guard) {
    base::log::warn(LOG_TARGET, "[{}] Refused: another op already running (state={})", flow,
                    connection->manager.get_state().debug_text());
  }
  return guard;
}

void FlowStates::log(const std::string& level, const std::string& message) const {
  // Without a log manager the entry is dropped, so flows can log unconditionally.
  if (logs) logs->add_entry(level, message);
}

void announce(const base::AppHandle& app, std::string_view word) {
  // The page may be gone; nothing to do then.
  (void)app.emit(core::connection::CONNECTION_STATE_EVENT, std::string(word));
}

// The traffic figures are read here, so this has to run before a new connect resets them, and
// before the active server is cleared if its name is to be kept.
void record_session(const base::AppHandle& app, core::connection::ConnectionManager& manager,
                    const std::optional<server::Server>& active) {
  std::optional<std::string> started_at = manager.get_started_at();
  if (started_at) {
    core::connection::TrafficFigures traffic = manager.get_traffic();
    if (auto stats = app.state<core::stats::StatsManager>()) {
      Result<void> recorded = (*stats)->record_session(
          *started_at, base::format_rfc3339_utc(app.services().clock().utc_now()), traffic.upload,
          traffic.download, active ? active->name : std::string());
      if (!recorded) {
        base::log::warn(LOG_TARGET, "Failed to record session stats: {}", recorded.error().message);
      }
    }
  }
  // Cleared even when recording failed, so a second call for the same session does nothing.
  manager.set_started_at(std::nullopt);
}

// The arguments are references held across a suspension, so the caller must keep them alive until
// the task has finished.
Task<Result<base::json::Value>> build_document(const base::AppHandle& app,
                                               const config::app_config::AppConfig& config,
                                               const std::string& selected_id,
                                               std::uint16_t socks_port,
                                               std::uint16_t clash_api_port,
                                               std::vector<server::Server>& servers) {
  // A routing failure is tolerated and leaves the default rules in place, whereas a failed server
  // list ends the build.
  Result<routing::RoutingConfig> routing = routing::get_routing_config(app);
  Result<std::vector<server::Server>> listed = server::list_servers(app);
  if (!listed) co_return listed.error();
  servers = std::move(*listed);
  Task<void> resolving = core::preresolve::preresolve_server_addresses(app.services(), servers);
  // Resolution changes the caller's list in place; connect later draws its tunnel bypass addresses
  // from that same list, so they match the document's.
  co_await std::move(resolving);
  core::config_gen::DocumentOptions options;
  options.socks_port = socks_port;
  options.clash_api_port = clash_api_port;
  options.mode = config.routing_mode;
  if (routing) options.rules = std::move(routing->rules);
  options.tun_mode = config.tun_mode;
  options.dns_remote = config.dns_remote;
  options.dns_direct = config.dns_direct;
  options.dns_hijack = config.dns_hijack;
  co_return core::config_gen::generate_selector_config(servers, selected_id, options);
}

Result<void> write_engine_config(const std::filesystem::path& file,
                                 const base::json::Value& document) {
  return config::storage::write_document(file, base::json::to_pretty(document), "sing-box config");
}

// The steady clock keeps wall-clock adjustments out of the figure; 1.26 s gives "1.3".
std::string seconds_since(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return fmt::format("{:.1f}", elapsed.count());
}

std::string server_text(const server::Server& server) {
  return fmt::format("{} ({}:{})", server.name, ::server::display_host(server.address),
                     server.port);
}

// Clean-up operations succeed quietly while starting ones fail. A connect without TUN therefore
// still allocates ports and writes its document, then ends at start_engine; with TUN it ends
// earlier, at ensure_tun_capability.
EngineOps unavailable_engine_ops() {
  // Used only by the plain function below. The coroutine lambdas spell out their text, because
  // captures live in the closure and not in the coroutine frame, which may outlive it.
  auto missing = [] { return Error{"engine control is not available in this build"}; };
  EngineOps ops;
  ops.allocate_ports = [](base::AppHandle, std::uint16_t socks,
                          std::uint16_t api) -> Result<AllocatedPorts> {
    // Nothing is probed: 7890 and 9090 give 7890, 7891 and 9090.
    return AllocatedPorts{socks, static_cast<std::uint16_t>(socks + 1), api};
  };
  ops.clear_leftovers = [](base::AppHandle) -> Task<void> { co_return; };
  ops.ensure_tun_capability = [missing](base::AppHandle) -> Result<void> { return missing(); };
  ops.remove_wintun_adapter = [](base::AppHandle) -> Task<void> { co_return; };
  ops.prepare_engine = [](base::AppHandle) {};
  ops.release_engine = [](base::AppHandle) -> Task<void> { co_return; };
  ops.start_engine = [](base::AppHandle, std::string, bool) -> Task<Result<void>> {
    co_return Error{"engine control is not available in this build"};
  };
  // Abandoning a connection logs this error at debug level and carries on to the Error state.
  ops.stop_engine = [](base::AppHandle) -> Task<Result<void>> {
    co_return Error{"sing-box sidecar is not running"};
  };
  ops.switch_proxy = [](base::AppHandle, std::string) -> Task<Result<void>> {
    co_return Error{"engine control is not available in this build"};
  };
  ops.restart_engine = [](base::AppHandle, std::string) -> Task<Result<void>> {
    co_return Error{"engine control is not available in this build"};
  };
  // Copies the function, so it must come after restart_engine is assigned.
  ops.restart_engine_fast = ops.restart_engine;
  ops.check_clash_api = [](base::AppHandle) -> Task<bool> { co_return false; };
  ops.engine_totals = [](base::AppHandle, std::chrono::milliseconds)
      -> Task<std::optional<core::connection::TrafficFigures>> { co_return std::nullopt; };
  ops.start_tunnel = [](base::AppHandle, std::vector<std::string>,
                        std::uint16_t) -> Task<Result<void>> {
    co_return Error{"engine control is not available in this build"};
  };
  ops.tunnel_status = [](base::AppHandle) { return TunnelStatus{}; };
  ops.stop_tunnel = [](base::AppHandle) -> Task<void> { co_return; };
  ops.network_reset = [](base::AppHandle, std::string) {};
  ops.snapshot = [](base::AppHandle, std::string) {};
  ops.reset_upstream = [](base::AppHandle, bool) {};
  return ops;
}

}  // namespace commands::connection_flow
