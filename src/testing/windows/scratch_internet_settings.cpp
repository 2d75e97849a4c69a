// Test-only: compiled into tessal_testing, never into the product.

#include "testing/scratch_internet_settings.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/paths.h"
#include "platform/windows/wide_text.h"

namespace testing_support {
namespace {

// A key of tests only: nothing of the product lives below it.
constexpr std::string_view TESTS_KEY = "Software\\TessalTests";

// A key name no other test of this run or an earlier one uses.
std::string fresh_key(std::string_view kind) {
  static std::atomic<unsigned> counter{0};
  return std::string(TESTS_KEY) + "\\" + std::string(kind) + "-" +
         std::to_string(platform::process_id()) + "-" + std::to_string(GetTickCount64()) + "-" +
         std::to_string(counter++);
}

}  // namespace

ScratchInternetSettings::ScratchInternetSettings() {
  location_.registry_key = fresh_key("internet-settings");
  HKEY key = nullptr;
  const std::wstring path = platform::wide_text::widen(location_.registry_key);
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) == ERROR_SUCCESS) {
    RegCloseKey(key);
  }
  store_ = platform::make_internet_settings_store(location_);
}

ScratchInternetSettings::ScratchInternetSettings(std::filesystem::path)
    : ScratchInternetSettings() {}

ScratchInternetSettings::~ScratchInternetSettings() {
  store_.reset();
  const std::wstring path = platform::wide_text::widen(location_.registry_key);
  RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
  RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
  // The parent goes too once no other scratch key is left in it.
  RegDeleteKeyW(HKEY_CURRENT_USER, platform::wide_text::widen(TESTS_KEY).c_str());
}

platform::InternetSettingsLocation ScratchInternetSettings::unopenable_location() const {
  return platform::InternetSettingsLocation{.registry_key = fresh_key("missing")};
}

}  // namespace testing_support
