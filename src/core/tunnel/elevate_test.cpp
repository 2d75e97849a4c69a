// Administrator rights for TUN mode, over a fake elevation.

#include "core/tunnel/elevate.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/paths.h"
#include "platform/tun_mode.h"
#include "testing/fake_process.h"

namespace {

using testing_support::FakeElevation;

TEST(ElevateTest, AnElevatedProcessNeedsNoPrompt) {
  FakeElevation elevation(true);
  std::vector<int> exits;
  EXPECT_TRUE(
      core::elevate::ensure_tun_capability(elevation, [&](int code) { exits.push_back(code); }));
  auto capable = core::elevate::check_tun_capability(elevation);
  // The first check is that the query itself succeeded, the second is its answer.
  ASSERT_TRUE(capable);
  EXPECT_TRUE(*capable);
  EXPECT_TRUE(elevation.relaunches().empty());
  EXPECT_TRUE(exits.empty());
}

TEST(ElevateTest, AnAcceptedPromptRelaunchesAndEndsThisInstance) {
  FakeElevation elevation(false);
  std::vector<int> exits;
  auto result =
      core::elevate::ensure_tun_capability(elevation, [&](int code) { exits.push_back(code); });
  // The call fails although the copy was started, because this instance never gains the rights
  // itself.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Restarting with elevated privileges...");
  // The vector holds one entry per exit request, so this also proves that the exit was requested
  // only once.
  EXPECT_EQ(exits, std::vector<int>{0});
  ASSERT_EQ(elevation.relaunches().size(), 1u);
  EXPECT_EQ(elevation.relaunches()[0], *platform::current_exe());
  // A successful result holding false: lacking the rights is an answer, not an error.
  auto capable = core::elevate::check_tun_capability(elevation);
  ASSERT_TRUE(capable);
  EXPECT_FALSE(*capable);
}

TEST(ElevateTest, ADeclinedPromptKeepsTheApplicationRunning) {
  FakeElevation elevation(false);
  const std::string declined = "ShellExecuteExW: The operation was canceled by the user.";
  // The scripted error stands for the system's refusal and must come back inside the user's
  // message.
  elevation.set_relaunch_result(Error{declined});
  std::vector<int> exits;
  auto result =
      core::elevate::ensure_tun_capability(elevation, [&](int code) { exits.push_back(code); });
  ASSERT_FALSE(result);
  // The system's own text, from the elevation's reason (on Linux the
  // backend's advice, which must reach the user).
  EXPECT_EQ(result.error().message, platform::tun_mode::rights_missing_message(declined));
  EXPECT_TRUE(exits.empty());
  // The same refusal through the other entry point, which reduces the error to false and drops its
  // reason.
  EXPECT_FALSE(core::elevate::request_uac_elevation(elevation));
}

TEST(ElevateTest, TheElevatedCopyNeverAsksAgain) {
  base::log::CaptureSink log;
  // Not elevated, yet marked as the copy started for the rights: the one combination that could
  // relaunch itself without end.
  FakeElevation elevation(false, platform::ElevatedCopy::Yes);
  std::vector<int> exits;
  auto result =
      core::elevate::ensure_tun_capability(elevation, [&](int code) { exits.push_back(code); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, platform::tun_mode::rights_missing_message(""));
  // No recorded relaunch shows that the refusal comes before the elevation is asked, not from a
  // prompt that failed.
  EXPECT_TRUE(elevation.relaunches().empty());
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(log.contains(base::log::Level::Warn, "not asking again"));
}

}  // namespace
