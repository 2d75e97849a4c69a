/*
 * Tests how engine lines are cleaned, classified, masked, logged and passed to the upstream
 * monitor, and how fatal lines copy the configuration. The pure text functions are checked from a
 * table; the rest runs in a fixture with a temporary application, a manual clock and a sink that
 * captures log records. Since time moves only when a test advances the clock, copy names can be
 * computed in advance. Monitors that went down leave a watcher sleeping on that clock, which has
 * to be woken before the monitor is destroyed.
 */
#include "core/engine/sidecar_log.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/file.h"
#include "runtime/time.h"
#include "testing/control_escapes.h"
#include "testing/manual_clock.h"
#include "testing/test_app.h"

namespace {

using namespace std::chrono_literals;
using base::log::Level;
using core::sidecar::EngineLogLevel;
using core::upstream_monitor::Grace;
using core::upstream_monitor::Monitor;

constexpr std::string_view TARGET = "tessal_lib::core::sidecar";

// A line as the engine writes it: time stamp, coloured level word, coloured
// connection id, then the message.
std::string engine_line(std::string_view level_colour, std::string_view level,
                        std::string_view message) {
  // The blanks stand outside the colour codes, so " ERROR " appears only after stripping: the raw
  // text has an escape between the blank and the word. This is why classify_level is given cleaned
  // lines.
  return "+0000 2026-03-01 08:15:02 \x1b[" + std::string(level_colour) + "m" + std::string(level) +
         "\x1b[0m [\x1b[38;5;190m3412\x1b[0m 5ms] " + std::string(message);
}

// The monitor counts this message as one outbound failure, which the fixture's table relies on.
const std::string TIMEOUT_MESSAGE =
    "connection: open connection to 203.0.113.7:443 using outbound/vless[s1]: dial tcp "
    "203.0.113.7:443: i/o timeout";

TEST(EngineLogTest, StripsEscapesAndFindsTheLevel) {
  struct Row {
    // Shown by SCOPED_TRACE when a row fails, as the rows share their assertions.
    const char* name;
    std::string raw;
    std::string cleaned;
    EngineLogLevel level;
  };
  // Both spellings of the colour codes, real ESC bytes and written-out "\x1b", must come down to
  // this same text.
  const std::string cleaned_error = "+0000 2026-03-01 08:15:02 ERROR [3412 5ms] " + TIMEOUT_MESSAGE;
  // The rows pin the edges of the parser. "\x" takes two whole characters, so two "é" of two bytes
  // each vanish and "z" stays. A bracket sequence with no letter eats the line to its end. "ERROR
  // something" is Info because no blank precedes the word, while "NONFATALISH" is Fatal because
  // FATAL counts anywhere.
  const std::vector<Row> rows = {
      {"colour codes", engine_line("31", "ERROR", TIMEOUT_MESSAGE), cleaned_error,
       EngineLogLevel::Error},
      {"colour codes written out",
       "+0000 2026-03-01 08:15:02 \\x1b[31mERROR\\x1b[0m [\\x1b[38;5;190m3412\\x1b[0m 5ms] " +
           TIMEOUT_MESSAGE,
       cleaned_error, EngineLogLevel::Error},
      {"bracket sequence after a backslash", "a \\[1mWARN\\[0m b", "a WARN b",
       EngineLogLevel::Warn},
      {"escape without a bracket keeps the next character", "a \x1bZ b", "a Z b",
       EngineLogLevel::Info},
      {"unterminated sequence eats the rest", "kept \x1b[38;5;1", "kept ", EngineLogLevel::Info},
      {"two backslashes both go", "a\\\\b", "ab", EngineLogLevel::Info},
      {"\\x takes two characters even if not ASCII", "a\\x\xc3\xa9\xc3\xa9z", "az",
       EngineLogLevel::Info},
      {"windows path loses its separators", "a WARN open C:\\Users\\me\\cfg.json",
       "a WARN open C:Usersmecfg.json", EngineLogLevel::Warn},
      {"level word first has no blank before it", "ERROR something", "ERROR something",
       EngineLogLevel::Info},
      {"lower-case hint at the end", "dial failed: error", "dial failed: error",
       EngineLogLevel::Info},
      {"word with a colon", "router: ERROR: bad", "router: ERROR: bad", EngineLogLevel::Info},
      {"lower-case word between blanks", "x warn y", "x warn y", EngineLogLevel::Warn},
      {"FATAL inside a word", "a NONFATALISH b", "a NONFATALISH b", EngineLogLevel::Fatal},
      {"FATAL wins over ERROR", "x ERROR fatal", "x ERROR fatal", EngineLogLevel::Fatal},
      {"debug", "x DEBUG y", "x DEBUG y", EngineLogLevel::Debug},
      {"non-ASCII text kept", "caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93",
       EngineLogLevel::Info},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string cleaned = core::sidecar::strip_escapes(row.raw);
    EXPECT_EQ(cleaned, row.cleaned);
    // The level is taken from the actual cleaned text, so a row whose stripping goes wrong may
    // fail on both checks.
    EXPECT_EQ(core::sidecar::classify_level(cleaned), row.level);
  }
}

// Holds what a line handler needs: an application with its own data directory, a monitor, a
// controller secret and the log sink. The order of the members matters, because app_ is built from
// clock_ and the destructor still uses the monitor, the application and the clock.
class EngineLogLineTest : public ::testing::Test {
 protected:
  EngineLogLineTest() : app_(testing_support::TestApp::Options{.clock = clock_}) {
    // The fatal-line tests write the configuration here, so the directory must exist first.
    std::filesystem::create_directories(app_.data_dir());
  }
  ~EngineLogLineTest() override {
    // The watcher of a "down" ends at its next check once retired.
    monitor_.reset(app_.handle(), Grace::Off);
    if (monitor_.running_watchers() > 0) {
      // The watcher must already be sleeping when the clock moves; time advanced before its wait
      // began would not wake it.
      EXPECT_TRUE(clock_->await_sleepers(1));
      clock_->advance(core::upstream_monitor::WATCHER_INTERVAL);
    }
  }

