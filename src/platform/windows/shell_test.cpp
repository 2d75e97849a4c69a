// The opener's address check and launch at login through the Run key, at a
// scratch key of the current user that the test removes.

#include "platform/windows/shell.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/random.h"

namespace {

using platform::windows::RunKeyPaths;

// The callback stands in for the shell and records what it is given, so `opened` shows which
// addresses got past the check without anything being launched.
TEST(ShellOpenerTest, OnlyHttpsAddressesReachTheShell) {
  std::vector<std::wstring> opened;
  auto opener = platform::windows::make_shell_opener([&](const std::wstring& address) {
    opened.push_back(address);
    return Result<void>();
  });

  // The scheme counts in either case, and a query, a fragment, a bracketed IPv6 host and a port
  // are all allowed.
  const char* accepted[] = {"https://example.org/releases/tessal-0.3.0.exe",
                            "HTTPS://Example.org/a?b=c#d", "https://[::1]:8443/"};
  for (const char* url : accepted) {
    SCOPED_TRACE(url);
    auto result = opener->open_url(url);
    EXPECT_TRUE(result) << result.error().message;
  }
  // Fatal on a mismatch, since the next line indexes into the vector.
  ASSERT_EQ(opened.size(), 3u);
  // The address arrives as it was written, with neither scheme nor host put into lower case.
  EXPECT_EQ(opened[1], L"HTTPS://Example.org/a?b=c#d");

  // Each of these would make ShellExecuteW start a program, open a file or
  // hand more than one address to the browser.
  const char* refused[] = {
      "",
      "http://example.org/",
      "file:///C:/Windows/notepad.exe",
      "C:\\Windows\\System32\\calc.exe",
      "\\\\server\\share\\setup.exe",
      "notepad.exe",
      "https:example.org",
      "https:///example.org",
      "https://",
      "javascript:alert(1)",
      "mailto:someone@example.org",
      "https://example.org/ \"C:\\evil.exe\"",
      "https://example.org/\nsecond",
      " https://example.org/",
  };
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    auto result = opener->open_url(url);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("only https addresses open"), std::string::npos)
        << result.error().message;
  }
  // Still the three accepted above: a refusal has to come before the shell call, not merely be
  // reported after it.
  EXPECT_EQ(opened.size(), 3u);
}

// An error from the shell call comes back with its message unchanged, with no prefix added.
TEST(ShellOpenerTest, TheShellsFailureIsReported) {
  auto opener = platform::windows::make_shell_opener(
      [](const std::wstring&) -> Result<void> { return Error{"no browser"}; });
  auto result = opener->open_url("https://example.org/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "no browser");
}

// Says why an enable failed, as the other steps' checks do.
#define ASSERT_ENABLED(autostart)                      \
  do {                                                 \
    const Result<void> enabled = (autostart).enable(); \
    ASSERT_TRUE(enabled) << enabled.error().message;   \
  } while (false)

// Both keys under a fresh HKCU\Software\TessalTests\<name>, removed afterwards.
class RunKeyAutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests run in one process share its id, so the random bytes are what keeps their keys apart.
    std::byte bytes[6];
    ASSERT_TRUE(platform::random_bytes(bytes));
    std::wstring name = L"autostart-" + std::to_wstring(platform::process_id()) + L"-";
    // Each byte is added as a decimal number: 7 and then 255 append "7255".
    for (std::byte b : bytes) name += std::to_wstring(static_cast<int>(b));
    root_ = L"Software\\TessalTests\\" + name;
    // These replace the defaults of RunKeyPaths, which name the user's real startup entries;
    // without them the tests would edit those.
    keys_.run = root_ + L"\\Run";
    keys_.startup_approved = root_ + L"\\StartupApproved\\Run";
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str()); }

  // Reads the registry directly rather than through the autostart object, so that the exact stored
  // text is checked. Every failure gives "<absent>", including a binary value or a text too long
  // for the buffer.
  std::wstring read_run_value(const wchar_t* name) const {
    wchar_t value[1024] = {};
    // The size is counted in bytes, not characters.
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER, keys_.run.c_str(), name, RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS) {
      return L"<absent>";
    }
    return value;
  }

  // What Task Manager writes when the user switches an entry off.
  void switch_off_in_task_manager(const wchar_t* name) const {
    HKEY key = nullptr;
    // Creates the key with its missing parents, or opens it if it is already there. A failure here
    // leaves only this helper; the calling test goes on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, keys_.startup_approved.c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const BYTE note[12] = {0x03, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01};
    // Not fatal, so that the key is closed even when the write fails.
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_BINARY, note, sizeof(note)), ERROR_SUCCESS);
    RegCloseKey(key);
  }

  std::wstring root_;
  RunKeyPaths keys_;
};

