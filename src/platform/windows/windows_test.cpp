// Windows-only behaviour of the OS seam: wide-character paths, the system's
// error texts, and where the per-user folders come from.

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/sha256.h"

namespace {

namespace fs = std::filesystem;

class WindowsPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::byte bytes[6];
    ASSERT_TRUE(platform::random_bytes(bytes));
    std::ostringstream name;
    name << "tessal-win-" << platform::process_id() << "-" << std::hex;
    for (std::byte b : bytes) name << static_cast<int>(b);
    dir_ = fs::temp_directory_path() / name.str();
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Names outside the ANSI code page must survive every call: a narrow (-A) API
// or a path.string() anywhere on the way would mangle or reject them.
TEST_F(WindowsPlatformTest, NonAsciiFileNamesRoundTrip) {
  struct Row {
    const char8_t* name;
  };
  const Row rows[] = {
      {u8"donn\u00e9es.json"}, {u8"\u65e5\u672c\u8a9e.json"}, {u8"emoji-\U0001F600.json"}};
  for (const Row& row : rows) {
    const fs::path target = dir_ / fs::path(row.name);
    SCOPED_TRACE(std::string(reinterpret_cast<const char*>(row.name)));
    const fs::path temp = dir_ / fs::path(std::u8string(u8".") + row.name + u8".tmp");
    ASSERT_TRUE(platform::write_file_durably(target, "old"));
    auto written = platform::write_file_durably(temp, "new content");
    ASSERT_TRUE(written) << written.error().message;
    auto replaced = platform::replace_file(temp, target);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(read_all(target), "new content");
    auto digest = platform::sha256_file(target);
    ASSERT_TRUE(digest) << digest.error().message;
    const std::string content = "new content";
    EXPECT_EQ(*digest, platform::sha256(std::as_bytes(std::span(content.data(), content.size()))));
  }
}

TEST(WindowsOsErrorTest, SystemTextsAreTrimmedAndNumbered) {
  struct Row {
    int code;
    const char* suffix;
  };
  const Row rows[] = {
      {ERROR_FILE_NOT_FOUND, " (os error 2)"},
      {ERROR_PATH_NOT_FOUND, " (os error 3)"},
      {ERROR_ACCESS_DENIED, " (os error 5)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    const std::string text = platform::error_text(row.code);
    ASSERT_GT(text.size(), std::string(row.suffix).size());
    EXPECT_EQ(text.substr(text.size() - std::string(row.suffix).size()), row.suffix);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text[text.size() - std::string(row.suffix).size() - 1], ' ') << text;
  }
  EXPECT_EQ(platform::error_text(0x3fffffff), "Unknown error (os error 1073741823)");
}

TEST(WindowsOsErrorTest, LastErrorMessageUsesTheThreadsLastError) {
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::last_error_message("opening x"),
            "opening x: " + platform::error_text(ERROR_ACCESS_DENIED));
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::last_error_text(), platform::error_text(ERROR_FILE_NOT_FOUND));
}

// A failed call reports the code of that call, not whatever happened after it.
TEST_F(WindowsPlatformTest, FailuresCarryTheSystemsReason) {
  auto write = platform::write_file_durably(dir_ / "missing" / "a.json", "x");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, platform::error_text(ERROR_PATH_NOT_FOUND));

  auto move = platform::replace_file(dir_ / "absent", dir_ / "a.json");
  ASSERT_FALSE(move);
  EXPECT_EQ(move.error().message, platform::error_text(ERROR_FILE_NOT_FOUND));

  auto digest = platform::sha256_file(dir_ / "absent");
  ASSERT_FALSE(digest);
  EXPECT_NE(digest.error().message.find(platform::error_text(ERROR_FILE_NOT_FOUND)),
            std::string::npos)
      << digest.error().message;
}

TEST(WindowsPathsTest, CurrentExeIsThisTestExecutable) {
  auto exe = platform::current_exe();
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), fs::path(L"platform_windows_tests.exe"));
}

TEST(WindowsPathsTest, DataRootIsTheRoamingAppDataFolder) {
  auto root = platform::user_data_root();
  ASSERT_TRUE(root) << root.error().message;
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  ASSERT_NE(appdata, nullptr);
  EXPECT_TRUE(fs::equivalent(*root, fs::path(appdata)));
  auto dir = platform::app_data_dir("org.example.t\xc3\xa9st");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->filename(), fs::path(L"org.example.t\u00e9st"));
}

}  // namespace
