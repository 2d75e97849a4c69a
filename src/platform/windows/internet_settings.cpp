/*
 * Reads, writes and removes values of one registry key under HKEY_CURRENT_USER, and tells WinINet
 * programs about changes. A store holds the key's path and opens it anew on each request; the key
 * object it returns owns the handle and closes it when destroyed. Values travel as a type and raw
 * bytes, without conversion in either direction. Writing does not announce itself: notify_changed
 * is a separate call, to be made after the values are in place.
 */
#include "platform/internet_settings.h"

#include <windows.h>

#include <wininet.h>

#include "platform/os_error.h"
#include "platform/windows/wide_text.h"

namespace platform {
namespace {

// Registry functions return their error code directly, so GetLastError is not asked.
Error fail(LONG status) { return Error{error_text(static_cast<int>(status))}; }

// Copying is disabled because two objects with the same handle would close it twice.
class RegistryKey final : public InternetSettingsKey {
 public:
  explicit RegistryKey(HKEY key) : key_(key) {}
  ~RegistryKey() override { RegCloseKey(key_); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Gives an empty optional when the value does not exist, and an error for other failures. A
  // value of 200 bytes does not fit the first 64: the call reports 200, the buffer grows to 264,
  // and the second round reads the value and cuts the buffer to 200.
  Result<std::optional<SettingValue>> read(std::string_view name) override {
    const std::wstring wide = wide_text::widen(name);
    std::vector<std::uint8_t> data(64);
    for (;;) {
      DWORD type = 0;
      // Set again in each round, because the call overwrites it with the size of the value.
      DWORD size = static_cast<DWORD>(data.size());
      const LONG status = RegQueryValueExW(key_, wide.c_str(), nullptr, &type, data.data(), &size);
      if (status == ERROR_FILE_NOT_FOUND) return std::optional<SettingValue>();
      // The value may grow between the two calls: ask again with the new size.
      if (status == ERROR_MORE_DATA) {
        data.resize(static_cast<std::size_t>(size) + 64);
        continue;
      }
      if (status != ERROR_SUCCESS) return fail(status);
      data.resize(size);
      // The bytes of a text value are UTF-16 as stored, with a terminating null only if one was
      // stored.
      return std::optional<SettingValue>(
          SettingValue{static_cast<SettingType>(type), std::move(data)});
    }
  }

  Result<void> write(std::string_view name, const SettingValue& value) override {
    const std::wstring wide = wide_text::widen(name);
    const LONG status = RegSetValueExW(key_, wide.c_str(), 0, static_cast<DWORD>(value.type),
                                       value.data.empty() ? nullptr : value.data.data(),
                                       static_cast<DWORD>(value.data.size()));
    if (status != ERROR_SUCCESS) return fail(status);
    return {};
  }

  Result<void> remove(std::string_view name) override {
    const std::wstring wide = wide_text::widen(name);
    const LONG status = RegDeleteValueW(key_, wide.c_str());
    // A value that is already gone counts as removed, so the call can be repeated.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return fail(status);
    return {};
  }

 private:
  HKEY key_;
};

class RegistryStore final : public InternetSettingsStore {
 public:
  explicit RegistryStore(std::string key_path) : key_path_(wide_text::widen(key_path)) {}

  Result<std::unique_ptr<InternetSettingsKey>> open(KeyAccess access) override {
    HKEY key = nullptr;
    // KEY_SET_VALUE covers writing and removing but not querying, so read fails on a key opened
    // for writing.
    const REGSAM rights = access == KeyAccess::Read ? KEY_READ : KEY_SET_VALUE;
    // Opens an existing key and never creates one; a missing key comes back as an error.
    const LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, key_path_.c_str(), 0, rights, &key);
    if (status != ERROR_SUCCESS) return fail(status);
    return std::unique_ptr<InternetSettingsKey>(std::make_unique<RegistryKey>(key));
  }

  void notify_changed() override {
    // Their results do not matter: a program that misses the news reads the
    // values at its next start.
    (void)InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    (void)InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  }

 private:
  std::wstring key_path_;
};

}  // namespace

std::unique_ptr<InternetSettingsStore> make_internet_settings_store(
    InternetSettingsLocation location) {
  return std::make_unique<RegistryStore>(std::move(location.registry_key));
}

std::shared_ptr<InternetSettingsStore> make_system_proxy_settings_store() {
  return make_internet_settings_store(InternetSettingsLocation{});
}

}  // namespace platform
