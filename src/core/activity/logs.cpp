/*
 * Keeps a capped journal of log entries in memory and mirrors it to logs.json in the data
 * directory. Adding an entry marks the journal unwritten and hands a save to the runtime unless
 * one is already pending; a save repeats until nothing is unwritten. save_mutex is held for a
 * whole save and mutex only while the fields are touched, in that order, so adding and reading
 * don't wait for the disk. A write can itself add an entry on the same thread through the
 * kept-copy listener, which saving_here detects.
 */
#include "core/activity/logs.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"
#include "runtime/services.h"
#include "runtime/time.h"

namespace core::logs {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::core::logs";

// Set on a thread while it writes the log: an entry it adds meanwhile (a
// copy of logs.json kept aside by that very write) is written by the same
// save, which looks again once it is done.
thread_local const void* saving_here = nullptr;

}  // namespace

LogManager::LogManager(base::AppHandle app)
    : journal_(std::make_shared<Journal>(app.data_dir_resolver(), app.shared_services())) {
  auto dir = config::storage::ensure_data_dir(journal_->resolve_data_dir);
  if (!dir) {
    base::log::error(LOG_TARGET, "Failed to ensure data dir for logs: {}", dir.error().message);
  } else {
    // An unreadable file starts the log empty; read_json has logged why.
    auto loaded = config::storage::read_json<std::vector<LogEntry>>(*dir / "logs.json");
    // Done before the listener is registered, while nothing else can reach the journal. A file
    // with more than MAX_LOG_ENTRIES entries stays whole until the next add trims it.
    if (loaded) journal_->entries = std::move(*loaded);
    // The listener holds only a weak pointer, so its registration doesn't keep the journal alive.
    kept_copies_ = config::storage::listen_for_kept_copies(*dir, [journal = std::weak_ptr<Journal>(
                                                                      journal_)](
                                                                     const std::filesystem::path&
                                                                         file,
                                                                     const std::filesystem::path&
                                                                         copy) {
      if (auto held = journal.lock()) {
        held->add(held, LogEntry{base::now_rfc3339(), "warning", kept_copy_message(file, copy)});
      }
    });
  }
  base::log::info(LOG_TARGET, "Loaded {} log entries", journal_->entries.size());
}

// Saves on the calling thread, after waiting for a running save. A task still queued owns a
// reference to the journal and may run after the manager is gone.
LogManager::~LogManager() { flush(); }

void LogManager::add_entry(const std::string& level, const std::string& message) {
  journal_->add(journal_, LogEntry{base::now_rfc3339(), level, message});
}

void LogManager::Journal::add(const std::shared_ptr<Journal>& self, LogEntry entry) {
  bool queue = false;
  {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
    if (entries.size() > MAX_LOG_ENTRIES) {
      // Drops from the front, where the oldest entries are.
      entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(
                                                           entries.size() - MAX_LOG_ENTRIES));
    }
    unwritten = true;
    // Inside its own save this thread must not start another: with the services gone, the direct
    // call below would lock save_mutex a second time on the same thread.
    queue = !queued && saving_here != this;
    queued = queued || queue;
  }
  if (!queue) return;  // the queued or running save takes this one along
  // Once the services are gone there is no runtime to hand the save to, so it runs on the caller's
  // thread.
  const std::shared_ptr<const base::Services> from = services.lock();
  if (!from) {
    save_unwritten();
    return;
  }
  from->runtime().spawn_blocking([self] { self->save_unwritten(); }, std::string(LOG_TARGET),
                                 "[logs]");
}

void LogManager::flush() { journal_->save_unwritten(); }

std::vector<LogEntry> LogManager::get_logs() const {
  std::lock_guard lock(journal_->mutex);
  // Entries are stored oldest first; the reverse iterators return them newest first.
  return std::vector<LogEntry>(journal_->entries.rbegin(), journal_->entries.rend());
}

Result<void> LogManager::clear_logs() {
  std::optional<Result<void>> saved;
  {
    // Waits for a running save, which could otherwise write its older copy over the emptied file.
    std::lock_guard saving(journal_->save_mutex);
    const void* const outer = std::exchange(saving_here, journal_.get());
    {
      std::lock_guard lock(journal_->mutex);
      journal_->entries.clear();
      // The write below covers the cleared state. An entry added by another thread after this sets
      // the flag again and is written by the save_unwritten() call, which needs save_mutex
      // released first.
      journal_->unwritten = false;
    }
    saved = journal_->save_to_file({});
    saving_here = outer;
  }
  // An entry added by that write (a copy of the log kept aside) follows it.
  journal_->save_unwritten();
  // Reports only the write of the empty log; a failure in the save after it is just logged.
  return *saved;
}

std::string LogManager::export_logs() const {
  std::lock_guard lock(journal_->mutex);
  std::string text;
  for (const LogEntry& entry : journal_->entries) {
    // Each entry adds at least its brackets, so the text is empty only before the first one and no
    // newline ends the export.
    if (!text.empty()) text += '\n';
    // Stored as given; written out here, so that one entry is one line.
    text += '[';
    text += base::log::escape_controls(entry.timestamp);
    text += "] [";
    text += base::log::escape_controls(to_upper(entry.level));
    text += "] ";
    text += base::log::escape_controls(entry.message);
  }
  return text;
}

void LogManager::Journal::save_unwritten() {
  std::lock_guard saving(save_mutex);
  const void* const outer = std::exchange(saving_here, this);
  while (true) {
    std::vector<LogEntry> copy;
    {
      std::lock_guard lock(mutex);
      queued = false;
      if (!unwritten) break;
      // Cleared before the write, so an entry added during it sets the flag again and causes
      // another round. The copy lets the write run without holding mutex.
      unwritten = false;
      copy = entries;
    }
    // A failed write is not repeated by itself, but the next save writes the whole log again.
    if (auto saved = save_to_file(copy); !saved) {
      base::log::error(LOG_TARGET, "Failed to save logs: {}", saved.error().message);
    }
  }
  saving_here = outer;
}

Result<void> LogManager::Journal::save_to_file(const std::vector<LogEntry>& entries) const {
  auto dir = config::storage::ensure_data_dir(resolve_data_dir);
  if (!dir) return dir.error();
  return config::storage::write_json(*dir / "logs.json", entries);
}

std::string kept_copy_message(const std::filesystem::path& file,
                              const std::filesystem::path& copy) {
  return base::utf8::path_text(file.filename()) +
         " was changed from outside while Tessal saved it; that version was kept as " +
         base::utf8::path_text(copy.filename());
}

// Uppercases ASCII and the two-byte UTF-8 letters that start with 0xC3; other bytes pass through
// unchanged. For example, é (C3 A9) becomes É (C3 89). ß turns into two bytes as well, so the
// result is as long as the input.
std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 32));
    } else if (c == 0xC3 && i + 1 < text.size()) {
      // Latin-1 letters U+00E0..U+00FE (not U+00F7) map 32 down; U+00DF is "SS".
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next == 0x9F) {
        out += "SS";
      } else if (next >= 0xA0 && next <= 0xBE && next != 0xB7) {
        out.push_back(static_cast<char>(0xC3));
        out.push_back(static_cast<char>(next - 0x20));
      } else {
        out.push_back(static_cast<char>(c));
        out.push_back(static_cast<char>(next));
      }
      // Skips the second byte of the pair, which has been handled here. A 0xC3 at the very end has
      // no second byte and is copied by the last branch.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace core::logs
