// The process lookup of the Linux backend.

#include "platform/paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(LinuxPathsTest, ProcessExistsUntilReaped) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_TRUE(platform::process_exists(static_cast<std::uint32_t>(child)));
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(platform::process_exists(static_cast<std::uint32_t>(child)));
  // Ids that kill() would read as process groups.
  EXPECT_FALSE(platform::process_exists(0x80000000u));
  EXPECT_FALSE(platform::process_exists(0xffffffffu));
}

}  // namespace
