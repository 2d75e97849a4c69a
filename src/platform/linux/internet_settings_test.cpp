// The Linux stand-in file of the Internet Settings values: its text form and
// what it does with a file it cannot read as values.

#include "platform/internet_settings.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

using platform::KeyAccess;
using platform::SettingType;
using platform::SettingValue;

// Four writes leave three lines: the second write of ProxyEnable changes its bytes from 01000000
// to 00000000 and keeps it first, where an erase and append would move it to the end.
TEST(InternetSettingsFileTest, KeepsOneValueALineInTheOrderWritten) {
  testing_support::TempDir dir;
  auto store = platform::make_internet_settings_store({.file = dir / "settings.txt"});
  {
    auto key = store->open(KeyAccess::Write);
    ASSERT_TRUE(key) << key.error().message;
    ASSERT_TRUE((*key)->write("ProxyEnable", {SettingType::Dword, {1, 0, 0, 0}}));
    // A space inside the name and a byte below 0x10 are the delicate cases: 0x0C must come out as
    // two digits, "0c".
    ASSERT_TRUE((*key)->write("Proxy Server", {SettingType::Sz, {0xAB, 0x0C}}));
    ASSERT_TRUE((*key)->write("Empty", {SettingType::Binary, {}}));
    ASSERT_TRUE((*key)->write("ProxyEnable", {SettingType::Dword, {0, 0, 0, 0}}));
  }
  const std::string text = testing_support::read_file(dir / "settings.txt");
  // The comparison starts after the first newline, which leaves out the header line.
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "4 00000000 ProxyEnable\n"
            "1 ab0c Proxy Server\n"
            "3 - Empty\n");
  EXPECT_TRUE(text.starts_with("# "));
}

// The text mixes what the store itself would not write: a blank line, a repeated name and
// upper-case digits, along with a type number that has no named constant.
TEST(InternetSettingsFileTest, ReadsAHandWrittenFile) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "settings.txt",
                              "# comment\n\n4 01000000 A\n5 00000001 A\n99 FF Odd type\n");
  auto store = platform::make_internet_settings_store({.file = dir / "settings.txt"});
  auto key = store->open(KeyAccess::Read);
  ASSERT_TRUE(key) << key.error().message;
  // A name given twice keeps its later value.
  EXPECT_EQ(*(*key)->read("A"), (SettingValue{SettingType::DwordBigEndian, {0, 0, 0, 1}}));
  EXPECT_EQ(*(*key)->read("Odd type"), (SettingValue{static_cast<SettingType>(99), {0xFF}}));
}

TEST(InternetSettingsFileTest, AFileThatIsNotValuesCannotBeOpened) {
  struct Row {
    const char* name;
    const char* text;
    const char* line;
  };
  const Row rows[] = {
      {"no name", "4 01000000\n", "line 1"},
      {"odd hex", "# c\n4 010 A\n", "line 2"},
      {"not hex", "4 zz A\n", "line 1"},
      {"type not a number", "x 01 A\n", "line 1"},
      {"type out of range", "4294967296 01 A\n", "line 1"},
  };
  testing_support::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::write_file(dir / "settings.txt", row.text);
    auto store = platform::make_internet_settings_store({.file = dir / "settings.txt"});
    for (KeyAccess access : {KeyAccess::Read, KeyAccess::Write}) {
      auto key = store->open(access);
      ASSERT_FALSE(key);
      EXPECT_NE(key.error().message.find(std::string(row.line) + " is not a value"),
                std::string::npos)
          << key.error().message;
    }
  }
}

TEST(InternetSettingsFileTest, RefusesANameThatWouldBreakALine) {
  testing_support::TempDir dir;
  auto store = platform::make_internet_settings_store({.file = dir / "settings.txt"});
  auto key = store->open(KeyAccess::Write);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_FALSE((*key)->write("two\nlines", {SettingType::Dword, {1, 0, 0, 0}}));
  // The name is refused before anything is saved, and opening for writing creates no file either,
  // so none may exist here.
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.txt"));
}

}  // namespace
