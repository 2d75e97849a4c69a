#pragma once

// The engine control commands: start, stop, restart and query the engine,
// check the engine executable, and check or ensure the administrator rights
// of TUN mode. Also the managed state that guards the engine record. The
// bodies keep no state; they run as tasks on the runtime and do not take the
// connection flows' single-operation guard, so the record's own lock and the
// status checks of start and stop are what orders them.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/app_handle.h"
#include "base/json_record.h"
#include "base/result.h"
#include "core/engine/sidecar.h"
#include "runtime/runtime.h"

namespace commands::sidecar_commands {

// The managed state: the lock around the one engine record. Start-up
// registers it before any command can run.
class SidecarState : public core::sidecar::SidecarLock {
 public:
  using SidecarLock::SidecarLock;
};

// The reply of sidecar_status: the status as a lower-case word, and the
// message of an Error (null otherwise).
struct StatusResponse {
  std::string status;
  std::optional<std::string> error;

  static StatusResponse from(const core::sidecar::SidecarStatus& status);

  static constexpr std::string_view JSON_NAME = "StatusResponse";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("status", &StatusResponse::status),
                           field("error", &StatusResponse::error));
  }
};

// "Sidecar started", or the start's error text.
base::runtime::Task<Result<std::string>> start_sidecar(
    base::AppHandle app, std::shared_ptr<SidecarState> state,
    std::optional<std::filesystem::path> config_path, bool tun_mode);

// "Sidecar stopped", or the stop's error text.
base::runtime::Task<Result<std::string>> stop_sidecar(std::shared_ptr<SidecarState> state);

// "Sidecar restarted", or the start's error text (a failed stop is ignored).
base::runtime::Task<Result<std::string>> restart_sidecar(
    base::AppHandle app, std::shared_ptr<SidecarState> state,
    std::optional<std::filesystem::path> config_path);

StatusResponse sidecar_status(SidecarState& state);

// Finds the engine executable and checks it against the digest fixed into
// this build: "sing-box binary verified: {path}", "Integrity check skipped:
// this build has no digest for sing-box ({path})", or the error of a missing
// or mismatching executable.
Result<std::string> verify_sidecar_integrity(const base::AppHandle& app);

// Whether the process has administrator rights.
bool check_tun_capability(const base::AppHandle& app);

// Null with administrator rights; otherwise the elevation prompt, with
// `request_exit` called when the elevated copy was started.
Result<void> ensure_tun_capability(const base::AppHandle& app,
                                   const std::function<void(int exit_code)>& request_exit);

}  // namespace commands::sidecar_commands
