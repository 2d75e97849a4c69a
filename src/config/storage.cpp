#include "config/storage.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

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

// What this process last saw of each store file: read whole or written by
// it (Whole), read as unparsable or not as text (Damaged), with what the
// read or write found there; a version it put back without reading it
// (Unknown); or no file where it had seen one (Missing). A write that was
// given a value and no read (write_json) replaces the file last seen whole
// only: anything else in its place is kept aside first. A damaged file is
// never replaced unkept: the first write over it, while it is still as it was
// read, moves it aside instead.
//
// A file that this process has seen whole (`had_whole`), and that then reads
// as unparsable (an editor that truncates it and writes it again in place,
// caught halfway), changed from outside: what it holds is not known, so no
// write replaces it while it reads so (outside()). One that is missing then
// (an editor that deletes it and writes it anew, caught between the two) is
// the same fact: no change is made from its default while it has been
// missing for less than the settling period.
struct Record {
  enum class Last { Whole, Damaged, Unknown, Missing };
  Last last = Last::Whole;
  detail::Seen seen;  // Whole, Damaged (none: out of reach)
  bool had_whole = false;
  std::chrono::steady_clock::time_point missing_since{};

  bool outside() const { return last == Last::Damaged && had_whole; }
};
std::mutex records_mutex;
std::map<fs::path, Record> records;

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

void forget_record(const fs::path& path) {
  std::lock_guard lock(records_mutex);
  records.erase(path);
}

void remember_whole(const fs::path& path, const detail::Seen& seen) {
  std::lock_guard lock(records_mutex);
  records[path] = Record{Record::Last::Whole, seen, true};
}

// `seen`: nothing when the file could not even be looked at.
void remember_damaged(const fs::path& path, const std::optional<detail::Seen>& seen) {
  std::lock_guard lock(records_mutex);
  auto found = records.find(path);
  const bool had_whole = found != records.end() && found->second.had_whole;
  if (!seen && !had_whole) {
    if (found != records.end()) records.erase(found);
    return;
  }
  // Gone meanwhile, or out of reach: a file that was whole is still not
  // written over while it is there.
  records[path] = Record{Record::Last::Damaged, seen.value_or(detail::Seen{}), had_whole};
}

// A version put back in place that this process did not read: a write of a
// value made earlier keeps it aside; it missing or damaged is an outside edit.
void remember_unknown(const fs::path& path) {
  std::lock_guard lock(records_mutex);
  records[path] = Record{Record::Last::Unknown, detail::Seen{}, true};
}

std::optional<Record> record_of(const fs::path& path) {
  std::lock_guard lock(records_mutex);
  auto found = records.find(path);
  if (found == records.end()) return std::nullopt;
  return found->second;
}

// The identity of the file at `path`; nothing when there is none (or it
// cannot be looked at).
std::optional<platform::FileIdentity> identity_now(const fs::path& path) {
  auto identity = platform::file_identity(path);
  if (!identity) return std::nullopt;
  return *identity;
}

// What a look at a path found: no file, a file with its identity, or one that
// could not be looked at (Windows: a file being deleted, still there until
// its last handle closes).
struct Look {
  enum class Found { None, File, Unknown };
  Found found = Found::None;
  platform::FileIdentity identity{};
};

Look look_at(const fs::path& path) {
  auto identity = platform::file_identity(path);
  if (identity) return Look{Look::Found::File, *identity};
  return Look{identity.error().kind == ErrorKind::Absent ? Look::Found::None
                                                         : Look::Found::Unknown};
}

// Whether `now` is the file `seen` was taken of, as far as the stamps tell.
// A replace renames, which changes the change time: `with_change_time` only
// for a file looked at where it was read.
bool same_stamp(const platform::FileIdentity& now, const platform::FileIdentity& seen,
                bool with_change_time) {
  return now.volume == seen.volume && now.file == seen.file && now.size == seen.size &&
         now.modified == seen.modified && (!with_change_time || now.changed == seen.changed);
}