TEST_F(RunKeyAutostartTest, EnableDisableRoundTripWithTheQuotedPath) {
  // The space in the path is why the quotes matter: unquoted, the command could be split after
  // "C:\Program".
  const std::filesystem::path executable = L"C:\\Program Files\\Tessal\\tessal.exe";
  auto autostart = platform::windows::make_run_key_autostart("Tessal", executable, keys_);

  auto initially = autostart->is_enabled();
  ASSERT_TRUE(initially) << initially.error().message;
  EXPECT_FALSE(*initially);
  // Disabling what was never enabled is not an error.
  EXPECT_TRUE(autostart->disable());

  ASSERT_ENABLED(*autostart);
  EXPECT_EQ(read_run_value(L"Tessal"), L"\"C:\\Program Files\\Tessal\\tessal.exe\"");
  // The fallback is the opposite of what is expected, here and in the checks below, so an error
  // from is_enabled() fails the test too.
  EXPECT_TRUE(autostart->is_enabled().value_or(false));
  // Enabling twice keeps one entry with the same command.
  ASSERT_ENABLED(*autostart);
  EXPECT_EQ(read_run_value(L"Tessal"), L"\"C:\\Program Files\\Tessal\\tessal.exe\"");

  ASSERT_TRUE(autostart->disable());
  // Disabling removes the value itself; an empty string left behind would not pass.
  EXPECT_EQ(read_run_value(L"Tessal"), L"<absent>");
  EXPECT_FALSE(autostart->is_enabled().value_or(true));
}

TEST_F(RunKeyAutostartTest, AnEntrySwitchedOffInTaskManagerReadsAsOffUntilEnabledAgain) {
  auto autostart =
      platform::windows::make_run_key_autostart("Tessal", L"C:\\Tessal\\tessal.exe", keys_);
  ASSERT_ENABLED(*autostart);
  switch_off_in_task_manager(L"Tessal");
  // The Run value is still in place at this point, so the answer has to come from the
  // StartupApproved key as well.
  EXPECT_FALSE(autostart->is_enabled().value_or(true));

  // Writing the Run value again would not be enough: enable() must also undo the switched-off
  // note, or the next check stays false.
  ASSERT_ENABLED(*autostart);
  EXPECT_TRUE(autostart->is_enabled().value_or(false));

  // An entry of another program switched off changes nothing here.
  switch_off_in_task_manager(L"Other");
  // Notes are matched by value name, so the one for "Other" must not count for "Tessal".
  EXPECT_TRUE(autostart->is_enabled().value_or(false));
}

// The name goes in as UTF-8 and must come out as UTF-16: the bytes c3 a9 become U+00E9, and e6 97
// a5 become U+65E5.
TEST_F(RunKeyAutostartTest, NamesOutsideAsciiRoundTrip) {
  auto autostart = platform::windows::make_run_key_autostart(
      "Tessal \xc3\xa9\xe6\x97\xa5", L"C:\\Users\\J\u00f6rg\\tessal.exe", keys_);
  ASSERT_ENABLED(*autostart);
  EXPECT_EQ(read_run_value(L"Tessal \u00e9\u65e5"), L"\"C:\\Users\\J\u00f6rg\\tessal.exe\"");
  EXPECT_TRUE(autostart->is_enabled().value_or(false));
}

}  // namespace