  void feed(std::string_view line) {
    core::sidecar::log_singbox_stderr_line(line, app_.handle(), controller_, monitor_);
  }

  std::vector<std::string> fatal_copies() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(app_.data_dir())) {
      const std::string name = base::utf8::path_text(entry.path().filename());
      if (core::sidecar::is_fatal_copy_name(name)) names.push_back(name);
    }
    // A directory listing has no fixed order; sorted names can be compared with a list, and their
    // stamps put them in order of time.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Builds the name on its own from the manual clock instead of calling the code under test. It
  // holds only until the clock is next advanced.
  std::string copy_name_now() const {
    std::string stamp = base::file_stamp_utc(clock_->utc_now());
    stamp.pop_back();
    return "sing-box-config-FATAL-" + stamp + ".json";
  }

  void write_config(std::string_view text) const {
    ASSERT_TRUE(platform::write_file_durably(app_.data_dir() / "sing-box-config.json", text));
  }

  // Declared before app_, whose options copy this pointer in the constructor's initializer list;
  // the other way round the application would be given a pointer not yet set.
  std::shared_ptr<testing_support::ManualClock> clock_ =
      std::make_shared<testing_support::ManualClock>();
  Monitor monitor_;
  // The controller secret in use: none unless a test sets one.
  core::sidecar::ClashApiSecret controller_;
  testing_support::TestApp app_;
  base::log::CaptureSink sink_;
};

