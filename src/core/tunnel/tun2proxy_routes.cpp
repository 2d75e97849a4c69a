// The tunnel helper's route changes: undone once its child has ended, and the
// routes it adds recorded in the data folder from before its start until
// then, so that a start after a crash of both removes what they left.

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/base64.h"
#include "base/log.h"
#include "base/utf8.h"
#include "config/storage.h"
#include "core/tunnel/tun2proxy_internal.h"
#include "core/tunnel/tun2proxy_runner.h"
#include "platform/elevation.h"
#include "runtime/services.h"

namespace core::tun2proxy_runner {
namespace {

namespace fs = std::filesystem;

void drop_record(const fs::path& record) {
  if (record.empty()) return;
  std::error_code error;
  if (!fs::remove(record, error) && error) {
    base::log::warn(LOG_TARGET, "[tun2proxy] cannot remove {}: {}", base::utf8::path_text(record),
                    error.message());
  }
}

}  // namespace

fs::path routes_record_of(const base::AppHandle& app) {
  Result<fs::path> dir = app.app_data_dir();
  if (!dir) return {};
  return *dir / base::utf8::to_path(ROUTES_RECORD_FILE);
}

void record_routes(const SpawnRoutes& planned) {
  if (planned.record.empty()) return;
  if (planned.routes.added.empty()) {
    drop_record(planned.record);
    return;
  }
  RoutesRecord record;
  for (const std::string& route : planned.routes.added) {
    record.added.push_back(base::base64::encode(route));
  }
  if (auto written = config::storage::write_json(planned.record, record); !written) {
    base::log::warn(LOG_TARGET, "[tun2proxy] the helper's routes are not recorded: {}",
                    written.error().message);
  }
}

void undo_routes_of_ended_child(Runner& runner) {
  std::optional<SpawnRoutes> spawned;
  {
    std::lock_guard lock(runner.ROUTES_MUTEX);
    spawned = std::exchange(runner.HELPER_ROUTES, std::nullopt);
  }
  if (!spawned) return;
  const RouteUndoer& undo = spawned->undo ? spawned->undo : platform::tun_mode::undo_helper_routes;
  auto undone = undo(spawned->routes);
  if (!undone) {
    base::log::warn(LOG_TARGET, "[tun2proxy] {}", undone.error().message);
    return;
  }
  if (*undone > 0) {
    base::log::warn(LOG_TARGET, "[tun2proxy] undid {} route change(s) of a helper that was killed",
                    *undone);
  }
  // A spawn that recorded its own routes meanwhile keeps its record.
  std::lock_guard lock(runner.ROUTES_MUTEX);
  if (!runner.HELPER_ROUTES) drop_record(spawned->record);
}

void undo_recorded_routes(const base::AppHandle& app) {
  if (!app.shared_services()) return;
  const fs::path file = routes_record_of(app);
  std::error_code error;
  if (file.empty() || !fs::exists(file, error)) return;
  auto record = config::storage::read_json<RoutesRecord>(file);
  if (!record) {
    base::log::warn(LOG_TARGET, "[tun2proxy] {}", record.error().message);
    return;
  }
  platform::tun_mode::HelperRoutes left;
  for (const std::string& entry : record->added) {
    // One damaged entry keeps none of the others from going.
    if (auto route = base::base64::decode(entry, base::base64::Padding::Canonical)) {
      left.added.push_back(std::move(*route));
    }
  }
  if (left.added.empty()) {
    drop_record(file);
    return;
  }
  if (!app.services().elevation().is_elevated()) {
    base::log::info(LOG_TARGET,
                    "[tun2proxy] {} route(s) a tunnel helper of an earlier run added are recorded; "
                    "removing them needs administrator rights, so they wait for a start that has "
                    "them",
                    left.added.size());
    return;
  }
  auto undone = settings_of(app).undo_routes(left);
  if (!undone) {
    base::log::warn(LOG_TARGET, "[tun2proxy] the routes of an earlier run's helper: {}",
                    undone.error().message);
    return;
  }
  if (*undone > 0) {
    base::log::warn(LOG_TARGET,
                    "[tun2proxy] removed {} route(s) that a tunnel helper of an earlier run left",
                    *undone);
  }
  drop_record(file);
}

}  // namespace core::tun2proxy_runner
