#pragma once

// Structured logging: a level, a target (the module path, such as
// "tessal_lib::config::storage") and a message that starts with a bracketed
// component prefix ("[storage] ..."). Lines go to spdlog's default logger when
// the filter lets them through; capture sinks (tests) see every line.
// Thread-safe.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace base::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// The environment variable that holds the level filter: a level word
// ("error", "warn", "info", "debug", "trace", "off"), optionally followed by
// comma-separated "target-prefix=level" overrides, as in
// "warn,tessal_lib::config=debug". Unset or unreadable means "info".
inline constexpr const char* FILTER_ENV_VAR = "TESSAL_LOG";

// Replaces the filter by one in the form above. Items that are neither a level
// word nor "target-prefix=level" are left out and returned, so that start-up
// can say which part of the setting had no effect.
std::vector<std::string> set_filter(std::string_view spec);

// Reads the filter from FILTER_ENV_VAR; returns the items left out, as above.
std::vector<std::string> init_filter_from_env();

// Whether a line at `level` for `target` passes the filter.
bool enabled(Level level, std::string_view target);

// Writes one line. Control characters, line separators and the invisible
// format characters of escape_controls() in the message are written out as it
// writes them, so that a value taken from a server, a rule or a feed can never
// start a line of its own or reorder the line; quotes and backslashes stay as
// they are (JSON text is not escaped twice). Capture sinks see the message as
// the log file gets it.
void write(Level level, std::string_view target, std::string message);

// Writes text of several lines that the program itself put together (the
// output of a system tool): its first line as the record, each further line
// after it indented by four spaces, so that no line of the block reads as a
// record of its own. Other control characters are escaped as write() escapes
// them; a line's closing carriage return is dropped.
void write_block(Level level, std::string_view target, std::string_view text);

// `text` with its control characters (U+0000..U+001F, U+007F..U+009F), the
// line and paragraph separators (U+2028, U+2029) and the invisible characters
// that change how the text around them reads (the bidi marks U+200E, U+200F
// and U+061C, the embeddings and overrides U+202A..U+202E, the isolates
// U+2066..U+2069, the zero width space U+200B and the byte-order mark U+FEFF)
// written out as quoted() writes them ("\n", "\r", "\t", "\0", else
// "\u{1b}", "\u{85}", "\u{2028}", "\u{202e}"), and nothing else changed. The
// one rule for every text that goes into a line of a log, an exported log, a
// report or a menu, so that no value can break it or disguise it.
std::string escape_controls(std::string_view text);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Collects every line written while it exists, whatever the filter says.
// For tests; several may exist at once.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // The messages at `level`, in order.
  std::vector<std::string> messages(Level level) const;
  // Whether some line at `level` contains `text`.
  bool contains(Level level, std::string_view text) const;
  void clear();

  void add(Record record);

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// `text` in the quoted form of messages and log lines: double quotes around
// it, with quotes and backslashes escaped and what escape_controls() writes
// out written out alike ("\n", "\0", "\u{1b}", "\u{202e}"); other text
// outside ASCII stays as it is.
std::string quoted(std::string_view text);

}  // namespace base::log
