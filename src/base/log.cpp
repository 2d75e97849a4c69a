/*
 * Filters log lines by level and target, escapes control and invisible characters in their
 * messages, and hands them to spdlog. write() and write_block() prepare the message in different
 * ways and meet in emit(), which gives it to each registered CaptureSink first and to spdlog only
 * if enabled() agrees. The filter and the list of sinks are shared between threads, each behind
 * its own mutex. No set-up call has to come first: the filter is read during static
 * initialization, and the line pattern is set by the first line that passes.
 */
#include "base/log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <shared_mutex>

#include <spdlog/spdlog.h>

namespace base::log {
namespace {

// One below Level::Error (0), so the test `level <= limit` in enabled() fails for every Level.
constexpr int OFF = -1;

struct Override {
  std::string prefix;
  int level;
};

// `level` applies to targets that match no override. It stays Info when a spec holds overrides
// alone, as in "a=debug".
struct Filter {
  int level = static_cast<int>(Level::Info);
  std::vector<Override> overrides;  // Longest prefix first.
};

// Declared ahead of its definition because the initializer of `filter` calls it.
Filter parse_filter(std::string_view spec, std::vector<std::string>* unreadable = nullptr);

// Guards `filter`. enabled() takes it shared, so threads that log at once do not block each other
// there; set_filter() takes it exclusively.
std::shared_mutex filter_mutex;
// Read from the environment once at start-up so that every program (tests and
// benchmarks included) honours it; set_filter replaces it later.
Filter filter = parse_filter([] {
  const char* spec = std::getenv(FILTER_ENV_VAR);
  return std::string_view(spec != nullptr ? spec : "info");
}());

// Guards `captures`. emit() holds it while taking a sink's own mutex_, so code that holds a mutex_
// must not then take this one, or the two could deadlock.
std::mutex captures_mutex;
std::vector<CaptureSink*> captures;

std::optional<int> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, int> WORDS[] = {
      {"off", OFF}, {"error", 0}, {"warn", 1},  {"warning", 1},
      {"info", 2},  {"debug", 3}, {"trace", 4},
  };
  for (auto [name, level] : WORDS) {
    // The sizes are compared first because std::equal reads as many characters from `name` as
    // `word` has. Only `word` is lowered, so the table must stay in lower case.
    if (word.size() == name.size() &&
        std::equal(word.begin(), word.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == b; })) {
      return level;
    }
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

Filter parse_filter(std::string_view spec, std::vector<std::string>* unreadable) {
  Filter parsed;
  std::size_t start = 0;
  // The last item sets start to spec.size() + 1, which ends the loop. "warn,a=debug" (12
  // characters) gives the items at 0 and 5, then start is 13.
  while (start <= spec.size()) {
    std::size_t end = spec.find(',', start);
    if (end == std::string_view::npos) end = spec.size();
    std::string_view item = trim(spec.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    bool understood = false;
    // The first "=" splits the item, so "a=b=debug" asks for the level "b=debug" and counts as
    // unreadable.
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      if (auto level = parse_level(trim(item.substr(eq + 1)))) {
        parsed.overrides.push_back({std::string(trim(item.substr(0, eq))), *level});
        understood = true;
      }
    } else if (auto level = parse_level(item)) {
      parsed.level = *level;
      understood = true;
    }
    if (!understood && unreadable != nullptr) unreadable->emplace_back(item);
  }
  // enabled() stops at the first match, so the longest prefix must come first: with
  // "a=warn,a::b=debug" the target "a::b::c" gets 3, not 1.
  std::sort(parsed.overrides.begin(), parsed.overrides.end(),
            [](const Override& a, const Override& b) { return a.prefix.size() > b.prefix.size(); });
  return parsed;
}

}  // namespace

std::vector<std::string> set_filter(std::string_view spec) {
  std::vector<std::string> unreadable;
  // Parsed before the lock is taken, so that logging threads wait only for the move.
  Filter parsed = parse_filter(spec, &unreadable);
  std::unique_lock lock(filter_mutex);
  filter = std::move(parsed);
  return unreadable;
}

std::vector<std::string> init_filter_from_env() {
  const char* spec = std::getenv(FILTER_ENV_VAR);
  return set_filter(spec != nullptr ? spec : "info");
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(filter_mutex);
  int limit = filter.level;
  for (const Override& item : filter.overrides) {
    // A plain text prefix, not a whole path component: "a::b" also matches "a::bc". substr()
    // clamps, so a target shorter than the prefix simply differs.
    if (target.substr(0, item.prefix.size()) == item.prefix) {
      limit = item.level;
      break;
    }
  }
  return static_cast<int>(level) <= limit;
}

namespace {

// Until start-up installs its logger, lines go to spdlog's default one; give it
// the same pattern, in which the target closes the opening bracket.
void use_line_pattern() {
  static std::once_flag once;
  std::call_once(once, [] {
    spdlog::set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %l %v", spdlog::pattern_time_type::utc);
  });
}

// The length of the character at text[at] that is written out: a C0 control
// or DEL (one byte), a C1 control (U+0080..U+009F) or the Arabic letter mark
// (U+061C, two bytes), the line or the paragraph separator (U+2028, U+2029),
// a bidi mark, embedding, override or isolate (U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069), the zero width space (U+200B) or the byte-order mark
// (U+FEFF, three bytes); 0 for any other. The invisible ones would make a
// line read otherwise than it is written (a name holding U+202E shows its
// end reversed). Bytes that are not UTF-8 stay as they are.
std::size_t written_out_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(at);
  if (c < 0x20 || c == 0x7f) return 1;
  // Printable ASCII, and also UTF-8 continuation bytes. Callers step through ordinary text byte by
  // byte, so the tail of a longer character must not be taken for a C1 control.
  if (c < 0xc2) return 0;
  if (c == 0xc2 && at + 1 < text.size() && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9f) {
    return 2;
  }
  if (c == 0xd8 && at + 1 < text.size() && byte(at + 1) == 0x9c) return 2;
  if (at + 2 >= text.size()) return 0;
  const unsigned char second = byte(at + 1);
  const unsigned char third = byte(at + 2);
  if (c == 0xe2 && second == 0x80) {
    // U+200B, U+200E, U+200F, U+2028, U+2029, U+202A..U+202E.
    if (third == 0x8b || third == 0x8e || third == 0x8f || (third >= 0xa8 && third <= 0xae)) {
      return 3;
    }
    return 0;
  }
  if (c == 0xe2 && second == 0x81 && third >= 0xa6 && third <= 0xa9) return 3;  // U+2066..U+2069
  if (c == 0xef && second == 0xbb && third == 0xbf) return 3;                   // U+FEFF
  return 0;
}

bool holds_written_out(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (written_out_length(text, i) > 0) return true;
  }
  return false;
}