TEST_F(EngineLogLineTest, LogsErrorsAndWarningsAndFeedsTheMonitor) {
  struct Row {
    const char* name;
    std::string line;
    // The one line expected in the diagnostic log, if any.
    std::optional<Level> level;
    // Compared only when `level` is set; rows that expect no log entry leave it blank.
    std::string message;
    // Notes added by the row's own line, on top of the three failures made beforehand.
    std::size_t failures;
    std::size_t successes;
  };
  // Logging and monitoring are checked side by side because they are independent: "ERROR
  // connection: ..." at the start of a line is Info and not logged, yet its refused connection
  // counts as a failure. The HTTP inbound rows separate a client that went away, which is silent,
  // from a malformed request and from an EOF on another inbound, which stay errors. The blank row
  // has nothing left after stripping and trimming, so it reaches neither the log nor the monitor.
  const std::vector<Row> rows = {
      {"coloured dial timeout", engine_line("31", "ERROR", TIMEOUT_MESSAGE), Level::Error,
       "[sing-box stderr] +0000 2026-03-01 08:15:02 ERROR [3412 5ms] " + TIMEOUT_MESSAGE, 1, 0},
      {"warning", engine_line("33", "WARN", "dns: exchange failed"), Level::Warn,
       "[sing-box stderr] +0000 2026-03-01 08:15:02 WARN [3412 5ms] dns: exchange failed", 0, 0},
      {"info is not forwarded", engine_line("36", "INFO", "router: updated"), std::nullopt, "", 0,
       0},
      {"debug is not forwarded", engine_line("37", "DEBUG", "x"), std::nullopt, "", 0, 0},
      {"vless success at the start of the line",
       "\x1b[36mINFO\x1b[0m[0012] outbound/vless[s1]: outbound connection to 203.0.113.7:443",
       std::nullopt, "", 0, 1},
      {"leading ERROR is INFO, its failure still counts",
       "ERROR connection: open connection to x using outbound/vless[s1]: connection refused",
       std::nullopt, "", 1, 0},
      // The real HTTP inbound, for every keep-alive connection a client
      // closes: noise. Anything else it cannot read stays an error.
      {"closed keep-alive connection",
       "+0000 2026-12-16 06:03:52 \x1b[31mERROR\x1b[0m [\x1b[38;5;120m541813871\x1b[0m 0ms] "
       "inbound/http[http-in]: process connection from 127.0.0.1:55166: read http request: EOF",
       std::nullopt, "", 0, 0},
      {"closed while the reply was relayed",
       "+0000 2026-12-16 06:03:51 \x1b[31mERROR\x1b[0m [\x1b[38;5;117m445940581\x1b[0m 6ms] "
       "inbound/http[http-in]: process connection from 127.0.0.1:55164: read http request: read "
       "tcp 127.0.0.1:18080->127.0.0.1:55164: use of closed network connection",
       std::nullopt, "", 0, 0},
      {"reset by the client",
       "+0000 2026-12-16 06:03:51 ERROR [445940581 6ms] inbound/http[http-in]: process "
       "connection from 127.0.0.1:55164: read http request: read tcp "
       "127.0.0.1:18080->127.0.0.1:55164: connection reset by peer",
       std::nullopt, "", 0, 0},
      {"a request it cannot read",
       "+0000 2026-12-16 06:03:51 ERROR [445940581 6ms] inbound/http[http-in]: process "
       "connection from 127.0.0.1:55164: read http request: malformed HTTP request",
       Level::Error,
       "[sing-box stderr] +0000 2026-12-16 06:03:51 ERROR [445940581 6ms] inbound/http[http-in]: "
       "process connection from 127.0.0.1:55164: read http request: malformed HTTP request",
       0, 0},
      {"EOF from another inbound",
       "+0000 2026-12-16 06:03:51 ERROR [1 0ms] inbound/socks[socks-in]: process connection from "
       "127.0.0.1:1: EOF",
       Level::Error,
       "[sing-box stderr] +0000 2026-12-16 06:03:51 ERROR [1 0ms] inbound/socks[socks-in]: "
       "process connection from 127.0.0.1:1: EOF",
       0, 0},
      {"blank after trimming", " \t \x1b[0m \\x1b[31m ", std::nullopt, "", 0, 0},
      {"empty", "", std::nullopt, "", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new monitor for each row keeps the counts from adding up across the table.
    Monitor monitor;
    // Down first, so that a success is recorded too.
    for (int i = 0; i < 3; ++i) monitor.note_outbound_failure(app_.handle());
    // Cleared after the three prepared failures, so that only records caused by the row's line are
    // examined.
    sink_.clear();
    core::sidecar::log_singbox_stderr_line(row.line, app_.handle(), controller_, monitor);
    std::vector<base::log::Record> lines;
    // The monitor may log as well; only records with the engine log's target are counted.
    for (auto& record : sink_.records()) {
      if (record.target == TARGET) lines.push_back(record);
    }
    if (row.level) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, *row.level);
      EXPECT_EQ(lines[0].message, row.message);
    } else {
      EXPECT_TRUE(lines.empty());
    }
    const auto state = monitor.snapshot();
    // The three prepared failures are still in the snapshot, so a row with one failure expects 4.
    EXPECT_EQ(state.failures.size(), 3 + row.failures);
    EXPECT_EQ(state.successes.size(), row.successes);
    // The three failures started a watcher, and this monitor ends with the loop body. It is reset,
    // its watcher is awaited in its sleep and then woken by one interval, so that it can finish
    // before the next row.
    monitor.reset(app_.handle(), Grace::Off);
    ASSERT_TRUE(clock_->await_sleepers(1));
    clock_->advance(core::upstream_monitor::WATCHER_INTERVAL);
  }
}

