// A writer killed at any moment never leaves a truncated, empty or unparsable
// store: the new content reaches the name only by the rename, after it has
// been flushed; what it leaves is cleared by the next write. Linux only (fork
// and SIGKILL).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/storage.h"
#include "testing/temp_dir.h"

namespace {

struct Doc {
  std::vector<std::string> items;
  static constexpr std::string_view JSON_NAME = "Doc";
  static constexpr std::string_view STORE_TYPE_NAME = "tessal_lib::test::Doc";
  static constexpr auto json_fields() {
    return std::make_tuple(base::json::field("items", &Doc::items));
  }
};

Doc version(int n) {
  // Sizes vary so that a torn write would show as a short or mixed file.
  Doc doc;
  for (int i = 0; i < 50 + (n * 37) % 400; ++i)
    doc.items.push_back("item-" + std::to_string(n) + "-" + std::to_string(i));
  return doc;
}

TEST(StorageCrashTest, KilledWriterLeavesAWholeStore) {
  testing_support::TempDir dir;
  const auto path = dir / "servers.json";
  ASSERT_TRUE(config::storage::write_json(path, version(0)));
  std::mt19937 random(12345);
  for (int round = 0; round < 40; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int n = 1;; ++n) (void)config::storage::write_json(path, version(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto doc = base::json::from_text<Doc>(text.str());
    ASSERT_TRUE(doc) << "round " << round << ": " << doc.error().message;
    ASSERT_FALSE(doc->items.empty());
    // The items all come from one version.
    const std::string prefix = doc->items[0].substr(0, doc->items[0].rfind('-') + 1);
    for (const auto& item : doc->items) ASSERT_EQ(item.rfind(prefix, 0), 0u);
  }
}

// A writer killed between its write and its rename leaves a whole copy of the
// store behind; the next write removes it once that process is gone, never
// while it still runs.
TEST(StorageCrashTest, TemporaryOfAKilledWriterGoesWithTheNextWrite) {
  testing_support::TempDir dir;
  const auto path = dir / "servers.json";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // What a writer has done just before its rename.
    const auto tmp = dir / (".servers.json.tmp." + std::to_string(getpid()));
    std::ofstream(tmp) << "{\"servers\": []}";
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  const auto tmp = dir / (".servers.json.tmp." + std::to_string(child));
  ASSERT_TRUE(config::storage::write_json(path, version(1)));
  EXPECT_TRUE(std::filesystem::exists(tmp)) << "removed while its process still runs";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(config::storage::write_json(path, version(2)));
  EXPECT_FALSE(std::filesystem::exists(tmp));
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
