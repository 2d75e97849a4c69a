#include "config/storage.h"

#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "runtime/time.h"

namespace config::storage {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view LOG_TARGET = "tessal_lib::config::storage";
constexpr std::size_t RAW_HEAD_CHARS = 200;

std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Files that read as unparsable or could not be read as text, with the size
// and modification time they had then. The first write over such a file, while
// it is still unchanged, moves it aside instead of destroying it; the record
// goes only once the file is kept, read whole or gone.
//
// A file that this process last read whole or wrote, and that then reads as
// unparsable (an editor that truncates it and writes it again in place, caught
// halfway), changed from outside: what it holds is not known, so no write
// replaces it while it reads so (`outside`). A file that changed since it read
// as unparsable is not replaced by the write that followed that read either.
struct KeptFile {
  std::uintmax_t size;
  fs::file_time_type modified;
  bool outside;
};
std::mutex kept_mutex;
std::map<fs::path, KeptFile> kept_files;
// Files that this process last saw whole: read as a store, or written.
std::set<fs::path> whole_files;

// Files already reported missing. Stores read their file on every command, so
// a file that was never written would repeat the same line on each read; it is
// reported again once it has existed in between.
std::mutex missing_mutex;
std::set<fs::path> missing_files;

void report_missing(const fs::path& path) {
  {
    std::lock_guard lock(missing_mutex);
    if (!missing_files.insert(path).second) return;
  }
  base::log::debug(LOG_TARGET, "[storage] read_json: file not found, using default: {}",
                   quoted(path));
}

void forget_missing(const fs::path& path) {
  std::lock_guard lock(missing_mutex);
  missing_files.erase(path);
}

void forget_whole(const fs::path& path) {
  std::lock_guard lock(kept_mutex);
  whole_files.erase(path);
  kept_files.erase(path);
}

void remember_whole(const fs::path& path) {
  std::lock_guard lock(kept_mutex);
  kept_files.erase(path);
  whole_files.insert(path);
}

void remember_bad_file(const fs::path& path) {
  std::error_code size_error, time_error;
  const auto size = fs::file_size(path, size_error);
  const auto modified = fs::last_write_time(path, time_error);
  std::lock_guard lock(kept_mutex);
  const bool outside = whole_files.contains(path);
  if (size_error || time_error) {
    // Gone meanwhile, or out of reach: a file that was whole is still not
    // written over while it is there.
    if (outside) kept_files[path] = KeptFile{0, fs::file_time_type::min(), true};
    return;
  }
  kept_files[path] = KeptFile{size, modified, outside};
}

// The first `count` code points of UTF-8 text.
std::string_view head_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < text.size() && chars < count; ++chars) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return text.substr(0, pos);
}

Error refused_write(const fs::path& path, std::string_view why) {
  base::log::error(LOG_TARGET, "[storage] write_json: {} {}; it was left as it is", quoted(path),
                   why);
  return Error{"Not saved: " + quoted(path) + " " + std::string(why) +
               "; it was left as it is. Try again once it is complete."};
}

Result<void> move_aside_if_bad(const fs::path& path) {
  std::lock_guard lock(kept_mutex);
  auto entry = kept_files.find(path);
  if (entry == kept_files.end()) return {};
  KeptFile& recorded = entry->second;
  std::error_code error;
  const bool exists = fs::exists(path, error);
  if (!error && !exists) {
    // Gone: nothing of what was read is left to keep.
    kept_files.erase(entry);
    return {};
  }
  if (recorded.outside) {
    // It was whole, and was being rewritten from outside when it was read:
    // the value to write was made from a file that did not read as a store.
    return refused_write(path, "was changed from outside and did not read as a whole store");
  }
  const auto size = error ? 0 : fs::file_size(path, error);
  const auto modified = error ? fs::file_time_type() : fs::last_write_time(path, error);
  if (error || size != recorded.size || modified != recorded.modified) {
    // Changed since it read as unparsable: the value to write knows nothing
    // of what it holds now. A later write over it, still as it is now, keeps
    // it aside instead.
    if (!error) recorded = KeptFile{size, modified, false};
    return refused_write(path, "changed since it was read as unparsable");
  }

  const std::string stamp = base::file_stamp_utc(platform::utc_now());
  fs::path aside = path;
  aside += base::utf8::to_path(".corrupt-" + stamp);
  for (int n = 2; fs::exists(aside, error); ++n) {
    aside = path;
    aside += base::utf8::to_path(fmt::format(".corrupt-{}-{}", stamp, n));
  }
  if (auto moved = platform::replace_file(path, aside); !moved) {
    base::log::error(LOG_TARGET, "[storage] write_json: could not move unparsable {} aside: {}",
                     quoted(path), moved.error().message);
    return Error{"Failed to keep the unparsable file " + quoted(path) +
                 " before replacing it: " + moved.error().message};
  }
  kept_files.erase(entry);
  base::log::warn(LOG_TARGET, "[storage] write_json: moved unparsable {} aside to {}", quoted(path),
                  quoted(aside));
  return {};
}

