#pragma once

// Helpers shared by the connection flows: the managed states they use, the
// engine document for a selected server, and the texts of state changes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/json.h"
#include "commands/connection_flow/connection_flow.h"
#include "commands/connection_flow/engine_ops.h"
#include "commands/connection_flow/owner.h"
#include "commands/proxy.h"
#include "commands/sidecar_commands.h"
#include "config/app_config.h"
#include "core/activity/logs.h"
#include "server/server.h"

namespace commands::connection_flow {

inline constexpr std::string_view LOG_TARGET = "tessal_lib::commands::connection_flow";
inline constexpr std::string_view CONFIG_FILE = "sing-box-config.json";

// The states every flow uses, found through the handle. Missing ones are
// registered by start-up; a handle without them is a programming error that
// the flows report as the lookup's text.
struct FlowStates {
  std::shared_ptr<ConnectionStateWrapper> connection;
  std::shared_ptr<proxy::ProxyState> proxy;
  // The engine record: its ports and secret.
  std::shared_ptr<sidecar_commands::SidecarState> engine;
  std::shared_ptr<const EngineOps> ops;
  std::shared_ptr<core::logs::LogManager> logs;  // may be null

  Result<void> find(const base::AppHandle& app);
  // The single-operation guard, or nothing after the warning "[{flow}]
  // Refused: another op already running (state={})".
  std::optional<OpGuard> take_guard(std::string_view flow) const;
  void log(const std::string& level, const std::string& message) const;
};

// Emits connection-state-changed with the bare word; a failure is ignored.
void announce(const base::AppHandle& app, std::string_view word);

// Records the session that began at the manager's start time, ending now, in
// the statistics (a failure is logged), and clears the start time. Nothing to
// record without a start time.
void record_session(const base::AppHandle& app, core::connection::ConnectionManager& manager,
                    const std::optional<server::Server>& active);

// The engine document for every stored server (host names pre-resolved) with
// `selected_id` selected, on the engine's SOCKS and controller ports.
// `servers` receives the pre-resolved list.
Task<Result<base::json::Value>> build_document(const base::AppHandle& app,
                                               const config::app_config::AppConfig& config,
                                               const std::string& selected_id,
                                               std::uint16_t socks_port,
                                               std::uint16_t clash_api_port,
                                               std::vector<server::Server>& servers);

// Writes `document` to `file` (sing-box-config.json) atomically, as the stores
// are written: a failed write leaves the previous document whole.
Result<void> write_engine_config(const std::filesystem::path& file,
                                 const base::json::Value& document);

// The elapsed seconds since `start` with one decimal.
std::string seconds_since(std::chrono::steady_clock::time_point start);

// "<name> (<host>:<port>)" for the activity log, the host as the page shows
// it (an international name decoded from its percent escapes).
std::string server_text(const server::Server& server);

}  // namespace commands::connection_flow
