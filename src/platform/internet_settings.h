#pragma once

// The per-user WinINet settings values that hold the system proxy: typed values
// (the registry's numbering of types, raw bytes, presence) read and written
// through an open key. Windows: the registry key under HKEY_CURRENT_USER and
// the two WinINet notifications (platform/windows/internet_settings.cpp).
// Linux: a stand-in file of the same typed values in the data directory; the
// desktop's own proxy settings are never read or changed
// (platform/linux/internet_settings.cpp). Tests use scratch locations
// (testing/scratch_internet_settings.h). A store and its keys may be used from
// any thread, one key by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/utf8.h"

namespace platform {

// Value types, numbered as the registry numbers them. Any other number is kept
// and written back unchanged.
enum class SettingType : std::uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  DwordBigEndian = 5,
  Link = 6,
  MultiSz = 7,
  Qword = 11,
};

// One stored value: its type and its bytes exactly as stored (a REG_SZ holds
// UTF-16LE code units with the terminating NUL).
struct SettingValue {
  SettingType type = SettingType::None;
  std::vector<std::uint8_t> data;

  bool operator==(const SettingValue&) const = default;
};

enum class KeyAccess { Read, Write };

// An open key; closed when the object goes. A key opened for reading cannot
// write and one opened for writing cannot read, as with KEY_READ and
// KEY_SET_VALUE. Errors are the system's text for the failure, such as
// "Access is denied. (os error 5)".
class InternetSettingsKey {
 public:
  virtual ~InternetSettingsKey() = default;
  // The value named `name`, or nothing when there is none.
  virtual Result<std::optional<SettingValue>> read(std::string_view name) = 0;
  // Creates or replaces the value.
  virtual Result<void> write(std::string_view name, const SettingValue& value) = 0;
  // Deletes the value; deleting a value that does not exist succeeds.
  virtual Result<void> remove(std::string_view name) = 0;
};

class InternetSettingsStore {
 public:
  virtual ~InternetSettingsStore() = default;
  // Opens the key (RegOpenKeyExW with KEY_READ or KEY_SET_VALUE). The error is
  // the system's text for the failure.
  virtual Result<std::unique_ptr<InternetSettingsKey>> open(KeyAccess access) = 0;
  // Tells running programs that the settings changed: InternetSetOptionW with
  // INTERNET_OPTION_SETTINGS_CHANGED, then with INTERNET_OPTION_REFRESH, results
  // ignored. Nobody listens to the Linux stand-in, so there it does nothing.
  virtual void notify_changed() = 0;
};

// The key under HKEY_CURRENT_USER that WinINet reads the proxy from.
inline constexpr std::string_view INTERNET_SETTINGS_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The stand-in file's name in the data directory (Linux).
inline constexpr std::string_view INTERNET_SETTINGS_FILE = "internet-settings.txt";

// Where a store keeps its values. Each backend uses its own field.
struct InternetSettingsLocation {
  // Windows: the key path under HKEY_CURRENT_USER (UTF-8).
  std::string registry_key = std::string(INTERNET_SETTINGS_KEY);
  // Linux: the stand-in file. A missing file is a key without values.
  std::filesystem::path file;
};

// The product's location: the real key on Windows, the stand-in file in
// `data_dir` on Linux.
inline InternetSettingsLocation default_internet_settings_location(
    const std::filesystem::path& data_dir) {
  return InternetSettingsLocation{.file = data_dir / base::utf8::to_path(INTERNET_SETTINGS_FILE)};
}

// The store of this system at `location`.
std::unique_ptr<InternetSettingsStore> make_internet_settings_store(
    InternetSettingsLocation location);

// The settings the HTTP client's system-proxy mode follows: the user's key on
// Windows; none on Linux, where the proxy environment variables alone decide
// (the stand-in file is the product's own record, not the desktop's proxy).
std::shared_ptr<InternetSettingsStore> make_system_proxy_settings_store();

}  // namespace platform