// Writes out the character of `length` bytes at text[at].
void append_escaped(std::string& out, std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  switch (text[at]) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      break;
  }
  // The code point of a UTF-8 sequence of `length` bytes.
  unsigned code = byte(at);
  // The lead byte gives the high bits and each further byte six more: c2 85 becomes (2 << 6) | 5 =
  // 0x85, and e2 80 ae becomes 0x2000 | 0x2e = 0x202e.
  if (length == 2) code = ((code & 0x1fu) << 6) | (byte(at + 1) & 0x3fu);
  if (length == 3) {
    code = ((code & 0x0fu) << 12) | ((byte(at + 1) & 0x3fu) << 6) | (byte(at + 2) & 0x3fu);
  }
  out += fmt::format("\\u{{{:x}}}", code);
}

void emit(Level level, std::string_view target, std::string message) {
  {
    std::lock_guard lock(captures_mutex);
    // Runs before the filter, so sinks also get lines that it drops. The message is copied for
    // each sink because it is still needed below.
    for (CaptureSink* sink : captures) sink->add(Record{level, std::string(target), message});
  }
  if (!enabled(level, target)) return;
  use_line_pattern();
  // The message is passed as an argument, not as the format, so braces in it are printed as they
  // stand.
  spdlog::default_logger_raw()->log(to_spdlog(level), "{}] {}", target, message);
}

}  // namespace

std::string escape_controls(std::string_view text) {
  if (!holds_written_out(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t length = written_out_length(text, i); length > 0) {
      append_escaped(out, text, i, length);
      i += length;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

void write(Level level, std::string_view target, std::string message) {
  // The scan lets an ordinary message keep its string instead of being rebuilt.
  if (holds_written_out(message)) message = escape_controls(message);
  emit(level, target, std::move(message));
}

// Goes to emit() directly, since write() would escape the line breaks added here. Each line is
// escaped on its own: "a\r\nb" becomes "a", a line break, four spaces and "b".
void write_block(Level level, std::string_view target, std::string_view text) {
  std::string joined;
  joined.reserve(text.size() + 16);
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (start > 0) joined += "\n    ";
    joined += escape_controls(line);
    start = end + 1;
  }
  emit(level, target, std::move(joined));
}

CaptureSink::CaptureSink() {
  std::lock_guard lock(captures_mutex);
  captures.push_back(this);
}

CaptureSink::~CaptureSink() {
  // emit() calls add() under this mutex, so the destructor waits for a running emit() before the
  // sink's members go away.
  std::lock_guard lock(captures_mutex);
  captures.erase(std::remove(captures.begin(), captures.end(), this), captures.end());
}

void CaptureSink::add(Record record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureSink::messages(Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const Record& record : records_) {
    if (record.level == level) out.push_back(record.message);
  }
  return out;
}

bool CaptureSink::contains(Level level, std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const Record& record) {
    return record.level == level && record.message.find(text) != std::string::npos;
  });
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Only quoted() escapes these two; a backslash must be doubled so that a literal \n in the
    // text differs from an escaped line feed.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
      ++i;
    } else if (const std::size_t length = written_out_length(text, i); length > 0) {
      append_escaped(out, text, i, length);
      i += length;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace base::log
