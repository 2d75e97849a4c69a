// Both backends of the Internet Settings store, each at a scratch location:
// the registry under wine, the stand-in file on Linux.

#include "platform/internet_settings.h"

#include <gtest/gtest.h>

#include "testing/scratch_internet_settings.h"

namespace {

using platform::KeyAccess;
using platform::SettingType;
using platform::SettingValue;

// The store must carry type and bytes unchanged and leave their meaning to its callers, so the
// table includes values that do not fit their type.
TEST(InternetSettingsStoreTest, ValuesRoundTripWithTheirTypeAndBytes) {
  struct Row {
    const char* name;
    SettingValue value;
  };
  // "Odd string" has three bytes, which is no whole number of UTF-16 units, and "Short dword" has
  // one byte instead of four; neither may be padded, cut or refused. "Empty binary" is present
  // with no bytes, which must stay distinct from an absent value.
  const Row rows[] = {
      {"ProxyEnable", {SettingType::Dword, {1, 0, 0, 0}}},
      {"BigEndian", {SettingType::DwordBigEndian, {0, 0, 0, 1}}},
      {"ProxyServer", {SettingType::Sz, {'h', 0, ':', 0, '1', 0, 0, 0}}},
      {"Odd string", {SettingType::Sz, {'h', 0, ':'}}},
      {"Quad", {SettingType::Qword, {1, 2, 3, 4, 5, 6, 7, 8}}},
      {"Empty binary", {SettingType::Binary, {}}},
      {"Short dword", {SettingType::Dword, {7}}},
      {"Multi", {SettingType::MultiSz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}}},
      {"Name with  spaces and \xc3\xa9", {SettingType::ExpandSz, {'%', 0, 0, 0}}},
  };
  testing_support::ScratchInternetSettings scratch;
  {
    auto key = scratch.store().open(KeyAccess::Write);
    ASSERT_TRUE(key) << key.error().message;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      auto written = (*key)->write(row.name, row.value);
      ASSERT_TRUE(written) << written.error().message;
    }
  }
  // A second store at the same place sees the same values.
  auto store = platform::make_internet_settings_store(scratch.location());
  auto key = store->open(KeyAccess::Read);
  ASSERT_TRUE(key) << key.error().message;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto value = (*key)->read(row.name);
    ASSERT_TRUE(value) << value.error().message;
    // The comparison is with a filled optional, so a value reported as absent fails here too.
    EXPECT_EQ(*value, std::optional<SettingValue>(row.value));
  }
  // An absent value is a successful read with an empty optional; errors are kept for reads that
  // fail.
  auto missing = (*key)->read("Missing");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(missing->has_value());
}

TEST(InternetSettingsStoreTest, RemovingDeletesOneValueAndAnAbsentOneIsNoError) {
  testing_support::ScratchInternetSettings scratch;
  {
    auto key = scratch.store().open(KeyAccess::Write);
    ASSERT_TRUE(key) << key.error().message;
    ASSERT_TRUE((*key)->write("A", {SettingType::Dword, {1, 0, 0, 0}}));
    ASSERT_TRUE((*key)->write("B", {SettingType::Dword, {2, 0, 0, 0}}));
    // The second write to "A" must replace the first, so 3 and not 1 is expected below.
    ASSERT_TRUE((*key)->write("A", {SettingType::Dword, {3, 0, 0, 0}}));
    auto removed = (*key)->remove("B");
    ASSERT_TRUE(removed) << removed.error().message;
    removed = (*key)->remove("B");
    ASSERT_TRUE(removed) << removed.error().message;
  }
  auto key = scratch.store().open(KeyAccess::Read);
  ASSERT_TRUE(key) << key.error().message;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*(*key)->read("A"), (SettingValue{SettingType::Dword, {3, 0, 0, 0}}));
  EXPECT_FALSE((*key)->read("B")->has_value());
}

// Access is exact in both directions: a key opened for writing cannot read either.
TEST(InternetSettingsStoreTest, AKeyOnlyDoesWhatItWasOpenedFor) {
  testing_support::ScratchInternetSettings scratch;
  auto reader = scratch.store().open(KeyAccess::Read);
  ASSERT_TRUE(reader) << reader.error().message;
  auto written = (*reader)->write("A", {SettingType::Dword, {1, 0, 0, 0}});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("(os error "), std::string::npos);
  EXPECT_FALSE((*reader)->remove("A"));

  auto writer = scratch.store().open(KeyAccess::Write);
  ASSERT_TRUE(writer) << writer.error().message;
  // "A" is stored first so that the refused read below can only come from the key's access; an
  // absent value would have read without an error.
  ASSERT_TRUE((*writer)->write("A", {SettingType::Dword, {1, 0, 0, 0}}));
  auto read = (*writer)->read("A");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("(os error "), std::string::npos);
}

TEST(InternetSettingsStoreTest, AnUnopenableLocationGivesTheSystemsText) {
  testing_support::ScratchInternetSettings scratch;
  // Making the store succeeds even for such a place; the failure appears at open, for both kinds
  // of access.
  auto store = platform::make_internet_settings_store(scratch.unopenable_location());
  for (KeyAccess access : {KeyAccess::Read, KeyAccess::Write}) {
    auto key = store->open(access);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().message.find("(os error "), std::string::npos) << key.error().message;
  }
}

}  // namespace
