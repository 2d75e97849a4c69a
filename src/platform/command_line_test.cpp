// Windows argument quoting, checked as text on every system; the Windows tree
// also reads the lines back with CommandLineToArgvW (windows/windows_test.cpp)
// and both trees send them through a real child (process_test.cpp).

#include "platform/command_line.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(CommandLineTest, QuotesEachArgumentByTheRuntimeRules) {
  struct Row {
    const char* name;
    const char* argument;
    const char* token;
  };
  const Row rows[] = {
      {"plain", "run", "run"},
      {"empty", "", "\"\""},
      {"space", "a b", "\"a b\""},
      {"tab", "a\tb", "\"a\tb\""},
      {"backslashes alone stay single", "C:\\dir\\file", "C:\\dir\\file"},
      {"trailing backslash without space", "C:\\dir\\", "C:\\dir\\"},
      {"trailing backslash with space", "C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"inner quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"quote alone", "\"", "\"\\\"\""},
      {"backslashes before a quote double", "a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"backslashes not before a quote stay", "a b\\\\c", "\"a b\\\\c\""},
      {"non-ASCII", "\xc3\xa9t\xc3\xa9 x", "\"\xc3\xa9t\xc3\xa9 x\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string line;
    platform::push_arg(line, row.argument);
    EXPECT_EQ(line, row.token);
  }
}

TEST(CommandLineTest, JoinsProgramArgumentsAndRawTail) {
  const std::vector<std::string> arguments = {"/PID", "1234", "/F", "/T"};
  EXPECT_EQ(platform::windows_command_line("taskkill", arguments), "taskkill /PID 1234 /F /T");
  EXPECT_EQ(platform::windows_command_line("C:\\Program Files\\Tessal\\sing-box.exe",
                                           std::vector<std::string>{"run", "-c", ""}),
            "\"C:\\Program Files\\Tessal\\sing-box.exe\" run -c \"\"");
  // cmd.exe reads its line itself, so the tail goes in as written, quotes and all.
  EXPECT_EQ(platform::windows_command_line("cmd", std::vector<std::string>{"/c"},
                                           "pnputil /enum-devices 2>nul | findstr /i \"WINTUN\""),
            "cmd /c pnputil /enum-devices 2>nul | findstr /i \"WINTUN\"");
}

}  // namespace
