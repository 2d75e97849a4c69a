/*
 * Turns each line of the engine's standard error into a cleaned, classified and masked log entry.
 * A line is repaired to valid UTF-8, stripped of escapes and trimmed before its level is decided;
 * only the text written to the log is masked, while the upstream monitor is fed from the unmasked
 * line. A fatal line also copies the engine configuration and prunes old copies. The secrets used
 * for masking are shared state behind a mutex, and remember_engine_document has to run for a
 * document before lines quoting its credentials arrive.
 */
#include "core/engine/sidecar_log.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/url_mask.h"
#include "base/utf8.h"
#include "core/engine/config_gen.h"
#include "core/engine/sidecar.h"
#include "platform/file.h"
#include "runtime/services.h"
#include "runtime/time.h"

namespace core::sidecar {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::core::sidecar";
constexpr char ESC = '\x1b';

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of the UTF-8 sequence that starts with `lead` (valid text).
std::size_t sequence_length(char lead) {
  // Plain char may be signed, in which case 0xC3 would be negative and pass as ASCII. As unsigned,
  // 0xC3 gives 2 and 0xE2 gives 3.
  const auto byte = static_cast<unsigned char>(lead);
  if (byte < 0x80) return 1;
  if (byte < 0xE0) return 2;
  if (byte < 0xF0) return 3;
  return 4;
}

// From `i` at a "[", the index after the first ASCII letter that follows (the
// end of the text when there is none). Only ASCII is compared, so stepping
// over bytes steps over whole characters.
std::size_t skip_bracket_sequence(std::string_view text, std::size_t i) {
  // For "[38;5;190m3412" the digits and semicolons are passed over, the "m" ends the sequence and
  // the result points at "3412".
  for (++i; i < text.size(); ++i) {
    if (is_ascii_letter(text[i])) return i + 1;
  }
  return text.size();
}

// The index after `count` characters from `i`, or the end.
std::size_t skip_characters(std::string_view text, std::size_t i, int count) {
  for (; count > 0 && i < text.size(); --count) i += sequence_length(text[i]);
  // A sequence cut off at the end of the text can carry `i` past it, so the result is clamped.
  return std::min(i, text.size());
}

// Changes only a to z, so the bytes of other UTF-8 characters stay as they are and no locale is
// involved.
std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// "%Y%m%dT%H%M%S" of the UTC time: the file-name stamp without its zone letter.
std::string fatal_stamp(platform::UtcTime time) {
  std::string stamp = base::file_stamp_utc(time);
  // Leaves the 15 characters that is_fatal_copy_name accepts; a longer stamp would make the copy
  // invisible to pruning.
  stamp.pop_back();
  return stamp;
}

// Removes the oldest copies beyond the newest FATAL_COPIES_KEPT. The stamps
// sort as the times do, so the names do too. Best effort: a copy that cannot
// be listed or removed stays.
void prune_fatal_copies(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> copies;
  // The error_code forms keep a listing failure from throwing. The loop then ends, and the copies
  // found so far are still pruned.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_fatal_copy_name(base::utf8::path_text(it->path().filename())))
      copies.push_back(it->path());
  }
  if (copies.size() <= FATAL_COPIES_KEPT) return;
  std::sort(copies.begin(), copies.end());
  // With 7 copies and 5 to keep, this removes indexes 0 and 1. Adding on the left avoids an
  // unsigned subtraction.
  for (std::size_t i = 0; i + FATAL_COPIES_KEPT < copies.size(); ++i) {
    std::error_code remove_error;
    // remove also returns false for a file that is already gone; only a real error is worth a
    // warning.
    if (!std::filesystem::remove(copies[i], remove_error) && remove_error) {
      base::log::warn(LOG_TARGET, "[sing-box FATAL] could not remove the old copy {}: {}",
                      base::utf8::path_text(copies[i].filename()), remove_error.message());
    }
  }
}

Result<void> copy_config(const base::AppHandle& app) {
  Result<std::filesystem::path> dir = app.app_data_dir();
  if (!dir) return dir.error();
  const std::filesystem::path source = *dir / base::utf8::to_path(ENGINE_CONFIG_FILE);
  std::error_code ec;
  if (!std::filesystem::exists(source, ec)) {
    return Error{std::string(ENGINE_CONFIG_FILE) + " does not exist"};
  }
  Result<std::string> bytes = platform::read_file(source);
  if (!bytes) return bytes.error();
  const std::string name = std::string(FATAL_COPY_PREFIX) +
                           fatal_stamp(app.services().clock().utc_now()) +
                           std::string(FATAL_COPY_SUFFIX);
  // Written beside the target and renamed over it, so that a second fatal
  // line in the same second replaces the copy whole.
  const std::filesystem::path target = *dir / base::utf8::to_path(name);
  // The added ".tmp" breaks the copy's name pattern, so a leftover temporary file is never counted
  // or pruned as a copy.
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  if (Result<void> written = platform::write_file_durably(temporary, *bytes); !written) {
    return written.error();
  }
  if (Result<void> replaced = platform::replace_file(temporary, target); !replaced) {
    // `ec` is ignored on purpose: the caller needs the error of the failed replacement, not that
    // of the cleanup.
    std::filesystem::remove(temporary, ec);
    return replaced.error();
  }
  // Pruning comes last, so a copy that could not be made costs no older one.
  prune_fatal_copies(*dir);
  return {};
}