// How long after its last change an unparsable file may still be in the
// middle of a rewrite in place (truncated, not written to its end yet).
std::atomic<std::chrono::nanoseconds::rep> settling{
    std::chrono::nanoseconds(detail::SETTLING).count()};

bool recently_changed(const platform::FileIdentity& identity) {
  const std::chrono::nanoseconds period(settling.load());
  const auto age = platform::utc_now() - identity.modified;
  return age < period && age > -period;
}

// Whether a file recorded missing since `since` may still be on its way back.
bool recently_missing(std::chrono::steady_clock::time_point since) {
  return std::chrono::steady_clock::now() - since < std::chrono::nanoseconds(settling.load());
}

// Notes that `path` names no file, and whether that is a file seen whole going
// missing a moment ago (Vanished) rather than one not there (Missing): a file
// never seen whole, or missing for longer than the settling period, is not
// there, and its record goes.
detail::Basis::State note_missing(const fs::path& path) {
  bool first = false;
  bool vanished = false;
  {
    std::lock_guard lock(records_mutex);
    auto found = records.find(path);
    if (found != records.end() && found->second.had_whole) {
      Record& record = found->second;
      if (record.last != Record::Last::Missing) {
        record =
            Record{Record::Last::Missing, detail::Seen{}, true, std::chrono::steady_clock::now()};
        first = true;
      }
      vanished = recently_missing(record.missing_since);
      if (vanished && !first) return detail::Basis::State::Vanished;
    }
    if (!vanished && found != records.end()) records.erase(found);
  }
  report_missing(path);
  if (vanished) {
    base::log::warn(LOG_TARGET,
                    "[storage] read_json: {} is missing after it was seen whole; it is taken for "
                    "a file being saved anew, and changes wait for it",
                    quoted(path));
    return detail::Basis::State::Vanished;
  }
  return detail::Basis::State::Missing;
}

// Whether `path` names a file this process has seen whole and has not found
// missing since: a read that finds it missing looks again for a moment.
bool missed_first_time(const fs::path& path) {
  std::lock_guard lock(records_mutex);
  auto found = records.find(path);
  return found != records.end() && found->second.had_whole &&
         found->second.last != Record::Last::Missing;
}

std::mutex hook_mutex;
std::shared_ptr<const WriteHook> write_hook;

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

constexpr std::string_view OUTSIDE_REFUSAL =
    "was changed from outside and did not read as a whole store";

Error refused_missing(const fs::path& path) {
  base::log::error(LOG_TARGET,
                   "[storage] write_json: {} is missing after it was seen whole; nothing was "
                   "written",
                   quoted(path));
  return Error{"Not saved: " + quoted(path) +
               " is missing after it was seen whole (an editor may be saving it); nothing was "
               "written. Try again in a moment."};
}

constexpr std::string_view OUTSIDE = "outside";
constexpr std::string_view CORRUPT = "corrupt";

// A copy kept aside beside a store file: "<name>.<kind>-<UTC stamp>", and
// "-<n>" from the second one of a second on.
struct Copy {
  std::string stamp;  // "20250301T081502Z": these sort as the times do
  unsigned long n = 1;
  fs::path path;

  bool operator<(const Copy& other) const {
    return std::tie(stamp, n) < std::tie(other.stamp, other.n);
  }
};

