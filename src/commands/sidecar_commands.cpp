/*
 * Turns the engine commands into calls on SidecarManager and core::elevate, and their outcomes
 * into reply texts and status records. Start, stop and restart are coroutines that await the
 * manager's task and pass its result through one reply helper. After a start or restart fails, the
 * status is read as well, so that a failure with no live engine also gives up the hold on the
 * engine's file. The integrity check works apart from the engine record, from the executable's
 * path and the digest in the app's shipped files.
 */
#include "commands/sidecar_commands.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/tunnel/elevate.h"
#include "runtime/services.h"

namespace commands::sidecar_commands {
namespace {

using core::sidecar::SidecarManager;
using Kind = core::sidecar::SidecarStatus::Kind;

using base::utf8::path_text;

// The reply of a finished operation: `done` on success, its error otherwise.
Result<std::string> reply(const Result<void>& outcome, const char* done) {
  if (!outcome) return outcome.error();
  return std::string(done);
}

// A start that failed and left no engine starting or running lets go of the
// engine's file (held on Windows while its digest is remembered): no stop
// would come to do it.
void let_go_unless_running(const Result<void>& started, SidecarState& state) {
  if (started) return;
  const Kind kind = SidecarManager::status(state).kind;
  // A start can also fail because an engine is already up; the status is then still Running and
  // that engine's file stays held. Stopping, Stopped and Error let go.
  if (kind != Kind::Starting && kind != Kind::Running) state.ENGINE_DIGESTS.let_go();
}

}  // namespace

StatusResponse StatusResponse::from(const core::sidecar::SidecarStatus& status) {
  switch (status.kind) {
    case Kind::Starting:
      return {"starting", std::nullopt};
    case Kind::Running:
      return {"running", std::nullopt};
    case Kind::Stopping:
      return {"stopping", std::nullopt};
    case Kind::Stopped:
      return {"stopped", std::nullopt};
    case Kind::Error:
      // Only Error carries a message, so it leaves the switch for the return below; the other
      // kinds give a null error.
      break;
  }
  return {"error", status.message};
}

base::runtime::Task<Result<std::string>> start_sidecar(
    base::AppHandle app, std::shared_ptr<SidecarState> state,
    std::optional<std::filesystem::path> config_path, bool tun_mode) {
  base::runtime::Task<Result<void>> starting =
      SidecarManager::start(app, state, std::move(config_path), tun_mode);
  Result<void> started = co_await std::move(starting);
  // Must follow the await, since the status tells what the attempt left behind. `state` is a
  // by-value parameter, so the coroutine keeps the record alive across the suspension.
  let_go_unless_running(started, *state);
  co_return reply(started, "Sidecar started");
}

base::runtime::Task<Result<std::string>> stop_sidecar(std::shared_ptr<SidecarState> state) {
  base::runtime::Task<Result<void>> stopped = SidecarManager::stop(state);
  co_return reply(co_await std::move(stopped), "Sidecar stopped");
}

base::runtime::Task<Result<std::string>> restart_sidecar(
    base::AppHandle app, std::shared_ptr<SidecarState> state,
    std::optional<std::filesystem::path> config_path) {
  base::runtime::Task<Result<void>> restarting =
      SidecarManager::restart(app, state, std::move(config_path));
  Result<void> restarted = co_await std::move(restarting);
  let_go_unless_running(restarted, *state);
  co_return reply(restarted, "Sidecar restarted");
}

StatusResponse sidecar_status(SidecarState& state) {
  return StatusResponse::from(SidecarManager::status(state));
}

Result<std::string> verify_sidecar_integrity(const base::AppHandle& app) {
  std::optional<std::filesystem::path> engine = core::elevate::get_singbox_path(app);
  if (!engine) {
    return core::sidecar::SidecarError::binary_not_found(core::sidecar::ANY_CANDIDATE_LOCATION);
  }
  const std::string& baked = app.services().shipped_files().singbox_sha256;
  // Counts as a success: with nothing to compare against, the reply says the check was skipped,
  // not passed.
  if (baked.empty()) {
    return fmt::format("Integrity check skipped: this build has no digest for sing-box ({})",
                       path_text(*engine));
  }
  if (Result<void> verified = core::sidecar::verify_file_against_baked_hash(*engine, baked);
      !verified) {
    // Hashed again just for the message; if that fails, the mismatch is still reported, with a
    // placeholder for the actual digest.
    Result<std::string> actual = SidecarManager::compute_file_hash(*engine);
    return core::sidecar::SidecarError::integrity_check_failed(
        baked, actual ? *actual : std::string("(hash unavailable)"));
  }
  return fmt::format("sing-box binary verified: {}", path_text(*engine));
}

bool check_tun_capability(const base::AppHandle& app) {
  return core::elevate::is_running_as_admin(app.services().elevation());
}

Result<void> ensure_tun_capability(const base::AppHandle& app,
                                   const std::function<void(int exit_code)>& request_exit) {
  return core::elevate::ensure_tun_capability(app.services().elevation(), request_exit);
}

}  // namespace commands::sidecar_commands
