/*
 * Checks the activity log through its public methods and through the bytes of logs.json, in a data
 * directory that a TestApp provides. Additions reach the disk from a job on another thread, so a
 * test has to wait for that job, call flush() or let the manager end before it reads them in the
 * file; clearing writes at once and needs none of this. A second manager on the same directory
 * stands for a restart. Later tests hold the blocking pool, or edit a store file in the middle of
 * a write, to force one order of events.
 */
#include "core/activity/logs.h"

#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/utf8.h"
#include "testing/files.h"
#include "testing/outside_edit.h"
#include "testing/test_app.h"

namespace {

namespace fs = std::filesystem;
using core::logs::LogEntry;
using core::logs::LogManager;
using testing_support::read_file;
using testing_support::write_file;

// The messages are m0, m1 and so on, oldest first, so a test can tell from the oldest message left
// how many entries were dropped.
std::string entries_json(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ",";
    text += R"({"timestamp":"2025-01-01T00:00:00+00:00","level":"info","message":"m)" +
            std::to_string(i) + "\"}";
  }
  return text + "]";
}

TEST(LogManagerTest, AddGetExportAndFileForm) {
  testing_support::TestApp app;
  LogManager logs(app.handle());
  EXPECT_TRUE(logs.get_logs().empty());
  EXPECT_EQ(logs.export_logs(), "");
  logs.add_entry("info", "Connected to A");
  logs.add_entry("error", "Failed: B");
  auto newest_first = logs.get_logs();
  ASSERT_EQ(newest_first.size(), 2u);
  EXPECT_EQ(newest_first[0].message, "Failed: B");
  // The fraction of a second may be absent or have 3, 6 or 9 digits, and UTC must be written as
  // +00:00, not Z.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  EXPECT_TRUE(std::regex_match(newest_first[0].timestamp, stamp));
  EXPECT_EQ(logs.export_logs(), "[" + newest_first[1].timestamp + "] [INFO] Connected to A\n[" +
                                    newest_first[0].timestamp + "] [ERROR] Failed: B");
  logs.flush();
  const std::string file = read_file(app.data_dir() / "logs.json");
  // rfind with position 0 is a prefix test: the file must begin with an indented list whose first
  // field is the timestamp.
  EXPECT_EQ(file.rfind("[\n  {\n    \"timestamp\": \"", 0), 0u) << file;
  EXPECT_NE(
      file.find("\",\n    \"level\": \"info\",\n    \"message\": \"Connected to A\"\n  },\n  {"),
      std::string::npos);
}