// Removes the temporaries of `target` ("<prefix><pid>") that processes which
// have ended left behind, as a crash does: they are whole copies of the store,
// passwords included. Failures only mean they stay until the next write.
void remove_stale_temporaries(const fs::path& dir, std::string_view prefix) {
  const std::uint32_t own = platform::process_id();
  std::error_code error;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = path_text(it->path().filename());
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    std::uint32_t pid = 0;
    const auto [last, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (failure != std::errc() || last != digits.data() + digits.size()) continue;
    if (pid == own || platform::process_exists(pid)) continue;
    std::error_code removed;
    if (fs::remove(it->path(), removed) && !removed) {
      base::log::info(LOG_TARGET,
                      "[storage] write_json: removed {}, left by process {}, which has ended",
                      quoted(it->path()), pid);
    }
  }
}

}  // namespace

std::string quoted(const fs::path& path) { return base::log::quoted(path_text(path)); }

Result<fs::path> ensure_data_dir(const base::AppHandle& app) {
  return ensure_data_dir(app.data_dir_resolver());
}

Result<fs::path> ensure_data_dir(const base::AppHandle::DataDirResolver& resolve) {
  auto dir = resolve();
  if (!dir) return Error{"Failed to get app data dir: " + dir.error().message};
  std::error_code error;
  fs::create_directories(*dir, error);
  if (error && !fs::is_directory(*dir)) {
    return Error{"Failed to create app data dir: " + error.message()};
  }
  return dir;
}

namespace detail {

Result<std::optional<std::string>> read_bytes(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || status.type() == fs::file_type::not_found) {
    report_missing(path);
    forget_whole(path);
    return std::optional<std::string>();
  }
  forget_missing(path);
  std::string failure;
  if (fs::is_directory(status)) {
    failure = std::make_error_code(std::errc::is_a_directory).message();
  } else if (auto content = platform::read_file(path); !content) {
    failure = content.error().message;
  } else {
    return std::optional<std::string>(std::move(*content));
  }
  base::log::error(LOG_TARGET, "[storage] read_json: read failed for {}: {}", quoted(path),
                   failure);
  remember_bad_file(path);
  return Error{"Failed to read file: " + failure};
}

bool is_text(const fs::path& path, std::string_view bytes) {
  if (base::json::is_utf8(bytes)) return true;
  // Unreadable as text is damaged like unparsable: the store goes on with
  // its default, and the bytes are kept aside at its next write.
  base::log::error(LOG_TARGET,
                   "[storage] read_json: read failed for {}: stream did not contain valid "
                   "UTF-8 ({} bytes), falling back to default",
                   quoted(path), bytes.size());
  remember_bad_file(path);
  return false;
}

Result<std::optional<std::string>> read_text(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes || !bytes->has_value() || is_text(path, **bytes)) return bytes;
  return std::optional<std::string>();
}

void read_ok(const fs::path& path, std::size_t bytes, std::string_view type_name) {
  base::log::debug(LOG_TARGET, "[storage] read_json: ok {} ({} bytes, type={})", quoted(path),
                   bytes, type_name);
  remember_whole(path);
}

