#pragma once

// Every read and write of the JSON stores. read_json turns a missing or
// unparsable file into the stored type's default; write_json writes pretty
// JSON to a temporary file beside the target, flushes it to disk and renames it
// over the target, so no reader ever meets a half-written file. An unparsable
// file is never overwritten blindly: the first write after such a read moves it
// aside to "<name>.corrupt-<UTC stamp>". Log lines go to the target
// "tessal_lib::config::storage" with the prefix "[storage]".
// Stateless apart from that record of unparsable files; any thread, but the
// writes of one file must not overlap (callers hold their store's lock).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace config::storage {

// What the log lines call a stored type, and whether the CORRUPTED line may
// quote the head of the file. Stores whose files hold credentials (servers,
// subscriptions) specialise this with log_raw_head = false.
template <class T>
struct StoreTraits {
  static constexpr std::string_view type_name = T::STORE_TYPE_NAME;
  static constexpr bool log_raw_head = true;
};

template <>
struct StoreTraits<base::json::Value> {
  static constexpr std::string_view type_name = "nlohmann::json";
  static constexpr bool log_raw_head = true;
};

// Resolves the application-data directory and creates it with its parents.
// Errors: "Failed to get app data dir: {}", "Failed to create app data dir: {}".
Result<std::filesystem::path> ensure_data_dir(const base::AppHandle& app);

// `path` in the quoted form of messages: double quotes around it, backslashes,
// quotes and control characters escaped.
std::string quoted(const std::filesystem::path& path);

namespace detail {

// The file's text; nothing when it does not exist (logged); an error when it
// exists but cannot be read as UTF-8 (logged).
Result<std::optional<std::string>> read_text(const std::filesystem::path& path);
void log_read_ok(const std::filesystem::path& path, std::size_t bytes, std::string_view type_name);
void handle_corrupted(const std::filesystem::path& path, std::string_view text,
                      std::string_view type_name, std::string_view error, bool log_raw_head);
Result<void> write_text(const std::filesystem::path& path, const std::string& text,
                        std::string_view type_name);

}  // namespace detail

// Reads one T from `path`; a missing or unparsable file gives T's default.
// Error: "Failed to read file: {}" when the file exists but can't be read.
template <class T>
Result<T> read_json(const std::filesystem::path& path) {
  auto text = detail::read_text(path);
  if (!text) return text.error();
  if (!text->has_value()) return T{};
  auto value = base::json::from_text<T>(**text);
  if (!value) {
    detail::handle_corrupted(path, **text, StoreTraits<T>::type_name, value.error().message,
                             StoreTraits<T>::log_raw_head);
    return T{};
  }
  detail::log_read_ok(path, (*text)->size(), StoreTraits<T>::type_name);
  return value;
}

// Writes `value` atomically to `path`, creating the parent directory first.
template <class T>
Result<void> write_json(const std::filesystem::path& path, const T& value) {
  return detail::write_text(path, base::json::to_pretty_text(value), StoreTraits<T>::type_name);
}

}  // namespace config::storage
