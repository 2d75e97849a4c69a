#include "platform/file_digest.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace {

// No lock keeps the file on Linux: its digest is remembered only once its
// change time has settled, since a change within the same clock tick would
// leave the change time as it was.
TEST(LinuxFileDigestsTest, FileChangedJustBeforeIsReadEveryTime) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "engine";
  ASSERT_TRUE(platform::write_file_durably(file, "fresh"));
  const platform::UtcTime changed = platform::file_identity(file)->changed;
  platform::FileDigests digests;
  for (auto after : {std::chrono::seconds(0), std::chrono::seconds(1)}) {
    ASSERT_TRUE(digests.digest(file, changed + after));
  }
  EXPECT_EQ(digests.readings(), 2u);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(digests.digest(file, changed + platform::FileDigests::SETTLED));
  }
  EXPECT_EQ(digests.readings(), 3u);
}

}  // namespace
