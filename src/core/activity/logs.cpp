#include "core/activity/logs.h"

#include <algorithm>

#include "base/log.h"
#include "runtime/time.h"

namespace core::logs {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::core::logs";

}  // namespace

LogManager::LogManager(base::AppHandle app) : app_(std::move(app)) {
  auto dir = config::storage::ensure_data_dir(app_);
  if (!dir) {
    base::log::error(LOG_TARGET, "Failed to ensure data dir for logs: {}", dir.error().message);
  } else {
    // An unreadable file starts the log empty; read_json has logged why.
    auto loaded = config::storage::read_json<std::vector<LogEntry>>(*dir / "logs.json");
    if (loaded) entries_ = std::move(*loaded);
  }
  base::log::info(LOG_TARGET, "Loaded {} log entries", entries_.size());
}

void LogManager::add_entry(const std::string& level, const std::string& message) {
  LogEntry entry{base::now_rfc3339(), level, message};
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  if (entries_.size() > MAX_LOG_ENTRIES) {
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(
                                                            entries_.size() - MAX_LOG_ENTRIES));
  }
  if (auto saved = save_to_file(entries_); !saved) {
    base::log::error(LOG_TARGET, "Failed to save logs: {}", saved.error().message);
  }
}

std::vector<LogEntry> LogManager::get_logs() const {
  std::lock_guard lock(mutex_);
  return std::vector<LogEntry>(entries_.rbegin(), entries_.rend());
}

Result<void> LogManager::clear_logs() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  return save_to_file(entries_);
}

std::string LogManager::export_logs() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const LogEntry& entry : entries_) {
    if (!text.empty()) text += '\n';
    text += "[" + entry.timestamp + "] [" + to_upper(entry.level) + "] " + entry.message;
  }
  return text;
}

Result<void> LogManager::save_to_file(const std::vector<LogEntry>& entries) const {
  auto dir = config::storage::ensure_data_dir(app_);
  if (!dir) return dir.error();
  return config::storage::write_json(*dir / "logs.json", entries);
}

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
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace core::logs
