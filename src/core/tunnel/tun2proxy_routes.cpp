// The tunnel helper's route changes: undone once its child has ended, and
// recorded in the data folder (the routes it adds and those it deletes) from
// before its start until then, so that a start after a crash of both undoes
// what they left.

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "config/storage.h"
#include "core/tunnel/tun2proxy_internal.h"
#include "core/tunnel/tun2proxy_runner.h"
#include "platform/elevation.h"
#include "platform/file.h"
#include "runtime/services.h"
#include "runtime/time.h"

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

std::vector<std::string> encoded(const std::vector<std::string>& routes) {
  std::vector<std::string> out;
  out.reserve(routes.size());
  for (const std::string& route : routes) out.push_back(base::base64::encode(route));
  return out;
}

// The routes of `entries`; false when one of them is damaged (the others are
// there all the same).
bool decode_into(const std::vector<std::string>& entries, std::vector<std::string>& routes) {
  bool whole = true;
  for (const std::string& entry : entries) {
    if (auto route = base::base64::decode(entry, base::base64::Padding::Canonical)) {
      routes.push_back(std::move(*route));
    } else {
      whole = false;
    }
  }
  return whole;
}

// What the record at `file` holds; an error says why it cannot be read.
Result<RoutesRecord> read_record(const fs::path& file) {
  Result<std::string> text = platform::read_file(file);
  if (!text) return text.error();
  if (!base::json::is_utf8(*text)) return Error{"it is not UTF-8 text"};
  return base::json::from_text<RoutesRecord>(*text);
}

// Moves a record that cannot be read (whole or in part) aside, where it stays
// for whoever looks into what an earlier tunnel left: it is the one account
// of those routes, so it is never deleted.
void keep_aside(const base::AppHandle& app, const fs::path& file, std::string_view why) {
  const std::string stamp = base::file_stamp_utc(app.services().clock().utc_now());
  std::error_code error;
  fs::path aside = file;
  aside += base::utf8::to_path(".corrupt-" + stamp);
  for (int n = 2; fs::exists(aside, error); ++n) {
    aside = file;
    aside += base::utf8::to_path(fmt::format(".corrupt-{}-{}", stamp, n));
  }
  if (auto moved = platform::replace_file(file, aside); !moved) {
    base::log::warn(LOG_TARGET,
                    "[tun2proxy] the record of an earlier tunnel's routes {} cannot be read ({}): "
                    "routes of that tunnel may remain; it stays where it is ({})",
                    config::storage::quoted(file), why, moved.error().message);
    return;
  }
  base::log::warn(LOG_TARGET,
                  "[tun2proxy] the record of an earlier tunnel's routes cannot be read ({}): "
                  "routes of that tunnel may remain; it is kept as {}",
                  why, config::storage::quoted(aside));
}

}  // namespace

fs::path routes_record_of(const base::AppHandle& app) {
  Result<fs::path> dir = app.app_data_dir();
  if (!dir) return {};
  return *dir / base::utf8::to_path(ROUTES_RECORD_FILE);
}

void record_routes(const SpawnRoutes& planned) {
  if (planned.record.empty()) return;
  if (planned.routes.empty()) {
    drop_record(planned.record);
    return;
  }
  const RoutesRecord record{encoded(planned.routes.added), encoded(planned.routes.removed)};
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
  auto record = read_record(file);
  if (!record) {
    if (fs::exists(file, error)) keep_aside(app, file, record.error().message);
    return;
  }
  platform::tun_mode::HelperRoutes left;
  // One damaged entry keeps none of the others from being undone.
  bool whole = decode_into(record->added, left.added);
  whole = decode_into(record->removed, left.removed) && whole;
  if (left.empty()) {
    if (whole) {
      drop_record(file);
    } else {
      keep_aside(app, file, "a damaged entry");
    }
    return;
  }
  if (!app.services().elevation().is_elevated()) {
    base::log::info(LOG_TARGET,
                    "[tun2proxy] {} route change(s) of a tunnel helper of an earlier run are "
                    "recorded; undoing them needs administrator rights, so they wait for a start "
                    "that has them",
                    left.added.size() + left.removed.size());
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
                    "[tun2proxy] undid {} route change(s) that a tunnel helper of an earlier run "
                    "left",
                    *undone);
  }
  if (whole) {
    drop_record(file);
  } else {
    keep_aside(app, file, "a damaged entry");
  }
}

}  // namespace core::tun2proxy_runner
