/*
 * Exercises the base layer's small building blocks: typed events sent through an application
 * handle, time and UUID texts, error context, the poisoning lock, owned threads, cancellation and
 * logging. Event typing is checked at compile time as well as at run time, and the thread test
 * steers its threads with promises instead of sleeps. The logging tests work on process-wide
 * state, the level filter and spdlog's default logger. A test that changes the filter therefore
 * ends by setting it to "info", and the LogFile helper puts the previous logger back when it goes
 * out of scope.
 */
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "base/app_handle.h"
#include "base/cancellation.h"
#include "base/event.h"
#include "base/log.h"
#include "base/owned_threads.h"
#include "base/poison_lock.h"
#include "base/result.h"
#include "runtime/time.h"
#include "runtime/uuid.h"
#include "testing/control_escapes.h"

namespace {

using namespace std::chrono;

// Builds a UTC time point from calendar parts. sys_days counts days without any time zone, so the
// machine's local zone has no influence, and the nanoseconds are added as they are, which lets the
// rows below choose an exact fraction.
platform::UtcTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss, long long nanos) {
  return platform::UtcTime(sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) +
                           seconds(ss) + nanoseconds(nanos));
}

// A payload record for the event tests. JSON_NAME is the name expected from type_name, and
// json_fields ties each JSON key to its member. The fields are declared as upload, name, while the
// compact JSON expected below has the keys as name, upload.
struct Sample {
  std::uint64_t upload = 0;
  std::string name;

  static constexpr std::string_view JSON_NAME = "Sample";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("upload", &Sample::upload), field("name", &Sample::name));
  }
};
constexpr base::Event<Sample> SAMPLE_EVENT{"sample"};
constexpr base::Event<std::nullptr_t> NULL_EVENT{"nothing"};
constexpr base::Event<std::string> WORD_EVENT{"word"};

// Holds when app.emit(event, given) compiles. A call that resolves to the deleted overload of emit
// makes the requirement false instead of breaking the build, so a refusal can be asserted like an
// acceptance.
template <class Payload, class Given>
concept Emits = requires(const base::AppHandle& app, const base::Event<Payload>& event,
                         const Given& given) {
  app.emit(event, given);
};

// A declared event takes its own payload type and no JSON written by hand;
// the payload reaches the bus as the record's JSON.
TEST(EventTest, PayloadOfItsDeclaredTypeOnly) {
  // Evaluated by the compiler: a widened emit overload stops the build here, before a test runs.
  // The pair for std::string shows that the exact type is accepted while a JSON value is not.
  static_assert(Emits<Sample, Sample>);
  static_assert(!Emits<Sample, base::json::Value>);
  static_assert(!Emits<Sample, std::string>);
  static_assert(!Emits<std::string, base::json::Value>);
  static_assert(Emits<std::string, std::string>);
  static_assert(Emits<std::nullptr_t, std::nullptr_t>);

  std::vector<std::pair<std::string, std::string>> sent;
  // The directory resolver returns an error because emit does not use it, and no services are
  // given. The emitter keeps a reference to the vector above, which has to outlive the handle.
  const base::AppHandle app([] { return Result<std::filesystem::path>(Error{"no directory"}); },
                            [&](std::string_view event, const base::json::Value& payload) {
                              sent.emplace_back(event, base::json::to_compact(payload));
                              return Result<void>();
                            });
  ASSERT_TRUE(app.emit(SAMPLE_EVENT, Sample{7, "a"}));
  ASSERT_TRUE(app.emit(NULL_EVENT, nullptr));
  ASSERT_TRUE(app.emit(WORD_EVENT, std::string("ok")));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"sample", R"({"name":"a","upload":7})"}, {"nothing", "null"}, {"word", R"("ok")"}};
  EXPECT_EQ(sent, expected);
  // Nesting decides the text: an optional list may itself be null, while in a list of optionals
  // the parentheses keep "| null" with the element instead of the array.
  EXPECT_EQ(base::json::type_name<std::optional<std::vector<Sample>>>(), "Sample[] | null");
  EXPECT_EQ(base::json::type_name<std::vector<std::optional<Sample>>>(), "(Sample | null)[]");
}

