#pragma once

// A real Internet Settings store at a place of its own, removed with its
// values when the object goes: a fresh key under
// HKEY_CURRENT_USER\Software\TessalTests on Windows, a file in a temporary folder on Linux. Tests
// of the system proxy run against it and never against the real key. For tests only.

#include <filesystem>
#include <memory>

#include "platform/internet_settings.h"
#include "testing/temp_dir.h"

namespace testing_support {

class ScratchInternetSettings {
 public:
  ScratchInternetSettings();
  // On Linux the store at `kept_file`, which stays when the object goes, so a
  // test can read what a program that ended left there; on Windows a fresh
  // key as above (the file is the Linux store's form).
  explicit ScratchInternetSettings(std::filesystem::path kept_file);
  ~ScratchInternetSettings();
  ScratchInternetSettings(const ScratchInternetSettings&) = delete;
  ScratchInternetSettings& operator=(const ScratchInternetSettings&) = delete;

  const platform::InternetSettingsLocation& location() const { return location_; }
  platform::InternetSettingsStore& store() { return *store_; }

  // A location that can be opened neither for reading nor for writing (a key
  // that does not exist; a file below a regular file).
  platform::InternetSettingsLocation unopenable_location() const;

 private:
  TempDir dir_;
  platform::InternetSettingsLocation location_;
  std::unique_ptr<platform::InternetSettingsStore> store_;
};

}  // namespace testing_support
