#pragma once

// Every read and write of the JSON stores. read_json turns a missing or
// unparsable file, or one that is not UTF-8 text, into the stored type's
// default; write_json writes pretty
// JSON to a temporary file beside the target, flushes it to disk and renames it
// over the target, so no reader ever meets a half-written file. A file that
// was unparsable or could not be read as text is never overwritten blindly: the
// first write after such a read moves it aside to "<name>.corrupt-<UTC stamp>".
// Text that is not UTF-8 never reaches a store: such a value fails to
// serialise. Temporaries that ended processes left beside a target are removed
// by its next write. Log lines go to the target "tessal_lib::config::storage"
// with the prefix "[storage]".
// Stateless apart from that record of files to keep; any thread, but the
// writes of one file must not overlap (callers hold their store's lock).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/app_handle.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace config::storage {

// What the log lines call a stored type, and whether they may show what its
// file holds: the head of the file and the values that the reader's error
// quotes on the CORRUPTED line. Stores whose files hold credentials (servers,
// subscriptions) specialise this with log_content = false.
template <class T>
struct StoreTraits {
  static constexpr std::string_view type_name = T::STORE_TYPE_NAME;
  static constexpr bool log_content = true;
};

template <>
struct StoreTraits<base::json::Value> {
  static constexpr std::string_view type_name = "nlohmann::json";
  static constexpr bool log_content = true;
};

// Resolves the application-data directory and creates it with its parents.
// Errors: "Failed to get app data dir: {}", "Failed to create app data dir: {}".
Result<std::filesystem::path> ensure_data_dir(const base::AppHandle& app);

// `path` in the quoted form of messages: double quotes around it, backslashes,
// quotes and control characters escaped.
std::string quoted(const std::filesystem::path& path);

namespace detail {

// The file's bytes; nothing when it does not exist (logged); an error when it
// exists but cannot be read (logged, and kept aside at the next write).
Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path);
// Whether the bytes read from `path` are UTF-8 text; when not, that is logged
// and the file is kept aside at the next write.
bool is_text(const std::filesystem::path& path, std::string_view bytes);
// read_bytes, and nothing for bytes that are not UTF-8 text either.
Result<std::optional<std::string>> read_text(const std::filesystem::path& path);
// Logs the ok line; a file read whole and parsed needs no keeping any more.
void read_ok(const std::filesystem::path& path, std::size_t bytes, std::string_view type_name);
void handle_corrupted(const std::filesystem::path& path, std::string_view text,
                      std::string_view type_name, std::string_view error, bool log_content);
// Room to reserve for the new text of `path`: a little more than its current
// size (a rewrite is mostly the same store), or nothing.
std::size_t size_hint(const std::filesystem::path& path);
// `text` is the serialised value or the serialiser's error.
Result<void> write_text(const std::filesystem::path& path, const Result<std::string>& text,
                        std::string_view type_name);

}  // namespace detail

// Reads one T from `path`; a missing or unparsable file, or one that is not
// UTF-8 text, gives T's default. Error: "Failed to read file: {}" when the
// file exists but can't be read (no permission, a directory in its place).
namespace detail {

// The T that `text`, the whole of the file at `path`, holds, with read_json's
// log line; an unparsable text is handled as corrupted and gives nothing.
template <class T>
std::optional<T> parse_text(const std::filesystem::path& path, std::string_view text) {
  constexpr bool log_content = StoreTraits<T>::log_content;
  auto value = base::json::from_text<T>(
      text, log_content ? base::json::Values::Shown : base::json::Values::Hidden);
  if (!value) {
    handle_corrupted(path, text, StoreTraits<T>::type_name, value.error().message, log_content);
    return std::nullopt;
  }
  read_ok(path, text.size(), StoreTraits<T>::type_name);
  return std::move(*value);
}

}  // namespace detail

template <class T>
Result<T> read_json(const std::filesystem::path& path) {
  auto text = detail::read_text(path);
  if (!text) return text.error();
  if (!text->has_value()) return T{};
  return detail::parse_text<T>(path, **text).value_or(T{});
}