// The credentials of the latest two documents the engine was started with.
std::mutex secrets_mutex;
// This list and the next are read and written only under secrets_mutex.
std::vector<std::string> current_secrets;
std::vector<std::string> previous_secrets;

}  // namespace

// Each call shifts the lists, even when the file cannot be read or parsed and the new list is
// empty. Call it once per engine start: a second call for the same document pushes out the
// credentials of the one before. Reading and parsing happen before the lock is taken, so masking
// is not held up by file access.
void remember_engine_document(const std::filesystem::path& config) {
  std::vector<std::string> secrets;
  if (Result<std::string> text = platform::read_file(config)) {
    if (Result<base::json::Value> document = base::json::parse(*text)) {
      secrets = config_gen::singbox_config_secrets(*document);
    }
  }
  std::lock_guard lock(secrets_mutex);
  previous_secrets = std::move(current_secrets);
  current_secrets = std::move(secrets);
}

std::string mask_engine_secrets(std::string_view text, const ClashApiSecret& controller_secret) {
  std::vector<std::string> secrets;
  {
    // The lists are copied under the lock and searched after it is released, so long lines do not
    // block other threads.
    std::lock_guard lock(secrets_mutex);
    secrets = current_secrets;
    secrets.insert(secrets.end(), previous_secrets.begin(), previous_secrets.end());
  }
  // The replacement loop needs non-empty secrets, because an empty one would match at each
  // position. The controller secret may be unset, so it is checked here.
  if (std::string controller = controller_secret.get(); !controller.empty()) {
    secrets.push_back(std::move(controller));
  }
  // Longest first, so that a secret holding another is masked whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string masked(text);
  for (const std::string& secret : secrets) {
    // The search goes on 3 characters later, behind the inserted "***". A secret made of asterisks
    // thus cannot match its own replacement for ever.
    for (std::size_t at = masked.find(secret); at != std::string::npos;
         at = masked.find(secret, at + 3)) {
      masked.replace(at, secret.size(), "***");
    }
  }
  // The addresses the user visited, with their queries and tokens.
  return base::url_mask::mask_urls_in_text(masked);
}

std::string strip_escapes(std::string_view line) {
  std::string cleaned;
  cleaned.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ESC) {
      ++i;
      // Without a "[" only the ESC goes and the next character is kept.
      if (i < line.size() && line[i] == '[') i = skip_bracket_sequence(line, i);
      continue;
    }
    if (c == '\\') {
      ++i;
      if (i < line.size() && line[i] == 'x') {
        // "\x1b" written out: the "x" and the two characters after it.
        i = skip_characters(line, i, 3);
        if (i < line.size() && line[i] == '[') i = skip_bracket_sequence(line, i);
      } else if (i < line.size() && line[i] == '[') {
        i = skip_bracket_sequence(line, i);
      }
      // Any other backslash is dropped alone. What follows it is handled by the next round, so a
      // second backslash is dropped too.
      continue;
    }
    const std::size_t length = std::min(sequence_length(c), line.size() - i);
    cleaned.append(line.substr(i, length));
    i += length;
  }
  return cleaned;
}

// Expects a cleaned, trimmed line, since the causes are matched up to its very end. The three
// markers must come in the order inbound, "process connection from", "read http request", so that
// the same words quoted elsewhere do not hide a real error.
bool is_closed_client_noise(std::string_view line) {
  constexpr std::string_view REQUEST = ": read http request: ";
  const std::size_t inbound = line.find(" inbound/http[");
  if (inbound == std::string_view::npos) return false;
  const std::size_t request = line.find(REQUEST, inbound);
  const std::size_t from = line.find(": process connection from ", inbound);
  if (request == std::string_view::npos || from == std::string_view::npos || from > request) {
    return false;
  }
  const std::string_view cause = line.substr(request + REQUEST.size());
  if (cause == "EOF") return true;
  return cause.starts_with("read tcp ") && (cause.ends_with(": use of closed network connection") ||
                                            cause.ends_with(": connection reset by peer"));
}

