// Windows-only behaviour of the OS seam: wide-character paths, the system's
// error texts, and where the per-user folders come from.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sddl.h>

#include "base/utf8.h"
#include "platform/file.h"
#include "platform/file_digest.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "platform/single_instance.h"
#include "platform/tun_mode.h"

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
    dir_ = fs::temp_directory_path() / base::utf8::to_path(name.str());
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

// A reader never stands in the way of a replacing rename: the pattern of a
// store read while another thread rewrites it.
TEST_F(WindowsPlatformTest, ReadsAndReplacingRenamesDoNotBlockEachOther) {
  const fs::path target = dir_ / "store.json";
  ASSERT_TRUE(platform::write_file_durably(target, "version 0"));
  std::atomic<bool> done{false};
  std::atomic<int> read_failures{0};
  std::thread reader([&] {
    while (!done) {
      auto content = platform::read_file(target);
      if (!content || content->rfind("version ", 0) != 0) ++read_failures;
    }
  });
  int rename_failures = 0;
  for (int i = 1; i <= 200; ++i) {
    const fs::path temp = dir_ / ".store.json.tmp";
    if (!platform::write_file_durably(temp, "version " + std::to_string(i)) ||
        !platform::replace_file(temp, target)) {
      ++rename_failures;
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(rename_failures, 0);
  EXPECT_EQ(read_failures, 0);
  EXPECT_EQ(read_all(target), "version 200");
}

// Another program's handle without delete sharing (a scanner, a backup tool)
// is waited for, for about a second.
TEST_F(WindowsPlatformTest, ReplacingRenameWaitsForAForeignHandle) {
  const fs::path target = dir_ / "store.json";
  const fs::path temp = dir_ / ".store.json.tmp";
  ASSERT_TRUE(platform::write_file_durably(target, "old"));
  auto hold = [&] {
    return CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };

  HANDLE briefly = hold();
  ASSERT_NE(briefly, INVALID_HANDLE_VALUE);
  std::thread closer([&] {
    Sleep(200);
    CloseHandle(briefly);
  });
  ASSERT_TRUE(platform::write_file_durably(temp, "new"));
  auto replaced = platform::replace_file(temp, target);
  closer.join();
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(read_all(target), "new");

  HANDLE for_good = hold();
  ASSERT_NE(for_good, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(platform::write_file_durably(temp, "newer"));
  auto refused = platform::replace_file(temp, target);
  CloseHandle(for_good);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, platform::error_text(ERROR_ACCESS_DENIED));
  EXPECT_EQ(read_all(target), "new");
}

// The change time proves nothing on Windows (the writer may set it): a
// remembered digest rests on the handle that shares only reading, kept while
// it is remembered. A file that another program holds open for writing is
// read anyway and not remembered.
TEST_F(WindowsPlatformTest, RememberedDigestHoldsTheFileAgainstWritesAndDeletes) {
  const fs::path file = dir_ / "engine.exe";
  ASSERT_TRUE(platform::write_file_durably(file, "engine"));
  {
    platform::FileDigests digests;
    ASSERT_TRUE(digests.digest(file));
    HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(DeleteFileW(file.c_str()));
    ASSERT_TRUE(digests.digest(file));
    EXPECT_EQ(digests.readings(), 1u);
  }
  EXPECT_TRUE(platform::write_file_durably(file, "engine"));  // let go with the digests

  HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  platform::FileDigests digests;
  const std::string text = "engine";
  for (int round = 0; round < 2; ++round) {
    auto digest = digests.digest(file);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, platform::sha256(std::as_bytes(std::span(text.data(), text.size()))));
  }
  EXPECT_EQ(digests.readings(), 2u);
  CloseHandle(writer);
}

// Let go of, the file is the user's again: it can be written and deleted,
// and the next digest reads it anew.
TEST_F(WindowsPlatformTest, DigestsLetGoOfTheirFiles) {
  const fs::path file = dir_ / "engine.exe";
  ASSERT_TRUE(platform::write_file_durably(file, "engine"));
  platform::FileDigests digests;
  ASSERT_TRUE(digests.digest(file));
  ASSERT_FALSE(platform::write_file_durably(file, "engine"));
  digests.let_go();
  ASSERT_TRUE(platform::write_file_durably(file, "engine 2"));
  auto digest = digests.digest(file);
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(*digest, platform::sha256(std::as_bytes(std::span("engine 2", 8))));
  EXPECT_EQ(digests.readings(), 2u);
  digests.let_go();
  EXPECT_TRUE(DeleteFileW(file.c_str()));
}

// A reading ahead serves a connection that may end before it is needed: a
// let-go from then on, before the reading or while it runs, leaves the file
// free, and the let-go waits for no reading.
TEST_F(WindowsPlatformTest, ALetGoCoversTheReadingsAheadMarkedBeforeIt) {
  const fs::path file = dir_ / "engine.exe";
  ASSERT_TRUE(platform::write_file_durably(file, "engine"));
  std::function<void()> during_the_reading;
  platform::FileDigests digests([&](const fs::path& path) {
    if (during_the_reading) during_the_reading();
    return platform::hash_file_with_identity(path);
  });
  auto file_is_free = [&] {
    HANDLE opened =
        CreateFileW(file.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return false;
    CloseHandle(opened);
    return true;
  };

  std::uint64_t since = digests.mark();
  digests.let_go();
  digests.read_ahead(file, since);
  EXPECT_EQ(digests.readings(), 0u) << "let go of before it began";
  EXPECT_TRUE(file_is_free());

  since = digests.mark();
  during_the_reading = [&] { digests.let_go(); };
  digests.read_ahead(file, since);
  EXPECT_EQ(digests.readings(), 1u);
  EXPECT_TRUE(file_is_free()) << "let go of while it read";

  during_the_reading = nullptr;
  digests.read_ahead(file, digests.mark());
  EXPECT_FALSE(file_is_free()) << "held while its digest is remembered";
  ASSERT_TRUE(digests.digest(file));
  EXPECT_EQ(digests.readings(), 2u);
  digests.let_go();
  EXPECT_TRUE(file_is_free());
}

// A handle on a network share can vanish with the connection: such a file
// is never held.
TEST(WindowsFileDigestsTest, NetworkSharesAreToldFromLocalFiles) {
  struct Row {
    const wchar_t* path;
    bool remote;
  };
  const Row rows[] = {
      {L"\\\\server\\share\\tessal\\sing-box.exe", true},
      {L"//server/share/sing-box.exe", true},
      {L"\\\\?\\UNC\\server\\share\\sing-box.exe", true},
      {L"\\\\?\\unc\\server\\share\\sing-box.exe", true},
      {L"C:\\Program Files\\Tessal\\sing-box.exe", false},
      {L"\\\\?\\C:\\Program Files\\Tessal\\sing-box.exe", false},
      {L"\\\\.\\PhysicalDrive0", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(&row - rows);
    EXPECT_EQ(platform::on_network_share(row.path), row.remote);
  }
}

TEST(WindowsPathsTest, EndedProcessDoesNotExist) {
  wchar_t command[] = L"cmd.exe /c exit 3";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &startup, &info));
  CloseHandle(info.hThread);
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 10'000), WAIT_OBJECT_0);
  // Ended, while this handle still keeps its record alive.
  EXPECT_FALSE(platform::process_exists(info.dwProcessId));
  CloseHandle(info.hProcess);
  EXPECT_FALSE(platform::process_exists(info.dwProcessId));
}

// An elevated instance's process ends later than the relaunch: the copy waits
// for that end through the process's handle, for up to the bound.
TEST(WindowsPathsTest, WaitForProcessEndFollowsTheProcess) {
  wchar_t command[] = L"cmd.exe /c set /p line=";  // runs until its input ends
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = read_end;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &startup, &info));
  CloseHandle(read_end);
  CloseHandle(info.hThread);
  auto waited = [&](std::chrono::milliseconds bound) {
    Result<bool> ended = platform::wait_for_process_end(info.dwProcessId, bound);
    EXPECT_TRUE(ended) << ended.error().message;
    return ended.value_or(false);
  };
  EXPECT_FALSE(waited(std::chrono::milliseconds(0))) << "it still runs";
  CloseHandle(write_end);  // its input ends: it ends
  EXPECT_TRUE(waited(std::chrono::minutes(5)));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_OBJECT_0);
  CloseHandle(info.hProcess);
  EXPECT_TRUE(waited(std::chrono::milliseconds(0))) << "nothing runs with the id any more";
}

