/*
 * Builds the engine's log lines as text and writes them to standard error. Both write methods
 * first ask enabled() whether the level passes, then put the coloured head in front of the message
 * and hand the line to raw(), the one place that touches the stream. fatal() and raw() are static
 * and skip the level test, so they print even when the log is disabled.
 */
#include "engine_log.h"

#include <cstdio>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace singbox_standin {
namespace {

const char* level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Fatal:
      return "FATAL";
    case LogLevel::Panic:
      return "PANIC";
  }
  return "INFO";
}

// The SGR colour of each level word: white, cyan, yellow, red.
int level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
    case LogLevel::Debug:
      return 37;
    case LogLevel::Info:
      return 36;
    case LogLevel::Warn:
      return 33;
    default:
      return 31;
  }
}

// Durations under a second stay in whole milliseconds, longer ones get one decimal: 999 ms gives
// "999ms", 1500 ms gives "1.5s".
std::string elapsed_text(std::chrono::steady_clock::duration elapsed) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (millis < 1000) return fmt::format("{}ms", millis);
  return fmt::format("{:.1f}s", static_cast<double>(millis) / 1000.0);
}

}  // namespace

// Matching is exact and case-sensitive, so "INFO" or an empty word gives nullopt.
std::optional<LogLevel> parse_log_level(std::string_view word) {
  if (word == "trace") return LogLevel::Trace;
  if (word == "debug") return LogLevel::Debug;
  if (word == "info") return LogLevel::Info;
  if (word == "warn") return LogLevel::Warn;
  if (word == "error") return LogLevel::Error;
  if (word == "fatal") return LogLevel::Fatal;
  if (word == "panic") return LogLevel::Panic;
  return std::nullopt;
}

EngineLog::EngineLog(LogOptions options)
    : options_(options), started_(std::chrono::steady_clock::now()) {}

// Relies on LogLevel being declared from least to most severe: with Warn configured, Info is
// dropped and Error passes. Reordering the enumerators would change the filtering.
bool EngineLog::enabled(LogLevel level) const {
  return !options_.disabled && level >= options_.level;
}

// The result ends in a space, so callers append the message directly.
std::string EngineLog::head(LogLevel level) const {
  const std::string word = fmt::format("\x1b[{}m{}\x1b[0m", level_colour(level), level_word(level));
  if (options_.timestamp) {
    const std::time_t now = std::time(nullptr);
    return fmt::format("+0000 {:%Y-%m-%d %H:%M:%S} {} ", fmt::gmtime(now), word);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  // Pads to at least four digits: 12 seconds gives "[0012]", while 12345 is printed in full.
  return fmt::format("{}[{:04}] ", word, seconds.count());
}

void EngineLog::write(LogLevel level, std::string_view message) const {
  if (!enabled(level)) return;
  raw(head(level) + std::string(message));
}

void EngineLog::write(LogLevel level, const ConnectionTag& connection,
                      std::string_view message) const {
  if (!enabled(level)) return;
  // Maps the id onto terminal colours 16 to 231, so one connection keeps one colour: 3161181920 %
  // 216 is 104, giving colour 120.
  const int id_colour = 16 + static_cast<int>(connection.id % 216);
  raw(fmt::format("{}[\x1b[38;5;{}m{}\x1b[0m {}] {}", head(level), id_colour, connection.id,
                  elapsed_text(std::chrono::steady_clock::now() - connection.started), message));
}

// The engine's fatal line: coloured as every line is, even into a pipe, and
// always in the short form (it comes before or without the log options).
void EngineLog::fatal(std::string_view message) {
  raw(fmt::format("\x1b[31mFATAL\x1b[0m[0000] {}", message));
}

void EngineLog::raw(std::string_view line) {
  // Copied so that the line and its line feed go out in a single fwrite.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace singbox_standin