// An engine line is one line of the diagnostic log, whatever it quotes (a
// reply, a host name): its controls and line separators are written out.
// Escape sequences and backslashes are the engine's own markup, stripped
// before (above), so the rows holding them are left to that test.
TEST_F(EngineLogLineTest, ControlsInAnEngineLineAreWrittenOut) {
  const std::vector<testing_support::ControlEscape> rows = testing_support::control_escapes();
  ASSERT_FALSE(rows.empty());
  // The " ERROR " in it makes the line one that is logged; a line classed as Info would leave
  // nothing to compare.
  const std::string head = "+0000 2026-12-16 06:03:51 ERROR [1 0ms] dns: reply ";
  std::size_t fed = 0;
  for (const testing_support::ControlEscape& row : rows) {
    if (row.text.find_first_of("\x1b\\") != std::string::npos) continue;
    SCOPED_TRACE(row.written);
    sink_.clear();
    // The closing " end" keeps the control character inside the line. At the end, trimming could
    // remove a line break before it is written out.
    feed(head + row.text + " end");
    ++fed;
    std::vector<std::string> lines;
    for (auto& record : sink_.records()) {
      if (record.target == TARGET) lines.push_back(record.message);
    }
    // Comparing the whole list also proves that the quoted text did not split the entry into two
    // records.
    EXPECT_EQ(lines, std::vector<std::string>{"[sing-box stderr] " + head + row.written + " end"});
  }
  // Guards against a test that passes without testing: the skip above must leave at least 8 rows.
  EXPECT_GE(fed, 8u);
}

// A line that quotes a credential of the running document, or the
// controller secret, reaches the diagnostic log masked.
TEST_F(EngineLogLineTest, CredentialsAndTheControllerSecretAreMaskedInEveryLoggedLine) {
  // The document is put together around this value so that the expected lines can quote the same
  // one. The password is full of characters that have a meaning in patterns, which shows that
  // secrets are compared as plain text.
  const std::string uuid = "5ec7a1e0-0b7e-4c41-9d1e-3f0a2b9c8d7e";
  write_config(R"({"outbounds":[{"type":"vless","tag":"a","uuid":")" + uuid +
               R"(","tls":{"reality":{"public_key":"PbK-1","short_id":"ab12"}}},)"
               R"({"type":"trojan","tag":"b","password":"w#*@!kT4$r"}],)"
               R"("experimental":{"clash_api":{"secret":"ctl-0123"}}})");
  // The fixture's controller_ is still unset here, so "ctl-0123" can be masked only because the
  // document contains it.
  core::sidecar::remember_engine_document(app_.data_dir() / "sing-box-config.json");
  struct Row {
    const char* name;
    std::string line;
    Level level;
    std::string logged;
  };
  const std::vector<Row> rows = {
      {"fatal line quoting the uuid and the password",
       "FATAL[0000] decode config: outbounds[0]: invalid uuid " + uuid + " or password w#*@!kT4$r",
       Level::Error,
       "[sing-box FATAL] FATAL[0000] decode config: outbounds[0]: invalid uuid *** or password "
       "***"},
      {"error line quoting the controller secret",
       engine_line("31", "ERROR", "clash-api: unauthorized: Bearer ctl-0123"), Level::Error,
       "[sing-box stderr] +0000 2026-03-01 08:15:02 ERROR [3412 5ms] clash-api: unauthorized: "
       "Bearer ***"},
      {"warning quoting REALITY values twice",
       engine_line("33", "WARN", "reality: PbK-1/ab12 PbK-1"), Level::Warn,
       "[sing-box stderr] +0000 2026-03-01 08:15:02 WARN [3412 5ms] reality: ***/*** ***"},

      {"error line quoting a visited address with its query",
       engine_line("31", "ERROR",
                   "connection: open connection to example.com:80 using outbound/vless[a]: Get "
                   "\"http://example.com/ip?token=tk-77&u=1\": EOF"),
       Level::Error,
       "[sing-box stderr] +0000 2026-03-01 08:15:02 ERROR [3412 5ms] connection: open connection "
       "to example.com:80 using outbound/vless[a]: Get \"http://example.com/***?***\": EOF"},
      {"warning quoting an address with a token in its path",
       engine_line(
           "33", "WARN",
           "dial wss://cdn.example.com/link/9f86d081884c7d659a2feaa0c55ad015/vless: timeout"),
       Level::Warn,
       "[sing-box stderr] +0000 2026-03-01 08:15:02 WARN [3412 5ms] dial "
       "wss://cdn.example.com/link/***/vless: timeout"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink_.clear();
    feed(row.line);
    // `at` throws when nothing was logged at that level, so a missing entry fails the test instead
    // of reading past the end.
    EXPECT_EQ(sink_.messages(row.level).at(0), row.logged);
  }

  // The engine being replaced may still write: the previous document's
  // credentials stay masked once the next one is remembered.
  write_config(R"({"outbounds":[{"type":"trojan","tag":"c","password":"next-pw"}]})");
  core::sidecar::remember_engine_document(app_.data_dir() / "sing-box-config.json");
  // After the second call the first document is the previous one and the new one is current, so
  // one text quoting both must lose both.
  EXPECT_EQ(core::sidecar::mask_engine_secrets("old " + uuid + " new next-pw", controller_),
            "old *** new ***");
  // And the controller secret in use, as the engine record holds it.
  controller_.set("ctl-key");
  EXPECT_EQ(core::sidecar::mask_engine_secrets("next-pw ctl-key", controller_), "*** ***");
}