TEST(LogManagerTest, CapKeepsNewestTenThousand) {
  testing_support::TestApp app;
  write_file(app.data_dir() / "logs.json", entries_json(12'000));
  base::log::CaptureSink log;
  LogManager logs(app.handle());
  EXPECT_TRUE(log.contains(base::log::Level::Info, "Loaded 12000 log entries"));
  // Loading does not apply the cap; the list stays at 12,000 until the next addition trims it.
  EXPECT_EQ(logs.get_logs().size(), 12'000u);
  logs.add_entry("info", "newest");
  // 12,000 loaded and 1 added make 12,001, so 2,001 entries go, m0 to m2000, and m2001 becomes the
  // oldest.
  auto entries = logs.get_logs();
  ASSERT_EQ(entries.size(), 10'000u);
  EXPECT_EQ(entries.front().message, "newest");
  EXPECT_EQ(entries.back().message, "m2001");  // The 2,001 oldest are gone.
  logs.flush();
  LogManager reloaded(app.handle());
  EXPECT_EQ(reloaded.get_logs().size(), 10'000u);
  EXPECT_EQ(reloaded.get_logs().front().message, "newest");
}

TEST(LogManagerTest, TenThousandAndFirstDropsTheOldest) {
  testing_support::TestApp app;
  write_file(app.data_dir() / "logs.json", entries_json(10'000));
  LogManager logs(app.handle());
  // At exactly the cap one addition pushes out one entry: m0 goes and m1 is the oldest.
  logs.add_entry("info", "last");
  auto entries = logs.get_logs();
  ASSERT_EQ(entries.size(), 10'000u);
  EXPECT_EQ(entries.back().message, "m1");
}

TEST(LogManagerTest, UnusableFilesStartEmptyAndAreLeftAlone) {
  // An object in place of the list, an entry without its message, and a byte that is not UTF-8:
  // each makes the whole file unusable, and loading must not touch its bytes.
  for (std::string text : {std::string("{}"), std::string(R"([{"timestamp":"t","level":"info"}])"),
                           std::string("[\"\xff\"]")}) {
    SCOPED_TRACE(text);
    testing_support::TestApp app;
    write_file(app.data_dir() / "logs.json", text);
    base::log::CaptureSink log;
    LogManager logs(app.handle());
    EXPECT_TRUE(logs.get_logs().empty());
    EXPECT_TRUE(log.contains(base::log::Level::Info, "Loaded 0 log entries"));
    EXPECT_EQ(read_file(app.data_dir() / "logs.json"), text);
  }
}

// Starting empty must not cost the user the old file: the first save sets its exact bytes aside
// before the new list takes its place.
TEST(LogManagerTest, UnusableFileIsKeptAsideByTheFirstSave) {
  for (std::string text :
       {std::string(R"([{"timestamp":"t","level":"info"}])"),
        std::string("[{\"timestamp\":\"t\",\"level\":\"info\",\"message\":\"\xff\"}]")}) {
    SCOPED_TRACE(text);
    testing_support::TestApp app;
    write_file(app.data_dir() / "logs.json", text);
    LogManager logs(app.handle());
    logs.add_entry("info", "first");
    logs.flush();
    EXPECT_EQ(testing_support::kept_aside(app.data_dir(), "logs.json"),
              std::vector<std::string>{text});
    // Only "first" comes back, so setting an unusable file aside adds no entry of its own, unlike
    // the outside edits tested further down.
    EXPECT_EQ(LogManager(app.handle()).get_logs().size(), 1u);
  }
}

// An entry may also be a plain array in field order: timestamp, level, message. The level keeps
// its spelling in memory, and only the export puts it in upper case.
TEST(LogManagerTest, PositionalEntryLoadsAndIsWrittenBackAsObject) {
  testing_support::TestApp app;
  write_file(app.data_dir() / "logs.json", R"([["2025-01-01T00:00:00+00:00","Warn","old"]])");
  LogManager logs(app.handle());
  ASSERT_EQ(logs.get_logs().size(), 1u);
  EXPECT_EQ(logs.export_logs(), "[2025-01-01T00:00:00+00:00] [WARN] old");
  EXPECT_EQ(logs.get_logs()[0].level, "Warn");
  logs.add_entry("info", "new");
  logs.flush();
  EXPECT_NE(read_file(app.data_dir() / "logs.json").find("\"message\": \"old\""),
            std::string::npos);
}

TEST(LogManagerTest, ClearWritesEmptyListAndReportsSaveFailure) {
  testing_support::TestApp app;
  LogManager logs(app.handle());
  logs.add_entry("info", "x");
  ASSERT_TRUE(logs.clear_logs());
  EXPECT_TRUE(logs.get_logs().empty());
  // Read without a flush(), because clear_logs() has written the file by the time it returns.
  EXPECT_EQ(read_file(app.data_dir() / "logs.json"), "[]");

  // From here on the directory cannot be resolved, so every save fails. An addition only logs that
  // and stays in memory, while clearing hands the error to its caller.
  app.fail_data_dir("gone");
  base::log::CaptureSink log;
  logs.add_entry("info", "kept in memory");
  logs.flush();
  EXPECT_TRUE(log.contains(base::log::Level::Error,
                           "Failed to save logs: Failed to get app data dir: gone"));
  EXPECT_EQ(logs.get_logs().size(), 1u);
  auto cleared = logs.clear_logs();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message, "Failed to get app data dir: gone");
}

TEST(LogManagerTest, MissingDataDirAtStart) {
  testing_support::TestApp app;
  // Set before the manager is built, so that the constructor itself meets the failure; it logs it
  // and goes on with an empty log.
  app.fail_data_dir("no dir");
  base::log::CaptureSink log;
  LogManager logs(app.handle());
  EXPECT_TRUE(
      log.contains(base::log::Level::Error,
                   "Failed to ensure data dir for logs: Failed to get app data dir: no dir"));
  EXPECT_TRUE(log.contains(base::log::Level::Info, "Loaded 0 log entries"));
}

// Additions are saved by one job on the blocking pool, which takes along
// every addition made before it runs; the manager's end saves what is left.
TEST(LogManagerTest, AdditionsAreSavedTogetherByTheBlockingPoolOrAtTheEnd) {
  // With a single blocking thread, one waiting job holds back everything queued behind it, which
  // lets the test decide when the save job runs.
  testing_support::TestApp app(testing_support::TestApp::Options{.blocking_threads = 1});
  // Reads the file afresh at each call; a file that is missing or cannot be read gives an empty
  // list.
  auto file_messages = [&] {
    std::vector<std::string> messages;
    auto read = config::storage::read_json<std::vector<LogEntry>>(app.data_dir() / "logs.json");
    if (read) {
      for (const LogEntry& entry : *read) messages.push_back(entry.message);
    }
    return messages;
  };
  // The one blocking thread waits at the gate until the test opens it.
  auto hold_pool = [&app] {
    // A shared future keeps the job's closure copyable. Destroying the promise unset would also
    // end the wait, so the thread cannot stay blocked for good.
    auto gate = std::make_shared<std::promise<void>>();
    app.runtime().spawn_blocking([opened = gate->get_future().share()] { opened.wait(); }, "test",
                                 "[gate]");
    return gate;
  };
  // Waits for the pool to catch up: on the one thread, a job queued now finishes after those
  // queued before it. The runtime is passed as a parameter because a coroutine's frame keeps its
  // parameters but not its lambda's captures.
  auto after_queued_jobs = [&app] {
    app.runtime().block_on([](base::runtime::Runtime& runtime) -> base::runtime::Task<void> {
      base::runtime::Task<bool> queued_last = runtime.run_blocking([] { return true; });
      co_await std::move(queued_last);
    }(app.runtime()));
  };
  // Declared outside the block so that the gate is still closed when the manager inside it ends.
  std::shared_ptr<std::promise<void>> gate;
  {
    LogManager logs(app.handle());
    gate = hold_pool();
    logs.add_entry("info", "a");
    logs.add_entry("info", "b");
    logs.add_entry("error", "c");
    // With the pool held, the three entries are in memory but not yet in the file.
    EXPECT_EQ(logs.get_logs().size(), 3u);
    EXPECT_TRUE(file_messages().empty());
    gate->set_value();
    after_queued_jobs();
    EXPECT_EQ(file_messages(), (std::vector<std::string>{"a", "b", "c"}));

    gate = hold_pool();
    logs.add_entry("info", "d");
    // The pool is held again, so "d" can reach the file only if flush() writes on the calling
    // thread instead of waiting for the queued job.
    logs.flush();
    EXPECT_EQ(file_messages().back(), "d");
    logs.add_entry("info", "e");
  }
  // "e" was never flushed and the gate is still closed, so the manager's end must have written it.
  EXPECT_EQ(file_messages(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // The job queued for "d" runs only now, after the manager has gone. It must find its shared
  // state alive and nothing left to write.
  gate->set_value();
  after_queued_jobs();
  EXPECT_EQ(file_messages().size(), 5u);
}

// A version of a store file of the data directory that a write keeps aside
// from an outside edit is one entry of the log, naming the copy: a store's
// write, and the log's own save or clearing, whose write then holds it too.
TEST(LogManagerTest, ACopyKeptAsideFromAnOutsideEditIsAnEntry) {
  struct Row {
    const char* name;
    const char* file;
    std::function<void(LogManager&, const fs::path&)> write;
    std::size_t entries;  // in the log afterwards
  };
  // The counts include the warning: "first" and the warning make 2, "second" makes it 3, and
  // clearing drops "first" and leaves the warning alone, 1.
  const Row rows[] = {
      {"a store's write", "servers.json",
       [](LogManager&, const fs::path& path) {
         // A failed ASSERT leaves only this lambda; the loop below still goes on to its own
         // checks.
         ASSERT_TRUE(config::storage::write_json(path, base::json::Value::object()));
       },
       2},
      {"the log's save", "logs.json",
       [](LogManager& logs, const fs::path&) {
         logs.add_entry("info", "second");
         logs.flush();
       },
       3},
      {"the log's clearing", "logs.json",
       [](LogManager& logs, const fs::path&) { ASSERT_TRUE(logs.clear_logs()); }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TestApp app;
    LogManager logs(app.handle());
    const fs::path path = app.data_dir() / base::utf8::to_path(row.file);
    logs.add_entry("info", "first");
    logs.flush();
    // The edit needs a file to change. The flush has created logs.json, but servers.json has to be
    // made here.
    if (!fs::exists(path)) {
      ASSERT_TRUE(config::storage::write_json(path, base::json::Value::array()));
    }
    // The edit strikes just before the store replaces the file and only appends a newline, so the
    // JSON means the same and the bytes alone differ.
    testing_support::OutsideEditor editor;
    editor.arm(path, testing_support::EditWindow::BeforeReplace, testing_support::EditKind::InPlace,
               [](const std::string& text) { return text + "\n"; });
    row.write(logs, path);
    // Without this check, an edit that never happened would look like a store that failed to keep
    // a copy.
    ASSERT_TRUE(editor.written());
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(app.data_dir())) {
      if (base::utf8::path_text(entry.path().filename())
              .rfind(std::string(row.file) + ".outside-", 0) == 0) {
        copies.push_back(entry.path().filename());
      }
    }
    ASSERT_EQ(copies.size(), 1u);
    const std::string message = std::string(row.file) +
                                " was changed from outside while Tessal saved it; that version was "
                                "kept as " +
                                base::utf8::path_text(copies[0]);
    const auto entries = logs.get_logs();
    ASSERT_EQ(entries.size(), row.entries);
    EXPECT_EQ(entries.front().level, "warning");
    EXPECT_EQ(entries.front().message, message);
    // The warning is itself an addition, so it needs a save as well. The file is oldest first,
    // which puts it at the back there and at the front of get_logs().
    logs.flush();
    auto saved = config::storage::read_json<std::vector<LogEntry>>(app.data_dir() / "logs.json");
    ASSERT_TRUE(saved && !saved->empty());
    EXPECT_EQ(saved->back().message, message);
  }
}

TEST(LogManagerTest, UpperCaseOfLevels) {
  EXPECT_EQ(core::logs::to_upper("info"), "INFO");
  EXPECT_EQ(core::logs::to_upper("Warn"), "WARN");
  // The literal is split because the "e" after \x9f is a hexadecimal digit and would be read as
  // part of the escape. One "ß" grows into two letters, and each "é" (C3 A9) becomes "É" (C3 89).
  EXPECT_EQ(core::logs::to_upper("stra\xc3\x9f"
                                 "e \xc3\xa9t\xc3\xa9"),
            "STRASSE \xc3\x89T\xc3\x89");
}

}  // namespace
