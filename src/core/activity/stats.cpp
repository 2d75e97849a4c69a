/*
 * Keeps the traffic totals and session records in memory and mirrors them to stats.json. The file
 * is read once, at construction; from then on memory leads, and each change is made there first
 * and then written whole under the same lock, so that writes follow the order of the changes. A
 * failed write is returned without undoing the change, which the next successful write carries
 * along.
 */
#include "core/activity/stats.h"

#include "base/log.h"
#include "config/storage.h"

namespace core::stats {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::core::stats";

}  // namespace

StatsManager::StatsManager(base::AppHandle app) : resolve_data_dir_(app.data_dir_resolver()) {
  auto dir = config::storage::ensure_data_dir(resolve_data_dir_);
  if (!dir) {
    base::log::error(LOG_TARGET, "Failed to ensure data dir for stats: {}", dir.error().message);
  } else {
    // An unreadable file starts from zero; read_json has logged why.
    auto loaded = config::storage::read_json<StatsData>(*dir / "stats.json");
    if (loaded) data_ = std::move(*loaded);
  }
  base::log::info(LOG_TARGET, "Loaded stats: {} up, {} down, {} sessions", data_.total_upload,
                  data_.total_download, data_.sessions.size());
}

Result<void> StatsManager::record_session(const std::string& started_at,
                                          const std::string& ended_at, std::uint64_t upload,
                                          std::uint64_t download, const std::string& server_name) {
  std::lock_guard lock(mutex_);
  data_.total_upload += upload;  // Unsigned: wraps modulo 2^64.
  data_.total_download += download;
  data_.sessions.push_back(SessionStats{started_at, ended_at, upload, download, server_name});
  return save_to_file(data_);
}

StatsData StatsManager::get_stats() const {
  std::lock_guard lock(mutex_);
  return data_;
}

Result<void> StatsManager::reset_stats() {
  std::lock_guard lock(mutex_);
  data_ = StatsData{};
  return save_to_file(data_);
}

// Takes no lock itself: its callers already hold mutex_, which is not recursive and must not be
// locked twice.
Result<void> StatsManager::save_to_file(const StatsData& data) const {
  auto dir = config::storage::ensure_data_dir(resolve_data_dir_);
  if (!dir) return dir.error();
  return config::storage::write_json(*dir / "stats.json", data);
}

}  // namespace core::stats
