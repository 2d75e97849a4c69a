// The Linux words of TUN mode: the Linux file, the real cause, and the way
// out through Settings, never the Windows prompt or file.

#include "platform/tun_mode.h"

#include <gtest/gtest.h>

#include "platform/elevation.h"

namespace {

TEST(LinuxTunModeTest, TextsNameTheLinuxFileTheCauseAndTheWayOut) {
  // The backend's own reason, as a non-root user's connect meets it.
  auto elevation = platform::make_elevation(platform::ElevatedCopy::No);
  Result<void> relaunched = elevation->relaunch_elevated("/usr/bin/tessal");
  ASSERT_FALSE(relaunched);
  struct Row {
    const char* name;
    std::string text;
    const char* expected;
  };
  const Row rows[] = {
      {"no rights", platform::tun_mode::rights_missing_message(relaunched.error().message),
       "Asking for administrator rights is not supported on this system: start Tessal as root "
       "for TUN mode, or turn TUN mode off in Settings to use the system proxy"},
      {"no rights, nothing asked", platform::tun_mode::rights_missing_message(""),
       "Start Tessal as root for TUN mode, or turn TUN mode off in Settings to use the system "
       "proxy"},
      {"no helper", platform::tun_mode::helper_missing_message(),
       "TUN mode needs the tunnel helper tun2proxy-bin next to the tessal executable (or in its "
       "binaries folder), and it is not there: install it there, or turn TUN mode off in "
       "Settings to use the system proxy"},
      {"start-up", platform::tun_mode::startup_rights_missing_line(),
       "[startup] not running as root \xE2\x80\x94 TUN mode will fail at connect time; start "
       "Tessal as root for TUN mode, or turn TUN mode off in Settings to use the system proxy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.text, row.expected);
    for (const char* windows_word : {".exe", "UAC", "bundle", "dev build"}) {
      EXPECT_EQ(row.text.find(windows_word), std::string::npos) << windows_word;
    }
  }
  EXPECT_EQ(platform::tun_mode::helper_file_name(), "tun2proxy-bin");
}

}  // namespace
