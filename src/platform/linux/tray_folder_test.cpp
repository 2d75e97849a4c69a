#include "platform/linux/tray_folder.h"

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(TrayFolderTest, ANewRunClearsTheFoldersOfRunsThatAreGone) {
  testing_support::TempDir dir;
  const fs::path parent = dir.path() / "tessal-tray";
  // 100 was killed with its images, 200 still runs, 300 is this run's id
  // left by an earlier process; the rest is not a run folder.
  for (const char* name : {"100", "200", "300", "notes", "12ab"}) {
    fs::create_directories(parent / name);
    std::ofstream(parent / name / "icon-1.png") << "png";
  }
  std::ofstream(parent / "400") << "a file, not a folder";

  const fs::path mine =
      platform::make_run_folder(parent, 300, [](int pid) { return pid == 200 || pid == 300; });
  EXPECT_EQ(mine, parent / "300");
  EXPECT_TRUE(fs::is_directory(mine));
  EXPECT_TRUE(fs::is_empty(mine));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(parent)) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"200", "300", "400", "notes", "12ab"}));
  EXPECT_EQ(fs::status(mine).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
