#pragma once

// The engine's standard error, one line at a time: colour codes are stripped,
// the level is decided, errors and warnings go to the diagnostic log, a fatal
// line preserves a copy of the engine configuration in use, and outbound
// failures and successes are noted with the upstream monitor. Called by the
// engine's standard-error reader, in the order the engine wrote the lines; it
// never fails and never stops the reader.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "core/activity/upstream_monitor.h"
#include "core/engine/sidecar.h"

namespace core::sidecar {

enum class EngineLogLevel { Fatal, Error, Warn, Info, Debug };

// The engine configuration that the connection flows write, and the prefix
// and suffix of its copies made on a fatal line
// ("sing-box-config-FATAL-20250301T081502.json", UTC).
inline constexpr std::string_view ENGINE_CONFIG_FILE = "sing-box-config.json";
inline constexpr std::string_view FATAL_COPY_PREFIX = "sing-box-config-FATAL-";
inline constexpr std::string_view FATAL_COPY_SUFFIX = ".json";
// How many copies are kept: making one removes the oldest beyond this number.
inline constexpr std::size_t FATAL_COPIES_KEPT = 5;

// The line without terminal escapes: ESC with a following "[...letter"
// sequence, and the written-out forms "\x1b[...letter", "\[...letter"; every
// other backslash is dropped as well (so are a Windows path's separators).
std::string strip_escapes(std::string_view line);

// The level of a cleaned, trimmed line: "FATAL" anywhere, else " ERROR ",
// " WARN ", " INFO ", " DEBUG " (blank on each side, any letter case); INFO
// when none is found. An ERROR that is the HTTP inbound's word for a client
// that closed its connection (is_closed_client_noise) is DEBUG.
EngineLogLevel classify_level(std::string_view line);

// Whether the cleaned line is the HTTP inbound's report of a client that went
// away between requests, as every closed keep-alive connection gives:
// "inbound/http[<tag>]: process connection from <address>: read http
// request: " and "EOF", or "read tcp <a>-><b>: use of closed network
// connection" or "...: connection reset by peer".
bool is_closed_client_noise(std::string_view line);

// Whether `name` is a copy's file name made by the fatal-line handling.
bool is_fatal_copy_name(std::string_view name);

// Takes the credentials and the controller secret of the document at
// `config` (what the engine is about to run) into the set that engine lines
// are masked with. The set keeps the previous document's too: the engine it
// replaces may still be writing. A file that cannot be read adds nothing.
void remember_engine_document(const std::filesystem::path& config);

// `text` with every credential of the remembered documents and the current
// controller secret (the engine record's CLASH_API_SECRET, `controller`)
// replaced by "***", longest first, and every address in it masked as
// base::url_mask::mask_urls_in_text masks it (the engine quotes the addresses
// the user visits, their queries included).
std::string mask_engine_secrets(std::string_view text, const ClashApiSecret& controller);

// Handles one line of the engine's standard error (without its line end);
// what it logs is masked with mask_engine_secrets and `controller`.
// Notes go to `monitor`; the form without one notes them in the monitor of
// the application's connection, when it has one.
void log_singbox_stderr_line(std::string_view line, const base::AppHandle& app,
                             const ClashApiSecret& controller, upstream_monitor::Monitor& monitor);
void log_singbox_stderr_line(std::string_view line, const base::AppHandle& app,
                             const ClashApiSecret& controller);

}  // namespace core::sidecar