// The fraction has no digits, three, six or nine, whichever is the shortest that loses nothing.
// 1'500'000 ns is 1.5 ms, which three digits cannot hold, so it is written as .001500.
TEST(TimeTest, Rfc3339FractionRule) {
  struct Row {
    long long nanos;
    const char* text;
  };
  const Row rows[] = {
      {0, "2025-03-01T08:15:02+00:00"},
      {250'000'000, "2025-03-01T08:15:02.250+00:00"},
      {1'000'000, "2025-03-01T08:15:02.001+00:00"},
      {1'500'000, "2025-03-01T08:15:02.001500+00:00"},
      {123'456'000, "2025-03-01T08:15:02.123456+00:00"},
      {1, "2025-03-01T08:15:02.000000001+00:00"},
      {999'999'999, "2025-03-01T08:15:02.999999999+00:00"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(base::format_rfc3339_utc(at(2025, 3, 1, 8, 15, 2, row.nanos)), row.text);
  }
  EXPECT_EQ(base::format_rfc3339_utc(at(1970, 1, 1, 0, 0, 0, 0)), "1970-01-01T00:00:00+00:00");
  // The file stamp has whole seconds: the 5 ns are dropped, not rounded up into the next year.
  EXPECT_EQ(base::file_stamp_utc(at(2025, 12, 31, 23, 59, 59, 5)), "20251231T235959Z");
}

TEST(TimeTest, NowMatchesForm) {
  // The current time cannot be predicted, so just the form is matched, with the same four fraction
  // lengths as above and the offset as +00:00, not Z.
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  EXPECT_TRUE(std::regex_match(base::now_rfc3339(), form));
}

TEST(UuidTest, VersionFourForm) {
  // The third group starts with the version digit 4; the fourth starts with 8, 9, a or b because
  // the variant fixes its top two bits to 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = base::new_uuid_v4().value();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// A generator failure inside a store's lock cycle is an error of that cycle,
// not an exception that would poison the lock for good.
TEST(UuidTest, GeneratorFailureIsAnErrorThatLeavesTheLockUsable) {
  base::PoisonLock lock("servers");
  // The failing byte source is passed in as an argument, so the error arises inside the locked
  // section and comes back as run's own result.
  auto made = lock.run([]() -> Result<std::string> {
    return base::new_uuid_v4(
        [](std::span<std::byte>) -> Result<void> { return Error{"no entropy"}; });
  });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "random source failed: no entropy");
  EXPECT_FALSE(lock.is_poisoned());
  // A poisoned lock would refuse this second cycle, so its success with the default source shows
  // that the lock still works.
  EXPECT_TRUE(lock.run([] { return base::new_uuid_v4(); }));
}

TEST(ResultTest, ContextPrefixesTheMessageAndKeepsTheKind) {
  Result<int> failed = with_context(Result<int>(Error{"gone", ErrorKind::Absent}), "reading");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "reading: gone");
  EXPECT_EQ(failed.error().kind, ErrorKind::Absent);
  // An error built from a message alone gets the kind Failed, which is why the test above uses
  // Absent: a lost kind would show.
  EXPECT_EQ(Error{"plain"}.kind, ErrorKind::Failed);
  EXPECT_EQ(with_context(Result<int>(7), "reading").value(), 7);
}