void handle_corrupted(const fs::path& path, std::string_view text, std::string_view type_name,
                      std::string_view error, bool log_content) {
  if (log_content) {
    // The head's lines follow the record indented, as lines of the record.
    base::log::write_block(
        base::log::Level::Error, LOG_TARGET,
        fmt::format("[storage] read_json: CORRUPTED JSON in {} ({} bytes), falling back to default "
                    "(type={}): {}\n  --- raw head (200 chars) ---\n{}\n  --- end raw head ---",
                    quoted(path), text.size(), type_name, error, head_chars(text, RAW_HEAD_CHARS)));
  } else {
    // The head of these files can hold passwords and access tokens, and the
    // reader's error was made without quoting values.
    base::log::error(
        LOG_TARGET,
        "[storage] read_json: CORRUPTED JSON in {} ({} bytes), falling back to default "
        "(type={}): {}",
        quoted(path), text.size(), type_name, error);
  }
  remember_bad_file(path);
}

std::size_t size_hint(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error || size > (std::uintmax_t{1} << 30)) return 0;
  return static_cast<std::size_t>(size + size / 16 + 4096);
}

std::vector<RecordSpan> record_spans(std::string_view text, std::size_t limit) {
  // The line break and indentation before each item of the document's list.
  constexpr std::string_view LEAD = base::json::ListPieces<1>::ITEM.view().substr(1);
  std::vector<RecordSpan> spans;
  std::size_t open = 0;
  for (std::size_t at = text.find(LEAD); at != std::string_view::npos && spans.size() < limit;
       at = text.find(LEAD, at + 1)) {
    const std::size_t mark = at + LEAD.size();
    if (mark >= text.size()) break;
    if (text[mark] == '{') {
      open = mark;
      if (mark + 1 < text.size() && text[mark + 1] == '}') spans.push_back({mark, mark + 2});
    } else if (text[mark] == '}') {
      spans.push_back({open, mark + 1});
    }
  }
  return spans;
}

Result<void> write_text(const fs::path& path, const Result<std::string>& text,
                        std::string_view type_name) {
  std::error_code error;
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, error);
    if (error && !fs::is_directory(parent)) {
      return Error{"Failed to create parent dir: " + error.message()};
    }
  }
  if (!text) return Error{"Failed to serialize: " + text.error().message};
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return Error{"write_json: target has no file name: " + quoted(path)};
  }
  const std::string tmp_prefix = fmt::format(".{}.tmp.", base::utf8::to_lossy(path_text(name)));
  const std::string tmp_name = tmp_prefix + std::to_string(platform::process_id());
  const fs::path tmp = parent / fs::path(std::u8string(tmp_name.begin(), tmp_name.end()));

  remove_stale_temporaries(parent, tmp_prefix);
  if (auto written = platform::write_file_durably(tmp, *text); !written) {
    // What reached it is part of the store, credentials included (a full disk
    // stops it halfway): it goes at once, not at the next write. Only a file
    // is this write's; anything else in its place was there before.
    if (fs::symlink_status(tmp, error).type() == fs::file_type::regular) fs::remove(tmp, error);
    return Error{"Failed to write tmp file " + quoted(tmp) + ": " + written.error().message};
  }
  if (auto kept = move_aside_if_bad(path); !kept) {
    fs::remove(tmp, error);
    return kept.error();
  }
  if (auto renamed = platform::replace_file(tmp, path); !renamed) {
    fs::remove(tmp, error);  // A failure to delete it is ignored.
    base::log::error(LOG_TARGET, "[storage] write_json: rename {} -> {} failed: {}", quoted(tmp),
                     quoted(path), renamed.error().message);
    return Error{"Failed to atomically rename into place: " + renamed.error().message};
  }
  remember_whole(path);
  base::log::debug(LOG_TARGET, "[storage] write_json: ok {} ({} bytes, type={})", quoted(path),
                   text->size(), type_name);
  return {};
}

}  // namespace detail

Result<void> write_document(const fs::path& path, std::string text, std::string_view label) {
  return detail::write_text(path, Result<std::string>(std::move(text)), label);
}

}  // namespace config::storage
