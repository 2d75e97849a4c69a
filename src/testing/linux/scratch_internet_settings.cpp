// Test-only: compiled into tessal_testing, never into the product.

#include "testing/scratch_internet_settings.h"

#include "testing/files.h"

namespace testing_support {

ScratchInternetSettings::ScratchInternetSettings()
    : location_{.file = dir_ / "internet-settings.txt"},
      store_(platform::make_internet_settings_store(location_)) {}

ScratchInternetSettings::ScratchInternetSettings(std::filesystem::path kept_file)
    : location_{.file = std::move(kept_file)},
      store_(platform::make_internet_settings_store(location_)) {}

ScratchInternetSettings::~ScratchInternetSettings() = default;

platform::InternetSettingsLocation ScratchInternetSettings::unopenable_location() const {
  // Opening a path below a regular file fails with ENOTDIR, even for root.
  write_file(dir_ / "not-a-folder", "");
  return platform::InternetSettingsLocation{.file = dir_ / "not-a-folder" / "settings.txt"};
}

}  // namespace testing_support
