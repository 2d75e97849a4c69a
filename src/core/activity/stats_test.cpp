/*
 * Checks the traffic statistics through StatsManager and the bytes of stats.json, and the memory
 * figures with their display texts. The statistics tests follow one path: write or record
 * something, then compare memory, the file and sometimes a second manager that loads the same
 * directory as a restart would. Saves happen inside the call that makes the change, so the file
 * can be read straight afterwards.
 */
#include "core/activity/stats.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "base/log.h"
#include "core/activity/memory.h"
#include "testing/files.h"
#include "testing/test_app.h"

namespace {

namespace fs = std::filesystem;
using core::stats::StatsData;
using core::stats::StatsManager;
using testing_support::read_file;
using testing_support::write_file;

TEST(StatsManagerTest, RecordsSessionsInMemoryAndFile) {
  testing_support::TestApp app;
  StatsManager stats(app.handle());
  ASSERT_TRUE(stats.record_session("s1", "e1", 100, 200, "A"));
  ASSERT_TRUE(stats.record_session("s2", "e2", 50, 25, "B"));
  const StatsData data = stats.get_stats();
  EXPECT_EQ(data.total_upload, 150u);
  EXPECT_EQ(data.total_download, 225u);
  ASSERT_EQ(data.sessions.size(), 2u);
  EXPECT_EQ(data.sessions[1].server_name, "B");
  // Pins the exact file form: fields in the order of json_fields(), two spaces of indent and no
  // newline at the end.
  EXPECT_EQ(
      read_file(app.data_dir() / "stats.json"),
      "{\n  \"total_upload\": 150,\n  \"total_download\": 225,\n  \"sessions\": [\n"
      "    {\n      \"started_at\": \"s1\",\n      \"ended_at\": \"e1\",\n      \"upload\": 100,\n"
      "      \"download\": 200,\n      \"server_name\": \"A\"\n    },\n"
      "    {\n      \"started_at\": \"s2\",\n      \"ended_at\": \"e2\",\n      \"upload\": 50,\n"
      "      \"download\": 25,\n      \"server_name\": \"B\"\n    }\n  ]\n}");
  // Equality covers the totals and both sessions, so nothing may be lost on the way through the
  // file.
  StatsManager reloaded(app.handle());
  EXPECT_EQ(reloaded.get_stats(), data);
}

TEST(StatsManagerTest, TotalsWrapAndAreNotRecomputed) {
  testing_support::TestApp app;
  // The upload total is 2^64 - 1, the largest value. Totals without any session show that loading
  // takes them as stored instead of adding up the list.
  write_file(app.data_dir() / "stats.json",
             R"({"total_upload": 18446744073709551615, "total_download": 20, "sessions": []})");
  base::log::CaptureSink log;
  StatsManager stats(app.handle());
  EXPECT_TRUE(log.contains(base::log::Level::Info,
                           "Loaded stats: 18446744073709551615 up, 20 down, 0 sessions"));
  ASSERT_TRUE(stats.record_session("s", "e", 2, 5, "X"));
  // 2^64 - 1 plus 2 wraps to 1, while the download total is a plain 20 + 5.
  EXPECT_EQ(stats.get_stats().total_upload, 1u);
  EXPECT_EQ(stats.get_stats().total_download, 25u);
}

TEST(StatsManagerTest, ResetAndUnusableFiles) {
  testing_support::TestApp app;
  StatsManager stats(app.handle());
  ASSERT_TRUE(stats.record_session("s", "e", 1, 1, "X"));
  ASSERT_TRUE(stats.reset_stats());
  EXPECT_EQ(stats.get_stats(), StatsData{});
  EXPECT_EQ(read_file(app.data_dir() / "stats.json"),
            "{\n  \"total_upload\": 0,\n  \"total_download\": 0,\n  \"sessions\": []\n}");

  // The first text lacks the session list and the second has a negative total. Either makes the
  // whole file unusable: the good fields are not taken over, and the file stays as it was.
  for (std::string text :
       {std::string(R"({"total_upload": 1, "total_download": 2})"),
        std::string(R"({"total_upload": -1, "total_download": 2, "sessions": []})")}) {
    SCOPED_TRACE(text);
    // A fresh application for each text, so that its directory holds no file from the round
    // before.
    testing_support::TestApp other;
    write_file(other.data_dir() / "stats.json", text);
    base::log::CaptureSink log;
    StatsManager loaded(other.handle());
    EXPECT_EQ(loaded.get_stats(), StatsData{});
    EXPECT_TRUE(log.contains(base::log::Level::Info, "Loaded stats: 0 up, 0 down, 0 sessions"));
    EXPECT_EQ(read_file(other.data_dir() / "stats.json"), text);
  }
}

// A statistics file that is not UTF-8 (one Latin-1 byte in a server name)
// starts the statistics from zero, but its totals are not lost at the next
// session: the file is kept aside.
TEST(StatsManagerTest, UnreadableFileIsKeptAsideByTheNextSave) {
  testing_support::TestApp app;
  // The byte FC is "ü" in Latin-1 but does not form valid UTF-8 by itself.
  const std::string text =
      "{\"total_upload\": 7000, \"total_download\": 9000, \"sessions\": [{\"started_at\": \"s\", "
      "\"ended_at\": \"e\", \"upload\": 7000, \"download\": 9000, \"server_name\": "
      "\"Z\xfcrich\"}]}";
  write_file(app.data_dir() / "stats.json", text);
  StatsManager stats(app.handle());
  EXPECT_EQ(stats.get_stats(), StatsData{});
  ASSERT_TRUE(stats.record_session("s2", "e2", 1, 2, "B"));
  EXPECT_EQ(testing_support::kept_aside(app.data_dir(), "stats.json"),
            std::vector<std::string>{text});
  // The new file counts from zero: its upload total is 1, not 7,001. The old 7,000 survive only in
  // the copy.
  EXPECT_EQ(StatsManager(app.handle()).get_stats().total_upload, 1u);
}

TEST(StatsManagerTest, FailedSaveKeepsTheChange) {
  testing_support::TestApp app;
  StatsManager stats(app.handle());
  // Comes after construction so that only the save fails; the 3 bytes still count in memory.
  app.fail_data_dir("gone");
  auto result = stats.record_session("s", "e", 3, 4, "X");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Failed to get app data dir: gone");
  EXPECT_EQ(stats.get_stats().total_upload, 3u);
}

TEST(MemoryTextTest, Thresholds) {
  struct Row {
    std::uint64_t kb;
    const char* text;
  };
  // The rows sit on both sides of each unit's limit. 1,280 KB is exactly 1.25 MB, and the tie
  // rounds to the even digit, 1.2. The last row is 786,432 + 131,072 = 917,504 KB, which is 896
  // MB.
  const Row rows[] = {{0, "0 KB"},
                      {1023, "1023 KB"},
                      {1024, "1.0 MB"},
                      {1280, "1.2 MB"},
                      {1536, "1.5 MB"},
                      {1048575, "1024.0 MB"},
                      {1048576, "1.0 GB"},
                      {1572864, "1.5 GB"},
                      {3 * 1024 * 1024 / 4 + 1024 * 1024 / 8, "896.0 MB"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kb);
    EXPECT_EQ(core::memory::format_kb(row.kb), row.text);
  }
  EXPECT_EQ(base::json::to_compact_text(core::memory::from_kb(2048, 3 * 1024 * 1024)),
            R"({"rss_kb":2048,"vm_kb":3145728,"rss_human":"2.0 MB","vm_human":"3.0 GB"})");
}

TEST(MemoryTest, MeasuresThisProcess) {
  const core::memory::MemoryStats stats = core::memory::get_memory_stats();
  // A failed measurement gives 0, so a size above 0 shows that the system answered.
  EXPECT_GT(stats.rss_kb, 0u);
  EXPECT_GT(stats.vm_kb, 0u);
  EXPECT_EQ(stats.rss_human, core::memory::format_kb(stats.rss_kb));
  EXPECT_EQ(stats.vm_human, core::memory::format_kb(stats.vm_kb));
}

}  // namespace
