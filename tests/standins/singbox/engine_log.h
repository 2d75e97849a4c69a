#pragma once

// The engine's log lines on standard error, in sing-box's own shape:
//
//   +0000 2025-03-09 15:57:21 INFO [3161181920 0ms] inbound/socks[socks-in]: inbound connection
//   from ...
//
// with the level word (and the connection id) wrapped in terminal colour codes,
// as the engine writes them even into a pipe. Without "timestamp" the head is
// "INFO[0012]", the seconds since start. Lines below the configured level, and
// every line when the log is disabled, are not written.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace singbox_standin {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Fatal, Panic };

// "trace" ... "panic", as the configuration spells them.
std::optional<LogLevel> parse_log_level(std::string_view word);

struct LogOptions {
  bool disabled = false;
  LogLevel level = LogLevel::Info;
  // Whether the document named the level; the controller reports "debug"
  // when it did not, whatever the log writes.
  bool level_given = false;
  bool timestamp = false;
};

// One proxied connection as its log lines name it.
struct ConnectionTag {
  std::uint32_t id = 0;
  std::chrono::steady_clock::time_point started;
};

class EngineLog {
 public:
  explicit EngineLog(LogOptions options);

  bool enabled(LogLevel level) const;
  void write(LogLevel level, std::string_view message) const;
  void write(LogLevel level, const ConnectionTag& connection, std::string_view message) const;

  // The line as the engine's start-up writes a fatal error
  // ("FATAL[0000] start service: ..."), whatever the options say.
  static void fatal(std::string_view message);
  // `line` and a line feed, unchanged.
  static void raw(std::string_view line);

 private:
  std::string head(LogLevel level) const;

  LogOptions options_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace singbox_standin
