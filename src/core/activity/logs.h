#pragma once

// The activity log the user reads: connection events, oldest first, at most
// MAX_LOG_ENTRIES right after each addition, kept in memory and written whole
// to logs.json after every change. One LogManager per process; every method
// holds the manager's mutex for its whole body, so any thread may call it.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/json_record.h"
#include "base/result.h"
#include "config/storage.h"

namespace core::logs {

inline constexpr std::size_t MAX_LOG_ENTRIES = 10'000;

struct LogEntry {
  std::string timestamp;  // RFC 3339, UTC
  std::string level;      // chosen by the caller, never validated
  std::string message;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;

  static constexpr std::string_view JSON_NAME = "LogEntry";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("timestamp", &LogEntry::timestamp),
                           field("level", &LogEntry::level), field("message", &LogEntry::message));
  }
};

class LogManager {
 public:
  // Loads logs.json; a missing, unparsable or unreadable file starts an empty
  // log. Never fails and writes nothing.
  explicit LogManager(base::AppHandle app);

  // Appends an entry stamped now, drops the oldest beyond the cap and saves; a
  // failed save is only logged ("Failed to save logs: {}").
  void add_entry(const std::string& level, const std::string& message);

  // A copy of all entries, newest first.
  std::vector<LogEntry> get_logs() const;

  // Empties the log and writes the empty list; returns the save's result.
  Result<void> clear_logs();

  // All entries, oldest first, as "[timestamp] [LEVEL] message" lines joined by "\n".
  std::string export_logs() const;

 private:
  Result<void> save_to_file(const std::vector<LogEntry>& entries) const;

  base::AppHandle app_;
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

// Upper case for a level word (ASCII and Latin-1 letters, "ß" as "SS").
std::string to_upper(std::string_view text);

}  // namespace core::logs

template <>
struct config::storage::StoreTraits<std::vector<core::logs::LogEntry>> {
  static constexpr std::string_view type_name = "std::vector<tessal_lib::core::logs::LogEntry>";
  static constexpr bool log_content = true;
};