// The copies of `kind` of the file at `path`, oldest first.
std::vector<Copy> copies_of(const fs::path& path, std::string_view kind) {
  constexpr std::size_t STAMP = 16;
  const std::string prefix = path_text(path.filename()) + "." + std::string(kind) + "-";
  std::vector<Copy> copies;
  std::error_code error;
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = path_text(it->path().filename());
    if (name.size() < prefix.size() + STAMP || name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    Copy copy{name.substr(prefix.size(), STAMP), 1, it->path()};
    const bool stamp_ok = std::all_of(copy.stamp.begin(), copy.stamp.end(), [](char c) {
      return (c >= '0' && c <= '9') || c == 'T' || c == 'Z';
    });
    if (!stamp_ok) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size() + STAMP);
    if (!rest.empty()) {
      const auto [last, failure] =
          std::from_chars(rest.data() + 1, rest.data() + rest.size(), copy.n);
      if (rest[0] != '-' || failure != std::errc() || last != rest.data() + rest.size()) continue;
    }
    copies.push_back(std::move(copy));
  }
  std::sort(copies.begin(), copies.end());
  return copies;
}

// A free name beside `path` for a copy kept aside, "<name>.<kind>-<UTC
// stamp>", that sorts after every copy of this second already there (a name
// freed by the removal of an old copy is not taken again).
fs::path aside_name(const fs::path& path, std::string_view kind) {
  const std::string stamp = base::file_stamp_utc(platform::utc_now());
  unsigned long n = 1;
  for (const Copy& copy : copies_of(path, kind)) {
    if (copy.stamp == stamp) n = std::max(n, copy.n + 1);
  }
  std::error_code error;
  for (;; ++n) {
    fs::path aside = path;
    aside += base::utf8::to_path(n == 1 ? fmt::format(".{}-{}", kind, stamp)
                                        : fmt::format(".{}-{}-{}", kind, stamp, n));
    if (!fs::exists(aside, error)) return aside;
  }
}

// Removes the oldest copies of `path` kept aside as outside versions beyond
// the newest OUTSIDE_COPIES_KEPT. Best effort: one that cannot be removed
// stays until the next copy.
void prune_outside_copies(const fs::path& path) {
  const std::vector<Copy> copies = copies_of(path, OUTSIDE);
  for (std::size_t i = 0; i + OUTSIDE_COPIES_KEPT < copies.size(); ++i) {
    std::error_code error;
    if (!fs::remove(copies[i].path, error) && error) {
      base::log::warn(LOG_TARGET, "[storage] write_json: could not remove the old copy {}: {}",
                      quoted(copies[i].path), error.message());
    }
  }
}

// The listeners told of copies kept aside, by folder; newest last.
std::mutex listeners_mutex;
std::vector<std::pair<fs::path, std::weak_ptr<const KeptCopyListener>>> listeners;

void tell_kept(const fs::path& path, const fs::path& copy) {
  std::shared_ptr<const KeptCopyListener> listener;
  {
    std::lock_guard lock(listeners_mutex);
    for (auto it = listeners.rbegin(); it != listeners.rend() && !listener; ++it) {
      if (it->first == path.parent_path()) listener = it->second.lock();
    }
  }
  if (listener) (*listener)(path, copy);
}