// The order of the tests is the ranking: "x ERROR fatal" is Fatal, and a line with both ERROR and
// WARN is an Error. FATAL needs no blanks around it, so "FATAL[0000] ..." at the start of a line
// is found. The noise check gets the original line because its markers are lower case.
EngineLogLevel classify_level(std::string_view line) {
  const std::string upper = ascii_upper(line);
  if (upper.find("FATAL") != std::string::npos) return EngineLogLevel::Fatal;
  if (upper.find(" ERROR ") != std::string::npos) {
    return is_closed_client_noise(line) ? EngineLogLevel::Debug : EngineLogLevel::Error;
  }
  if (upper.find(" WARN ") != std::string::npos) return EngineLogLevel::Warn;
  if (upper.find(" INFO ") != std::string::npos) return EngineLogLevel::Info;
  if (upper.find(" DEBUG ") != std::string::npos) return EngineLogLevel::Debug;
  return EngineLogLevel::Info;
}

bool is_fatal_copy_name(std::string_view name) {
  constexpr std::size_t STAMP_LENGTH = 15;  // 20250301T081502
  // The exact length comes first, which also makes the 15-character stamp below lie wholly between
  // prefix and suffix.
  if (name.size() != FATAL_COPY_PREFIX.size() + STAMP_LENGTH + FATAL_COPY_SUFFIX.size()) {
    return false;
  }
  if (!name.starts_with(FATAL_COPY_PREFIX) || !name.ends_with(FATAL_COPY_SUFFIX)) return false;
  const std::string_view stamp = name.substr(FATAL_COPY_PREFIX.size(), STAMP_LENGTH);
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    // Checks the shape alone: index 8 is the "T", the rest are digits, and a month of 99 would
    // pass.
    const bool ok = i == 8 ? stamp[i] == 'T' : (stamp[i] >= '0' && stamp[i] <= '9');
    if (!ok) return false;
  }
  return true;
}

namespace {

void log_line(std::string_view line, const base::AppHandle& app, const ClashApiSecret& controller,
              upstream_monitor::Monitor* monitor) {
  // The reader hands over repaired text; a caller that does not still gets
  // whole characters.
  const std::string repaired =
      base::utf8::is_valid(line) ? std::string() : base::utf8::to_lossy(line);
  const std::string cleaned = strip_escapes(repaired.empty() ? line : std::string_view(repaired));
  const std::string_view trimmed = base::unicode::trim_white_space(cleaned);
  if (trimmed.empty()) return;

  switch (classify_level(trimmed)) {
    case EngineLogLevel::Fatal:
      // Logged before the copy is tried, so the engine's message is kept even if copying fails.
      base::log::error(LOG_TARGET, "[sing-box FATAL] {}", mask_engine_secrets(trimmed, controller));
      if (Result<void> copied = copy_config(app); !copied) {
        base::log::warn(LOG_TARGET, "[sing-box FATAL] config copy failed: {}",
                        copied.error().message);
      }
      break;
    case EngineLogLevel::Error:
      base::log::error(LOG_TARGET, "[sing-box stderr] {}",
                       mask_engine_secrets(trimmed, controller));
      break;
    case EngineLogLevel::Warn:
      base::log::warn(LOG_TARGET, "[sing-box stderr] {}", mask_engine_secrets(trimmed, controller));
      break;
    // These levels are not logged, but the line still goes on to the monitor below.
    case EngineLogLevel::Info:
    case EngineLogLevel::Debug:
      break;
  }

  if (monitor == nullptr) return;
  // Failure is tested first, so one line gives at most one note. The level plays no part here: a
  // line classed as Info can still report a failure.
  if (upstream_monitor::line_indicates_outbound_failure(trimmed)) {
    monitor->note_outbound_failure(app);
  } else if (upstream_monitor::line_indicates_outbound_success(trimmed)) {
    monitor->note_outbound_success(app);
  }
}

}  // namespace

void log_singbox_stderr_line(std::string_view line, const base::AppHandle& app,
                             const ClashApiSecret& controller, upstream_monitor::Monitor& monitor) {
  log_line(line, app, controller, &monitor);
}

void log_singbox_stderr_line(std::string_view line, const base::AppHandle& app,
                             const ClashApiSecret& controller) {
  // The shared_ptr keeps the monitor alive while the line is handled; without a monitor the line
  // is still logged.
  std::shared_ptr<upstream_monitor::Monitor> monitor = upstream_monitor::monitor_of(app);
  log_line(line, app, controller, monitor.get());
}

}  // namespace core::sidecar