TEST(PoisonLockTest, EscapingExceptionPoisonsForGood) {
  base::PoisonLock lock("servers");
  EXPECT_TRUE(lock.run([] { return Result<int>(1); }));
  // run marks the lock and lets the exception travel on, so the caller still sees the original
  // error.
  EXPECT_THROW(lock.run([]() -> Result<void> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_TRUE(lock.is_poisoned());
  // The function would return 2; the error in its place shows that a poisoned lock gives back a
  // failure instead of the function's value.
  auto result = lock.run([] { return Result<int>(2); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "servers lock poisoned: poisoned lock: another task failed inside");
  // An error returned normally does not poison.
  base::PoisonLock config("config");
  EXPECT_FALSE(config.run([]() -> Result<void> { return Error{"no"}; }));
  EXPECT_FALSE(config.is_poisoned());
}

// A finished thread is joined when the next one comes; the others wait for
// join(), which leaves the calling thread for a later join.
TEST(OwnedThreadsTest, JoinsFinishedThreadsAsOthersComeAndTheRestOnJoin) {
  base::OwnedThreads threads;
  std::promise<void> release_first;
  // A plain bool is enough here: the test reads it after the owner has joined the thread that
  // writes it, and a join orders the write before the read.
  bool first_done = false;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  threads.adopt(std::jthread([&, released = release_first.get_future()]() mutable {
                  released.wait();
                  first_done = true;
                }),
                finished);
  std::promise<void> release_second;
  std::atomic<bool> second_done = false;
  threads.start([&, released = release_second.get_future()]() mutable {
    released.wait();
    second_done = true;
  });
  EXPECT_EQ(threads.size(), 2u);

  // Finished now (its join may still wait a moment): the next start joins it.
  release_first.set_value();
  // The flag is set by the test, not by the thread, and may be seen before the thread has ended.
  // The next start must therefore really join, or first_done could still be false below.
  finished->store(true);
  threads.start([] {});
  EXPECT_TRUE(first_done);
  // The first thread is gone; the second, still waiting for its promise, and the new empty one are
  // counted.
  EXPECT_EQ(threads.size(), 2u);

  // A thread that joins its own owner waits for the others and stays.
  std::promise<std::size_t> left;
  // A thread cannot join itself without a deadlock, so join must skip the calling thread. That one
  // remains, hence the size of 1 sent back through the promise.
  threads.start([&] {
    threads.join();
    left.set_value(threads.size());
  });
  // Released after the joining thread has started, so that its join can meet a thread that is
  // still running. Without this line that join would wait forever.
  release_second.set_value();
  EXPECT_EQ(left.get_future().get(), 1u);
  EXPECT_TRUE(second_done);
  // Called from outside the owned threads, so nothing is skipped and the last one goes too.
  threads.join();
  EXPECT_EQ(threads.size(), 0u);
}

// Each wake-up registered runs once, from any copy's cancel; an ended
// registration, or a moved-from one, wakes nothing; one that comes late runs
// at once.
TEST(CancellationTest, WakesEachRegistrationOnceAndLateOnesAtOnce) {
  const base::Cancellation signal;
  int kept = 0, ended = 0, moved = 0;
  base::Cancellation::Registration keeping = signal.on_cancel([&] { ++kept; });
  // reset ends this registration before the signal is cancelled, so its counter must stay 0.
  signal.on_cancel([&] { ++ended; }).reset();
  base::Cancellation::Registration moving;
  {
    base::Cancellation::Registration first = signal.on_cancel([&] { ++moved; });
    // first is destroyed at the end of this block. As it was moved from, its destructor must leave
    // the registration alone, which now belongs to moving.
    moving = std::move(first);
  }
  EXPECT_FALSE(signal.cancelled());

  const base::Cancellation copy = signal;
  // Cancelling the copy reaches the wake-ups registered on the original, as both share one signal.
  // The second cancel must not run them again, so the counters stay at 1.
  copy.cancel();
  signal.cancel();
  EXPECT_TRUE(signal.cancelled());
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(moved, 1);

  int late = 0;
  base::Cancellation::Registration coming_late = signal.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(LogTest, FilterLevelsAndOverrides) {
  // The first item is the general level, the others apply to a module and those below it. The more
  // specific entry wins: config::app_config takes debug from config, while config::storage has its
  // own, stricter error.
  base::log::set_filter("warn,tessal_lib::config=debug,tessal_lib::config::storage=error");
  EXPECT_TRUE(base::log::enabled(base::log::Level::Warn, "tessal_lib::server"));
  EXPECT_FALSE(base::log::enabled(base::log::Level::Info, "tessal_lib::server"));
  EXPECT_TRUE(base::log::enabled(base::log::Level::Debug, "tessal_lib::config::app_config"));
  EXPECT_FALSE(base::log::enabled(base::log::Level::Warn, "tessal_lib::config::storage"));
  base::log::set_filter("off");
  EXPECT_FALSE(base::log::enabled(base::log::Level::Error, "x"));
  // With no readable level in the text the filter falls back to info, as the next two checks show.
  base::log::set_filter("bogus");
  EXPECT_TRUE(base::log::enabled(base::log::Level::Info, "x"));
  EXPECT_FALSE(base::log::enabled(base::log::Level::Debug, "x"));
  base::log::set_filter("info");
}

TEST(LogTest, FilterReportsTheItemsItCannotRead) {
  struct Row {
    const char* name;
    const char* spec;
    std::vector<std::string> unreadable;
  };
  // Case, spaces around items and empty items are accepted without a report. An unreadable item
  // does not stop the reading of those after it: in "x, y=z" both are reported, in the order they
  // were written.
  const Row rows[] = {
      {"readable", " Warn , tessal_lib::server = DEBUG ,, ", {}},
      {"unknown word", "verbose", {"verbose"}},
      {"bad override level", "info,tessal_lib::config=loud,debug", {"tessal_lib::config=loud"}},
      {"several", "x, y=z", {"x", "y=z"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(base::log::set_filter(row.spec), row.unreadable);
  }
  // What it could read still applies.
  base::log::set_filter("warn,tessal_lib::config=loud");
  // The unreadable override leaves config under the general level warn, so info stays off.
  EXPECT_FALSE(base::log::enabled(base::log::Level::Info, "tessal_lib::config"));
  base::log::set_filter("info");
}

TEST(LogTest, CaptureSeesEveryLevel) {
  base::log::set_filter("error");
  // The sink collects from its construction on and regardless of the filter: the debug record is
  // found although the filter lets just errors through.
  base::log::CaptureSink sink;
  base::log::debug("t", "[x] hidden {}", 1);
  base::log::warn("t", "[x] shown {}", 2);
  EXPECT_TRUE(sink.contains(base::log::Level::Debug, "[x] hidden 1"));
  EXPECT_EQ(sink.messages(base::log::Level::Warn), std::vector<std::string>{"[x] shown 2"});
  base::log::set_filter("info");
}

// What reaches the log file while it lives, each record without its time and
// level: spdlog's default logger writes to a string.
class LogFile {
 public:
  LogFile() : previous_(spdlog::default_logger()) {
    // The sink holds a reference to text_, not a copy, so the stream must exist for as long as the
    // logger may write.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    auto logger = std::make_shared<spdlog::logger>("file", sink);
    // The opening bracket has no partner in the pattern: the logged text itself brings the module
    // and "]", which is why the expected texts start with "t] ".
    logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %l %v");  // the program's line pattern
    spdlog::set_default_logger(logger);
  }
  // The body of a destructor runs before the members are destroyed, so the default logger stops
  // pointing at text_ before the stream goes.
  ~LogFile() { spdlog::set_default_logger(previous_); }
  std::string text() const {
    static const std::regex STAMP_AND_LEVEL(R"((^|\n)\[\S+ \S+ )");
    // Records end in the platform's line end ("\r\n" on Windows).
    static const std::regex LINE_END(SPDLOG_EOL);
    // Line ends are unified first, since the stamp pattern looks for "\n". "$1" puts back the
    // newline matched before a stamp, so that records stay on separate lines.
    return std::regex_replace(std::regex_replace(text_.str(), LINE_END, "\n"), STAMP_AND_LEVEL,
                              "$1");
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::ostringstream text_;
};

TEST(LogTest, ControlCharactersInLoggedValuesAreEscaped) {
  struct Row {
    const char* name;
    std::string value;
    std::string written;
  };
  // The second value needs its length of 12, since it contains a NUL that would otherwise end it.
  // The JSON row holds a backslash followed by a letter, not a real newline, so there is nothing
  // to escape and backslashes are not doubled.
  const std::vector<Row> rows = {
      {"a forged line", "Feed\r\n[2026-01-01T00:00:00.000Z error x] forged",
       "Feed\\r\\n[2026-01-01T00:00:00.000Z error x] forged"},
      {"terminal escape, tab, nul, delete", std::string("a\x1b[31mb\tc\0d\x7f", 12),
       "a\\u{1b}[31mb\\tc\\0d\\u{7f}"},
      {"JSON text is not escaped twice", R"({"path":"/a\nb","q":"\"x\""})",
       R"({"path":"/a\nb","q":"\"x\""})"},
      {"text outside ASCII stays", "Zürich \xd8\xa7\xd8\xaa\xd8\xb5\xd8\xa7\xd9\x84",
       "Zürich \xd8\xa7\xd8\xaa\xd8\xb5\xd8\xa7\xd9\x84"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogFile file;
    base::log::CaptureSink sink;
    base::log::warn("t", "[x] server {}", row.value);
    EXPECT_EQ(file.text(), "t] [x] server " + row.written + "\n");
    EXPECT_EQ(sink.messages(base::log::Level::Warn),
              std::vector<std::string>{"[x] server " + row.written});
  }
}

// The rule the page writes its Logs screen by too: one text, one line, in the
// file, in a quoted value and in escape_controls.
TEST(LogTest, ControlCharactersByTheSharedTable) {
  const std::vector<testing_support::ControlEscape> rows = testing_support::control_escapes();
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(rows.empty());
  for (const testing_support::ControlEscape& row : rows) {
    SCOPED_TRACE(row.written);
    EXPECT_EQ(base::log::escape_controls(row.text), row.written);
    LogFile file;
    base::log::warn("t", "[x] server {}", row.text);
    EXPECT_EQ(file.text(), "t] [x] server " + row.written + "\n");
    // Rows with a quote or a backslash are skipped, as this check expects the escaped text
    // unchanged between two added quotes.
    if (row.text.find_first_of("\"\\") == std::string::npos) {
      EXPECT_EQ(base::log::quoted(row.text), "\"" + row.written + "\"");
    }
  }
}

TEST(LogTest, BlockKeepsItsLinesIndentedUnderTheRecord) {
  LogFile file;
  // Both "\r\n" and "\n" split the block, and the following lines are indented by four spaces, so
  // "[forged] line" cannot stand at the start of a line like a record. Within a line the tab and
  // the escape character are still escaped.
  base::log::write_block(base::log::Level::Warn, "t",
                         "[x] snapshot\r\nroutes:\r\n0.0.0.0\t\x1b[1m\n[forged] line");
  EXPECT_EQ(file.text(),
            "t] [x] snapshot\n    routes:\n    0.0.0.0\\t\\u{1b}[1m\n    [forged] line\n");
}

}  // namespace