// Moves `old`, which a replace took out of the place of `path`, aside as a
// copy of `kind`. An outside version is told to the folder's listener, and
// the oldest such copies beyond the bound go.
Result<fs::path> move_aside(const fs::path& path, const fs::path& old, std::string_view kind) {
  const fs::path aside = aside_name(path, kind);
  if (auto moved = platform::replace_file(old, aside); !moved) return moved.error();
  if (kind == OUTSIDE) {
    prune_outside_copies(path);
    tell_kept(path, aside);
  }
  return aside;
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

// The names a write of a target uses beside it: its temporary, and the
// name the replaced file is kept at where it cannot stay at the temporary's
// (Windows, or a file system that cannot exchange two names).
struct Names {
  fs::path parent;
  std::string tmp_prefix;
  std::string spare_prefix;
  fs::path tmp;
  fs::path spare;
};

Names names_of(const fs::path& path) {
  const std::string name = base::utf8::to_lossy(path_text(path.filename()));
  const std::string pid = std::to_string(platform::process_id());
  Names names;
  names.parent = path.parent_path();
  names.tmp_prefix = fmt::format(".{}.tmp.", name);
  names.spare_prefix = fmt::format(".{}.old.", name);
  names.tmp = names.parent / base::utf8::to_path(names.tmp_prefix + pid);
  names.spare = names.parent / base::utf8::to_path(names.spare_prefix + pid);
  return names;
}

// The names of a write of `text` to `path`, once its directory exists and the
// text was serialised; write_json's errors otherwise.
Result<Names> prepare(const fs::path& path, const Result<std::string>& text) {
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
  return names_of(path);
}

// The temporary written and flushed to disk. A failed write removes it at
// once: what reached it is part of the store, credentials included (a full
// disk stops it halfway). Only a file is this write's; anything else in its
// place was there before.
Result<void> write_temporary(const Names& names, std::string_view text) {
  remove_stale_temporaries(names.parent, names.tmp_prefix);
  remove_stale_temporaries(names.parent, names.spare_prefix);
  if (auto written = platform::write_file_durably(names.tmp, text); !written) {
    std::error_code error;
    if (fs::symlink_status(names.tmp, error).type() == fs::file_type::regular) {
      fs::remove(names.tmp, error);
    }
    return Error{"Failed to write tmp file " + quoted(names.tmp) + ": " + written.error().message};
  }
  return {};
}

// What a write expects to replace: what a read or write of this process saw
// there (nothing known: whatever is there is another version), and whether
// it was damaged then (kept aside once replaced). `bytes`: the read's own,
// where they are at hand; otherwise the digest, where known, stands for them.
struct Expected {
  bool known = false;
  bool damaged = false;
  detail::Seen seen;
  std::optional<std::string_view> bytes;
};

// Whether the file at `old`, which a replace removed, is the one expected.
bool is_expected(const fs::path& old, const Expected& expected) {
  if (!expected.known || !expected.seen.exists) return false;
  auto content = platform::read_file_with_identity(old);
  if (!content || !same_stamp(content->identity, expected.seen.identity, false)) return false;
  if (expected.bytes) return content->bytes == *expected.bytes;
  if (expected.seen.digest) return detail::digest_of(content->bytes) == *expected.seen.digest;
  return true;
}

// Puts the file kept at `kept` back at `path`; what that takes out of its
// place is kept aside unless it is `ours`.
Result<void> put_in_place(const fs::path& path, const fs::path& kept, const Expected& ours) {
  const Names names = names_of(path);
  // Never the kept file's own name as the spare one.
  const fs::path& spare = kept == names.spare ? names.tmp : names.spare;
  auto back = platform::replace_file_keeping(kept, path, spare);
  if (!back) return back.error();
  if (!*back) return {};
  std::error_code error;
  if (is_expected(**back, ours)) {
    fs::remove(**back, error);
    return {};
  }
  if (auto aside = move_aside(path, **back, OUTSIDE)) {
    base::log::warn(LOG_TARGET, "[storage] write_json: kept a version of {} aside as {}",
                    quoted(path), quoted(*aside));
  }
  return {};
}

// How a replace went: whether what it removed was another version than the
// one expected (kept at `aside` then), and what it put in place.
struct Replaced {
  bool other = false;
  fs::path aside;
  detail::Seen seen;
};

// Renames the temporary over `path`, keeping what that removes: a file that
// is `expected` goes (kept aside as corrupt where it was damaged), any other
// is kept aside; with no expectation (a generated document), it goes.
Result<Replaced> replace_keeping(const fs::path& path, const Names& names, std::string_view text,
                                 std::string_view type_name, const Expected* expected) {
  detail::run_hook(path, WriteStep::Checked);
  auto replaced = platform::replace_file_keeping(names.tmp, path, names.spare);
  if (!replaced) {
    std::error_code error;
    fs::remove(names.tmp, error);  // A failure to delete it is ignored.
    base::log::error(LOG_TARGET, "[storage] write_json: rename {} -> {} failed: {}",
                     quoted(names.tmp), quoted(path), replaced.error().message);
    return Error{"Failed to atomically rename into place: " + replaced.error().message};
  }
  detail::run_hook(path, WriteStep::Replaced);
  Replaced result;
  if (*replaced) {
    const fs::path& old = **replaced;
    std::error_code error;
    const bool as_expected = expected != nullptr && is_expected(old, *expected);
    if (expected == nullptr || (as_expected && !expected->damaged)) {
      fs::remove(old, error);
    } else {
      const bool damaged = as_expected;
      auto moved = move_aside(path, old, damaged ? CORRUPT : OUTSIDE);
      if (!moved) {
        // Not kept, so not replaced either: the old file goes back.
        const auto now = identity_now(path);
        const Expected ours{true, false,
                            detail::Seen{now.has_value(), now.value_or(platform::FileIdentity{})},
                            text};
        if (auto back = put_in_place(path, old, ours); !back) {
          base::log::error(LOG_TARGET, "[storage] write_json: could not put {} back: {}",
                           quoted(path), back.error().message);
        }
        if (damaged) {
          base::log::error(LOG_TARGET,
                           "[storage] write_json: could not move unparsable {} aside: {}",
                           quoted(path), moved.error().message);
          return Error{"Failed to keep the unparsable file " + quoted(path) +
                       " before replacing it: " + moved.error().message};
        }
        base::log::error(LOG_TARGET,
                         "[storage] write_json: could not keep the version of {} changed from "
                         "outside aside: {}",
                         quoted(path), moved.error().message);
        return Error{"Failed to keep the version of " + quoted(path) +
                     " changed from outside before replacing it: " + moved.error().message};
      }
      if (damaged) {
        base::log::warn(LOG_TARGET, "[storage] write_json: moved unparsable {} aside to {}",
                        quoted(path), quoted(*moved));
      } else {
        base::log::warn(LOG_TARGET,
                        "[storage] write_json: {} was changed from outside while it was being "
                        "saved; that version was kept aside as {}",
                        quoted(path), quoted(*moved));
        result.other = true;
        result.aside = *moved;
      }
    }
  }
  const auto identity = identity_now(path);
  result.seen = detail::Seen{identity.has_value(), identity.value_or(platform::FileIdentity{}),
                             detail::digest_of(text)};
  remember_whole(path, result.seen);
  base::log::debug(LOG_TARGET, "[storage] write_json: ok {} ({} bytes, type={})", quoted(path),
                   text.size(), type_name);
  return result;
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

void set_write_hook(WriteHook hook) {
  std::lock_guard lock(hook_mutex);
  write_hook = hook ? std::make_shared<const WriteHook>(std::move(hook)) : nullptr;
}

std::shared_ptr<const void> listen_for_kept_copies(const fs::path& dir, KeptCopyListener listener) {
  auto held = std::make_shared<const KeptCopyListener>(std::move(listener));
  std::lock_guard lock(listeners_mutex);
  std::erase_if(listeners, [](const auto& entry) { return entry.second.expired(); });
  listeners.emplace_back(dir, held);
  return held;
}

namespace detail {

void set_settling(std::chrono::nanoseconds period) { settling.store(period.count()); }

void run_hook(const fs::path& path, WriteStep step) {
  std::shared_ptr<const WriteHook> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = write_hook;
  }
  if (hook) (*hook)(path, step);
}

std::uint64_t digest_of(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

}  // namespace detail

namespace {

// The file's bytes, or nothing when `path` names no file. Only a missing
// file is nothing: one that cannot be looked at (Windows: being deleted, or
// held by a program that shares nothing) is read, which waits for it, and
// fails when it stays out of reach.
Result<std::optional<platform::FileContent>> look_and_read(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return std::optional<platform::FileContent>();
  std::string failure;
  if (!error && fs::is_directory(status)) {
    failure = std::make_error_code(std::errc::is_a_directory).message();
  } else if (auto content = platform::read_file_with_identity(path); !content) {
    // Gone between the look and the read.
    if (content.error().kind == ErrorKind::Absent) return std::optional<platform::FileContent>();
    failure = content.error().message;
  } else {
    return std::optional<platform::FileContent>(std::move(*content));
  }
  base::log::error(LOG_TARGET, "[storage] read_json: read failed for {}: {}", quoted(path),
                   failure);
  const auto identity = !error && fs::is_regular_file(status) ? identity_now(path) : std::nullopt;
  remember_damaged(
      path, identity ? std::optional<detail::Seen>(detail::Seen{true, *identity, std::nullopt})
                     : std::nullopt);
  return Error{"Failed to read file: " + failure};
}

}  // namespace

namespace detail {

Result<std::optional<platform::FileContent>> read_bytes(const fs::path& path) {
  auto content = look_and_read(path);
  if (content && !content->has_value() && missed_first_time(path)) {
    // Seen whole, now missing: an editor that saves by deleting the file and
    // writing it anew, caught between the two, as a rule puts it back at once.
    run_hook(path, WriteStep::Missing);
    const auto until = std::chrono::steady_clock::now() + MISSING_WAIT;
    while (true) {
      content = look_and_read(path);
      if (!content || content->has_value() || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (!content) return content.error();
  if (!content->has_value()) {
    note_missing(path);
    return content;
  }
  forget_missing(path);
  return content;
}

Basis::State absent_state(const fs::path& path) {
  const auto record = record_of(path);
  return record && record->last == Record::Last::Missing && record->had_whole &&
                 recently_missing(record->missing_since)
             ? Basis::State::Vanished
             : Basis::State::Missing;
}

std::optional<Error> refusal_of(const fs::path& path, const Basis& basis) {
  switch (basis.state) {
    case Basis::State::Vanished:
      return refused_missing(path);
    case Basis::State::ChangedFromOutside:
      return refused_write(path, OUTSIDE_REFUSAL);
    case Basis::State::Damaged:
      // Damaged as it was read, and written to a moment ago: an editor may
      // be rewriting it in place, the rest still to come.
      if (recently_changed(basis.seen.identity)) return refused_write(path, OUTSIDE_REFUSAL);
      return std::nullopt;
    case Basis::State::Missing:
    case Basis::State::Whole:
      return std::nullopt;
  }
  return std::nullopt;
}

bool is_text(const fs::path& path, std::string_view bytes, const Seen& seen) {
  if (base::json::is_utf8(bytes)) return true;
  // Unreadable as text is damaged like unparsable: the store goes on with
  // its default, and the bytes are kept aside at its next write.
  base::log::error(LOG_TARGET,
                   "[storage] read_json: read failed for {}: stream did not contain valid "
                   "UTF-8 ({} bytes), falling back to default",
                   quoted(path), bytes.size());
  remember_damaged(path, seen);
  return false;
}

void read_ok(const fs::path& path, std::size_t bytes, std::string_view type_name,
             const Seen& seen) {
  base::log::debug(LOG_TARGET, "[storage] read_json: ok {} ({} bytes, type={})", quoted(path),
                   bytes, type_name);
  remember_whole(path, seen);
}

void handle_corrupted(const fs::path& path, std::string_view text, std::string_view type_name,
                      std::string_view error, bool log_content, const Seen& seen) {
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
  remember_damaged(path, seen);
}

Basis::State damaged_state(const fs::path& path) {
  const auto record = record_of(path);
  return record && record->outside() ? Basis::State::ChangedFromOutside : Basis::State::Damaged;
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
  run_hook(path, WriteStep::Read);
  auto names = prepare(path, text);
  if (!names) return names.error();
  // What this process last saw there is what the value replaces.
  Expected expected;
  if (const std::optional<Record> record = record_of(path)) {
    switch (record->last) {
      case Record::Last::Whole:
        expected = Expected{true, false, record->seen, std::nullopt};
        break;
      case Record::Last::Unknown:
        // Put back unread: whatever is there is kept aside.
        break;
      case Record::Last::Missing:
        // The last read gave the default of a file being saved anew: the
        // value may have been made from it.
        if (recently_missing(record->missing_since)) return refused_missing(path);
        forget_record(path);
        break;
      case Record::Last::Damaged: {
        if (record->outside()) return refused_write(path, OUTSIDE_REFUSAL);
        expected = Expected{true, true, record->seen, std::nullopt};
        const Look now = look_at(path);
        if (now.found == Look::Found::None) {
          // Gone: nothing of what was read is left to keep.
          forget_record(path);
          expected = Expected{true, false, Seen{}, std::nullopt};
        } else if (now.found == Look::Found::Unknown ||
                   !same_stamp(now.identity, record->seen.identity, false)) {
          // Changed since it read as unparsable: the value to write knows
          // nothing of what it holds now. A later write over it, still as it
          // is now, keeps it aside instead.
          if (now.found == Look::Found::File) {
            remember_damaged(path, Seen{true, now.identity, std::nullopt});
          }
          return refused_write(path, "changed since it was read as unparsable");
        }
        break;
      }
    }
  }
  if (auto written = write_temporary(*names, *text); !written) return written.error();
  auto replaced = replace_keeping(path, *names, *text, type_name, &expected);
  if (!replaced) return replaced.error();
  return {};
}

Result<Written> write_over(const fs::path& path, Result<std::string> text,
                           std::string_view type_name, const Basis& basis) {
  auto names = prepare(path, text);
  if (!names) return names.error();
  Written result;
  // Anything but the file the cycle read is read again first; so is a file
  // that cannot be looked at.
  const Look now = look_at(path);
  if (basis.seen.exists
          ? now.found != Look::Found::File || !same_stamp(now.identity, basis.seen.identity, true)
          : now.found != Look::Found::None) {
    result.status = Written::Status::Stale;
    return result;
  }
  if (std::optional<Error> refusal = refusal_of(path, basis)) return *refusal;
  if (auto written = write_temporary(*names, *text); !written) return written.error();
  const Expected expected{true, basis.state == Basis::State::Damaged, basis.seen, basis.bytes};
  auto replaced = replace_keeping(path, *names, *text, type_name, &expected);
  if (!replaced) return replaced.error();
  result.status = replaced->other ? Written::Status::OverOther : Written::Status::Done;
  result.aside = std::move(replaced->aside);
  result.seen = replaced->seen;
  result.text = std::move(*text);
  return result;
}

Error put_back(const fs::path& path, const fs::path& aside, const Basis& ours, Error refusal) {
  const Expected expected{true, false, ours.seen, ours.bytes};
  // What is back in place is not a file this process read; it is still one
  // that a moment ago was whole.
  remember_unknown(path);
  if (auto back = put_in_place(path, aside, expected); !back) {
    // It stays aside, and the file holds this process's last write.
    base::log::error(LOG_TARGET, "[storage] write_json: could not put {} back in place of {}: {}",
                     quoted(aside), quoted(path), back.error().message);
  } else {
    base::log::warn(LOG_TARGET,
                    "[storage] write_json: the version of {} changed from outside is back in place",
                    quoted(path));
  }
  return refusal;
}

Error kept_changing(const fs::path& path) {
  return refused_write(path, "kept changing from outside while it was being saved");
}

Error changed_from_outside(const fs::path& path) { return refused_write(path, OUTSIDE_REFUSAL); }

}  // namespace detail

Result<void> write_document(const fs::path& path, std::string text, std::string_view label) {
  const Result<std::string> document(std::move(text));
  auto names = prepare(path, document);
  if (!names) return names.error();
  if (auto written = write_temporary(*names, *document); !written) return written.error();
  auto replaced = replace_keeping(path, *names, *document, label, nullptr);
  if (!replaced) return replaced.error();
  return {};
}

}  // namespace config::storage
