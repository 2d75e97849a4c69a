#pragma once

// Cumulative traffic statistics: totals over every finished connection and one
// record per connection, kept in memory and written whole to stats.json after
// every change. One StatsManager per process; every method holds the manager's
// mutex for its whole body, so any thread may call it.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/json_record.h"
#include "base/result.h"

namespace core::stats {

struct SessionStats {
  std::string started_at;
  std::string ended_at;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::string server_name;

  friend bool operator==(const SessionStats&, const SessionStats&) = default;

  static constexpr std::string_view JSON_NAME = "SessionStats";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(
        field("started_at", &SessionStats::started_at), field("ended_at", &SessionStats::ended_at),
        field("upload", &SessionStats::upload), field("download", &SessionStats::download),
        field("server_name", &SessionStats::server_name));
  }
};

struct StatsData {
  std::uint64_t total_upload = 0;
  std::uint64_t total_download = 0;
  std::vector<SessionStats> sessions;  // oldest first, no cap

  friend bool operator==(const StatsData&, const StatsData&) = default;

  static constexpr std::string_view JSON_NAME = "StatsData";
  static constexpr std::string_view STORE_TYPE_NAME = "tessal_lib::core::stats::StatsData";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("total_upload", &StatsData::total_upload),
                           field("total_download", &StatsData::total_download),
                           field("sessions", &StatsData::sessions));
  }
};

class StatsManager {
 public:
  // Loads stats.json; a missing, unparsable or unreadable file starts from
  // zero. Never fails and writes nothing.
  explicit StatsManager(base::AppHandle app);

  // Adds the session to the totals (wrapping modulo 2^64) and the list, then
  // saves; a failed save keeps the change in memory and is returned.
  Result<void> record_session(const std::string& started_at, const std::string& ended_at,
                              std::uint64_t upload, std::uint64_t download,
                              const std::string& server_name);

  StatsData get_stats() const;

  // Back to zero totals and no sessions, saved.
  Result<void> reset_stats();

 private:
  Result<void> save_to_file(const StatsData& data) const;

  // Not the handle: the manager is one of the application's states.
  const base::AppHandle::DataDirResolver resolve_data_dir_;
  mutable std::mutex mutex_;
  StatsData data_;
};

}  // namespace core::stats
