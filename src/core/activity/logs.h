#pragma once

// The activity log the user reads: connection events, oldest first, at most
// MAX_LOG_ENTRIES right after each addition, kept in memory and written whole
// to logs.json. An addition is written by a job on the runtime's blocking pool
// (the connection flows add entries on their way to Connected and should not
// wait for the disk), together with every addition made before the job got to
// it; flush() and the manager's end write what is still unwritten. Clearing is
// written at once. One LogManager per application, which manages it; it holds
// the data directory's resolver and the services, never the handle (that would
// keep the application's states, itself included, alive for good). Any thread
// may call it. While it lives, every version of a store file of its data
// directory that the stores keep aside from an outside edit is noted as an
// entry ("warning") naming the copy.

#include <cstddef>
#include <filesystem>
#include <memory>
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

  // Writes what is still unwritten.
  ~LogManager();
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  // Appends an entry stamped now, drops the oldest beyond the cap and has the
  // log saved soon (at once on a handle without services); a failed save is
  // only logged ("Failed to save logs: {}").
  void add_entry(const std::string& level, const std::string& message);

  // Saves the additions not written yet, or waits for the save under way;
  // returns at once when everything is written.
  void flush();

  // A copy of all entries, newest first.
  std::vector<LogEntry> get_logs() const;

  // Empties the log and writes the empty list; returns the save's result.
  Result<void> clear_logs();

  // All entries, oldest first, as "[timestamp] [LEVEL] message" lines joined by
  // "\n", each field's control characters and line separators written out
  // (base::log::escape_controls), so that each entry is one line.
  std::string export_logs() const;

 private:
  // What the manager and its pending save share: the save may run after the
  // manager has gone.
  struct Journal {
    Journal(base::AppHandle::DataDirResolver resolver, std::weak_ptr<const base::Services> from)
        : resolve_data_dir(std::move(resolver)), services(std::move(from)) {}

    const base::AppHandle::DataDirResolver resolve_data_dir;
    // Weak: a queued save, which holds the journal, must not keep the runtime
    // that queues it alive.
    const std::weak_ptr<const base::Services> services;
    // Held by each save across its copy and its write, so that the file
    // always ends with the newest copy; taken before `mutex`.
    std::mutex save_mutex;
    mutable std::mutex mutex;
    std::vector<LogEntry> entries;
    // Additions since the last copy for a save.
    bool unwritten = false;
    // A save job is queued and has not taken its copy yet.
    bool queued = false;

    // Appends an entry and has it saved (see add_entry).
    void add(const std::shared_ptr<Journal>& self, LogEntry entry);
    // Writes the entries while additions are unwritten (failures logged),
    // those made during the write included.
    void save_unwritten();
    Result<void> save_to_file(const std::vector<LogEntry>& entries) const;
  };

  std::shared_ptr<Journal> journal_;
  // Notes the copies kept aside of the data directory's store files.
  std::shared_ptr<const void> kept_copies_;
};

// The entry's message for a version of `file` kept aside as `copy`.
std::string kept_copy_message(const std::filesystem::path& file, const std::filesystem::path& copy);

// Upper case for a level word (ASCII and Latin-1 letters, "ß" as "SS").
std::string to_upper(std::string_view text);

}  // namespace core::logs

template <>
struct config::storage::StoreTraits<std::vector<core::logs::LogEntry>> {
  static constexpr std::string_view type_name = "std::vector<tessal_lib::core::logs::LogEntry>";
  static constexpr bool log_content = true;
};