// An elevated first instance's mutex refuses a later start without the rights,
// and another user's mutex refuses an elevated copy started with another
// administrator's credentials (made here with a security descriptor that
// refuses everyone): another instance runs, as when the mutex opens, and the
// check says it was refused.
TEST(WindowsSingleInstanceTest, AMutexThatRefusesThisProcessMeansAnotherInstanceRuns) {
  const std::string name = "tessal-test-refused-" + std::to_string(platform::process_id());
  const std::wstring global = L"Global\\" + std::wstring(name.begin(), name.end());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(D;;GA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE held = CreateMutexW(&attributes, TRUE, global.c_str());
  LocalFree(descriptor);
  ASSERT_NE(held, nullptr);

  auto check = platform::acquire_single_instance(name);
  ASSERT_TRUE(check) << check.error().message;
  EXPECT_EQ(check->guard, nullptr);
  EXPECT_TRUE(check->refused);
  CloseHandle(held);
}

TEST(WindowsPathsTest, CurrentExeIsThisTestExecutable) {
  auto exe = platform::current_exe();
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), fs::path(L"platform_windows_tests.exe"));
}

// The variable's value from the process's environment block, UTF-16 whole.
std::wstring environment_block_value(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
  return value;
}

TEST(WindowsPathsTest, DataRootIsTheRoamingAppDataFolder) {
  auto root = platform::user_data_root();
  ASSERT_TRUE(root) << root.error().message;
  const std::wstring appdata = environment_block_value(L"APPDATA");
  ASSERT_FALSE(appdata.empty());
  EXPECT_TRUE(fs::equivalent(*root, fs::path(appdata)));
  auto dir = platform::app_data_dir("org.example.t\xc3\xa9st");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->filename(), fs::path(L"org.example.t\u00e9st"));
}