// The manual clock stands still between the two feeds, so both copies get the same name. One file
// holding the second content shows that the later copy replaced the earlier one whole.
TEST_F(EngineLogLineTest, AFatalLineCopiesTheConfigurationOncePerSecond) {
  write_config("{\"first\":1}");
  // Taken before the line is fed; the stamp stays valid because nothing advances the clock in this
  // test.
  const std::string name = copy_name_now();
  feed("FATAL[0000] start service: bind: address already in use");
  EXPECT_TRUE(sink_.contains(
      Level::Error, "[sing-box FATAL] FATAL[0000] start service: bind: address already in use"));
  EXPECT_EQ(fatal_copies(), std::vector<std::string>{name});

  // The same second: the second copy replaces the first.
  write_config("{\"second\":2}");
  // Lower case and in the middle of the line, yet still fatal, so it takes the same copying path.
  feed("x fatal again");
  EXPECT_EQ(fatal_copies(), std::vector<std::string>{name});
  EXPECT_EQ(platform::read_file(app_.data_dir() / base::utf8::to_path(name)).value(),
            "{\"second\":2}");
  EXPECT_FALSE(sink_.contains(Level::Warn, "config copy failed"));
}

// Two causes are covered: first the data directory holds no configuration, then the directory
// itself cannot be determined. Each must end in a warning that carries the cause, with nothing
// thrown to the caller.
TEST_F(EngineLogLineTest, AFailedCopyIsLoggedAndNothingElseHappens) {
  feed("FATAL[0000] x");
  EXPECT_TRUE(sink_.contains(
      Level::Warn, "[sing-box FATAL] config copy failed: sing-box-config.json does not exist"));
  EXPECT_TRUE(fatal_copies().empty());

  app_.fail_data_dir("no data dir");
  // Drops the first warning, so the check below can be met only by the second failure.
  sink_.clear();
  feed("FATAL[0000] x");
  EXPECT_TRUE(sink_.contains(Level::Warn, "[sing-box FATAL] config copy failed: no data dir"));
}

TEST_F(EngineLogLineTest, OnlyTheNewestFiveCopiesAreKept) {
  write_config("{}");
  // Six old copies and the new one make seven, so the two oldest, old[0] and old[1], must go.
  // Their content is empty because pruning looks at names alone.
  const std::vector<std::string> old = {
      "sing-box-config-FATAL-20200101T000000.json", "sing-box-config-FATAL-20200101T000001.json",
      "sing-box-config-FATAL-20200102T000000.json", "sing-box-config-FATAL-20210101T000000.json",
      "sing-box-config-FATAL-20220101T000000.json", "sing-box-config-FATAL-20230101T000000.json"};
  // Names of other shapes are not copies and stay.
  const std::vector<std::string> others = {"sing-box-config-FATAL-notes.json",
                                           "sing-box-config-FATAL-20200101T000000.json.bak",
                                           "sing-box-config.json"};
  for (const auto& name : old)
    ASSERT_TRUE(platform::write_file_durably(app_.data_dir() / base::utf8::to_path(name), ""));
  for (const auto& name : others) {
    // write_config has already made this one; writing it again would only empty it.
    if (name != "sing-box-config.json") {
      ASSERT_TRUE(platform::write_file_durably(app_.data_dir() / base::utf8::to_path(name), ""));
    }
  }
  const std::string newest = copy_name_now();
  feed("FATAL[0000] x");
  // The expected order is sorted by name, so the clock's stamp has to be later than that of
  // old[5].
  EXPECT_EQ(fatal_copies(), (std::vector<std::string>{old[2], old[3], old[4], old[5], newest}));
  for (const auto& name : others)
    EXPECT_TRUE(std::filesystem::exists(app_.data_dir() / base::utf8::to_path(name)));
}

}  // namespace