// Writes `value` atomically to `path`, creating the parent directory first.
// Error: "Failed to serialize: {}" when a string in it is not UTF-8 (nothing
// is written).
template <class T>
Result<void> write_json(const std::filesystem::path& path, const T& value) {
  return detail::write_text(path, base::json::to_valid_pretty_text(value, detail::size_hint(path)),
                            StoreTraits<T>::type_name);
}

// Writes `text`, serialised already (the generated engine configuration), to
// `path` as write_json writes a store: a reader or a failed write (a full
// disk) never leaves a half-written file behind. `label` stands for the type
// name in the log line. Errors as write_json's.
Result<void> write_document(const std::filesystem::path& path, std::string text,
                            std::string_view label);

// One store file's last text that this process read or wrote, with the value
// it holds: a read that finds the same text takes a copy of that value instead
// of parsing the text again. The text is compared whole, so a file changed by
// hand or by another program is read as usual. Reads and writes behave (and
// log) as read_json and write_json; any thread.
template <class T>
class CachedStore {
 public:
  // A reader for well-formed text that gives the usual reader's value, read
  // over the value given (the file's earlier value, whose room it may reuse),
  // or false (then the usual reader reads the text); a text it reads must be
  // UTF-8.
  using FastParse = bool (*)(std::string_view text, T& value);

  explicit CachedStore(FastParse fast_parse = nullptr) : fast_parse_(fast_parse) {}

  Result<T> read(const std::filesystem::path& path) { return read(path, false); }

  // read, for a caller that writes the value back (or forgets it) next: the
  // kept copy is handed over instead of copied.
  Result<T> take(const std::filesystem::path& path) { return read(path, true); }

  // `value` is kept as the file's content once it is written.
  Result<void> write(const std::filesystem::path& path, T&& value) {
    std::string buffer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      buffer = std::exchange(spare_, std::string());
    }
    auto text = base::json::to_valid_pretty_text(value, detail::size_hint(path), std::move(buffer));
    auto written = detail::write_text(path, text, StoreTraits<T>::type_name);
    if (written) {
      keep(path, std::move(*text), std::move(value));
    } else {
      forget();
    }
    return written;
  }

  // Drops the kept copy (the next read parses the file).
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    value_.reset();
    text_ = std::string();
    spare_ = std::string();
  }

 private:
  Result<T> read(const std::filesystem::path& path, bool take) {
    auto bytes = detail::read_bytes(path);
    if (!bytes) return bytes.error();
    if (!bytes->has_value()) return T{};
    const std::string& text = **bytes;
    std::optional<T> value;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The kept text was UTF-8 when it was read or written.
      const bool same = value_ && path_ == path && text_ == text;
      if (same && !take) {
        detail::read_ok(path, text_.size(), StoreTraits<T>::type_name);
        return *value_;
      }
      // Handed over, or read over: a value of the file's earlier text
      // holds the room its new one needs.
      value = std::exchange(value_, std::nullopt);
      if (take) {
        // The kept text's room takes the rewrite that follows: a new text
        // of megabytes would first fault in every page.
        spare_ = std::exchange(text_, std::string());
      }
      if (same) {
        detail::read_ok(path, text.size(), StoreTraits<T>::type_name);
        return std::move(*value);
      }
    }
    if (!value) value.emplace();
    if (fast_parse_ != nullptr && fast_parse_(text, *value)) {
      detail::read_ok(path, text.size(), StoreTraits<T>::type_name);
    } else {
      if (!detail::is_text(path, text)) return T{};
      value = detail::parse_text<T>(path, text);
      if (!value) return T{};
    }
    if (!take) keep(path, std::move(**bytes), *value);
    return std::move(*value);
  }

  void keep(const std::filesystem::path& path, std::string text, T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    text_ = std::move(text);
    value_ = std::move(value);
  }

  const FastParse fast_parse_;
  std::mutex mutex_;
  std::filesystem::path path_;
  std::string text_;
  std::optional<T> value_;
  std::string spare_;  // Room for the next write's text.
};

}  // namespace config::storage