// A value outside the ANSI code page (a profile folder named 田中太郎) comes
// back whole, as UTF-8: the one the process started with and one set since.
TEST(WindowsPathsTest, EnvironmentValuesComeBackWhole) {
  EXPECT_EQ(platform::environment_variable("APPDATA"),
            base::utf8::path_text(fs::path(environment_block_value(L"APPDATA"))));
  ASSERT_TRUE(
      SetEnvironmentVariableW(L"TESSAL_TEST_PROFILE", L"C:\\Users\\\u7530\u4e2d\u592a\u90ce"));
  EXPECT_EQ(platform::environment_variable("TESSAL_TEST_PROFILE"),
            std::string("C:\\Users\\\xe7\x94\xb0\xe4\xb8\xad\xe5\xa4\xaa\xe9\x83\x8e"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"TESSAL_TEST_PROFILE", L""));
  EXPECT_EQ(platform::environment_variable("TESSAL_TEST_PROFILE"), std::string());
  ASSERT_TRUE(SetEnvironmentVariableW(L"TESSAL_TEST_PROFILE", nullptr));
  EXPECT_EQ(platform::environment_variable("TESSAL_TEST_PROFILE"), std::nullopt);
}

// The Windows words of TUN mode stay as they always were.
TEST(WindowsTunModeTest, TextsAreTheUacPromptAndTheBundle) {
  EXPECT_EQ(platform::tun_mode::helper_file_name(), "tun2proxy-bin.exe");
  EXPECT_EQ(platform::tun_mode::helper_missing_message(),
            "tun2proxy-bin.exe not found \xE2\x80\x94 bundle missing or dev build path wrong");
  for (const char* cause : {"", "ShellExecuteExW: The operation was canceled by the user."}) {
    EXPECT_EQ(platform::tun_mode::rights_missing_message(cause),
              "UAC elevation was cancelled. TUN mode requires administrator privileges.");
  }
  EXPECT_EQ(platform::tun_mode::startup_rights_missing_line(),
            "[startup] UAC elevation declined \xE2\x80\x94 TUN mode will fail at connect time");
}

}  // namespace
