#include "proxy/windows.h"

#include <charconv>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/unicode.h"
#include "base/utf16.h"
#include "base/utf8.h"
#include "config/storage.h"

namespace proxy::windows {

// The copy of the saved values on disk: each value as its type number and its
// bytes in hexadecimal, null when the value was absent. Both keys are required,
// so a damaged copy never reads as "both values absent" (which would delete them).
namespace backup {

struct StoredValue {
  std::uint32_t type = 0;
  std::string data;
  static constexpr std::string_view JSON_NAME = "StoredValue";
  static constexpr auto json_fields() {
    return std::make_tuple(base::json::field("type", &StoredValue::type),
                           base::json::field("data", &StoredValue::data));
  }
};

struct SystemProxyBackup {
  std::optional<StoredValue> proxy_enable;
  std::optional<StoredValue> proxy_server;
  static constexpr std::string_view JSON_NAME = "SystemProxyBackup";
  static constexpr std::string_view STORE_TYPE_NAME =
      "tessal_lib::proxy::windows::SystemProxyBackup";
  static constexpr auto json_fields() {
    return std::make_tuple(base::json::field("proxy_enable", &SystemProxyBackup::proxy_enable),
                           base::json::field("proxy_server", &SystemProxyBackup::proxy_server));
  }
};

}  // namespace backup
}  // namespace proxy::windows

template <>
struct config::storage::StoreTraits<std::optional<proxy::windows::backup::SystemProxyBackup>> {
  static constexpr std::string_view type_name =
      proxy::windows::backup::SystemProxyBackup::STORE_TYPE_NAME;
  static constexpr bool log_content = true;
};

namespace proxy::windows {
namespace {

namespace fs = std::filesystem;
using platform::InternetSettingsKey;
using platform::InternetSettingsStore;
using platform::SettingType;
using platform::SettingValue;

SettingValue dword_value(std::uint32_t number) {
  return SettingValue{
      SettingType::Dword,
      {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
       static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)}};
}

// The switch as a number: a DWORD of exactly 4 bytes, little- or big-endian;
// anything else (absent, another type, another length) is 0.
std::uint32_t switch_number(const std::optional<SettingValue>& value) {
  if (!value || value->data.size() != 4) return 0;
  const auto& b = value->data;
  if (value->type == SettingType::Dword) {
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  }
  if (value->type == SettingType::DwordBigEndian) {
    return b[3] | (b[2] << 8) | (b[1] << 16) | (static_cast<std::uint32_t>(b[0]) << 24);
  }
  return 0;
}

// The server list as text: a string type decoded from UTF-16 without its
// trailing NULs; anything else is the empty text.
std::string server_text(const std::optional<SettingValue>& value) {
  if (!value || (value->type != SettingType::Sz && value->type != SettingType::ExpandSz &&
                 value->type != SettingType::MultiSz)) {
    return {};
  }
  std::string text = base::utf16::decode_le_lossy(value->data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// A read that cannot fail: a failed read counts as an absent value.
std::optional<SettingValue> read_or_absent(InternetSettingsKey& key, std::string_view name) {
  auto value = key.read(name);
  return value ? std::move(*value) : std::nullopt;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t byte : bytes) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0x0F];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t byte = 0;
    const auto [end, status] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    if (status != std::errc() || end != text.data() + i + 2) return std::nullopt;
    bytes.push_back(byte);
  }
  return bytes;
}

std::optional<backup::StoredValue> to_stored(const std::optional<SettingValue>& value) {
  if (!value) return std::nullopt;
  return backup::StoredValue{static_cast<std::uint32_t>(value->type), hex(value->data)};
}

fs::path backup_path(const fs::path& data_dir) {
  return data_dir / base::utf8::to_path(SAVED_PROXY_FILE);
}

// The copy in `data_dir`, left where it is. A copy whose bytes are not
// hexadecimal is damaged like an unparsable one: nothing to restore.
Result<std::optional<SavedProxyValues>> read_backup(const fs::path& data_dir) {
  const fs::path path = backup_path(data_dir);
  std::error_code error;
  if (!fs::exists(path, error)) return std::optional<SavedProxyValues>();
  auto record = config::storage::read_json<std::optional<backup::SystemProxyBackup>>(path);
  if (!record) return record.error();
  if (!record->has_value()) return std::optional<SavedProxyValues>();
  SavedProxyValues saved;
  const auto restore = [](const std::optional<backup::StoredValue>& stored,
                          std::optional<SettingValue>& out) {
    if (!stored) return true;
    auto bytes = unhex(stored->data);
    if (!bytes) return false;
    out = SettingValue{static_cast<SettingType>(stored->type), std::move(*bytes)};
    return true;
  };
  if (!restore((*record)->proxy_enable, saved.proxy_enable) ||
      !restore((*record)->proxy_server, saved.proxy_server)) {
    return std::optional<SavedProxyValues>();
  }
  return std::optional<SavedProxyValues>(std::move(saved));
}

void remove_backup(const fs::path& data_dir) {
  // A copy left behind is harmless: it is only put back while the key still
  // holds Tessal's own loopback list, and the next connection replaces it.
  std::error_code ignored;
  fs::remove(backup_path(data_dir), ignored);
}

// A port in plain decimal: digits only, no leading zero, at most 65535.
bool is_plain_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  std::uint32_t value = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  return status == std::errc() && end == text.data() + text.size() && value <= 65535;
}

}  // namespace

Result<std::unique_ptr<InternetSettingsKey>> open_key_read(InternetSettingsStore& store) {
  auto key = store.open(platform::KeyAccess::Read);
  if (!key) return Error{"Failed to open Internet Settings key: " + key.error().message};
  return key;
}

Result<std::unique_ptr<InternetSettingsKey>> open_key_write(InternetSettingsStore& store) {
  auto key = store.open(platform::KeyAccess::Write);
  if (!key) {
    return Error{"Failed to open Internet Settings key for writing: " + key.error().message};
  }
  return key;
}

std::pair<std::string, std::string> split_host_port(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), std::string()};
  return {std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

Result<std::optional<OriginalProxySettings>> get_current_proxy(InternetSettingsStore& store) {
  auto key = open_key_read(store);
  if (!key) return key.error();
  if (switch_number(read_or_absent(**key, PROXY_ENABLE)) == 0) {
    return std::optional<OriginalProxySettings>();
  }
  const std::string servers = server_text(read_or_absent(**key, PROXY_SERVER));

  std::string_view address = servers;
  std::string_view rest = servers;
  for (;;) {
    const std::size_t end = rest.find(';');
    const std::string_view entry = base::unicode::trim_white_space(rest.substr(0, end));
    if (entry.starts_with("http=")) {
      address = entry;
      while (address.starts_with("http=")) address.remove_prefix(5);
      break;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  auto [host, port] = split_host_port(address);
  OriginalProxySettings settings;
  settings.http_host = std::move(host);
  settings.http_port = std::move(port);
  return std::optional<OriginalProxySettings>(std::move(settings));
}

Result<SavedProxyValues> save_proxy(InternetSettingsStore& store, const fs::path& data_dir) {
  SavedProxyValues saved;
  {
    auto key = open_key_read(store);
    if (!key) return key.error();
    // Unlike the readable summary, the copy must be exact: a value that exists
    // but cannot be read would otherwise be deleted at restore.
    for (auto [name, slot] : {std::pair{PROXY_ENABLE, &saved.proxy_enable},
                              std::pair{PROXY_SERVER, &saved.proxy_server}}) {
      auto value = (*key)->read(name);
      if (!value) return Error{fmt::format("Failed to read {}: {}", name, value.error().message)};
      *slot = std::move(*value);
    }
  }
  const backup::SystemProxyBackup record{to_stored(saved.proxy_enable),
                                         to_stored(saved.proxy_server)};
  if (auto written = config::storage::write_json(backup_path(data_dir), record); !written) {
    return Error{"Failed to save the system proxy setting: " + written.error().message};
  }
  return saved;
}

Result<void> set_proxy(InternetSettingsStore& store, std::string_view host, std::uint16_t http_port,
                       std::uint16_t socks_port) {
  auto key = open_key_write(store);
  if (!key) return key.error();
  const std::string servers =
      fmt::format("http={0}:{1};https={0}:{1};socks={0}:{2}", host, http_port, socks_port);
  // The switch goes first: a failure between the writes leaves the user's list
  // switched on, never a half-written setting of Tessal's.
  if (auto written = (*key)->write(PROXY_ENABLE, dword_value(1)); !written) {
    return Error{"Failed to set ProxyEnable: " + written.error().message};
  }
  const SettingValue list{SettingType::Sz, base::utf16::encode_le_terminated(servers)};
  if (auto written = (*key)->write(PROXY_SERVER, list); !written) {
    return Error{"Failed to set ProxyServer: " + written.error().message};
  }
  store.notify_changed();
  return {};
}

Result<void> clear_proxy(InternetSettingsStore& store, const fs::path& data_dir,
                         const std::optional<SavedProxyValues>& saved) {
  auto key = open_key_write(store);
  if (!key) return key.error();
  if (!saved) {
    if (auto written = (*key)->write(PROXY_ENABLE, dword_value(0)); !written) {
      return Error{"Failed to disable proxy: " + written.error().message};
    }
    store.notify_changed();
    return {};
  }
  const auto put_back = [&](std::string_view name, const std::optional<SettingValue>& value) {
    return value ? (*key)->write(name, *value) : (*key)->remove(name);
  };
  if (auto restored = put_back(PROXY_SERVER, saved->proxy_server); !restored) {
    return Error{"Failed to restore ProxyServer: " + restored.error().message};
  }
  if (auto restored = put_back(PROXY_ENABLE, saved->proxy_enable); !restored) {
    return Error{"Failed to restore ProxyEnable: " + restored.error().message};
  }
  store.notify_changed();
  remove_backup(data_dir);
  return {};
}

Result<bool> is_proxy_manual(InternetSettingsStore& store) {
  auto key = open_key_read(store);
  if (!key) return key.error();
  return switch_number(read_or_absent(**key, PROXY_ENABLE)) != 0;
}

bool is_own_server_list(std::string_view server_list) {
  constexpr std::string_view PREFIXES[3] = {
      "http=127.0.0.1:", "https=127.0.0.1:", "socks=127.0.0.1:"};
  std::string_view ports[3];
  std::string_view rest = server_list;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = rest.find(';');
    // Exactly three entries: the last one ends the text.
    if ((end == std::string_view::npos) != (i == 2)) return false;
    std::string_view entry = rest.substr(0, end);
    if (i < 2) rest.remove_prefix(end + 1);
    if (!entry.starts_with(PREFIXES[i])) return false;
    entry.remove_prefix(PREFIXES[i].size());
    if (!is_plain_port(entry)) return false;
    ports[i] = entry;
  }
  return ports[0] == ports[1];
}

Result<bool> force_clear_loopback_proxy(InternetSettingsStore& store) {
  auto key = open_key_read(store);
  if (!key) return key.error();
  if (switch_number(read_or_absent(**key, PROXY_ENABLE)) == 0) return false;
  // Only Tessal's own list is a leftover: a loopback proxy of another form
  // (a debugging proxy, another client) belongs to the user.
  if (!is_own_server_list(server_text(read_or_absent(**key, PROXY_SERVER)))) return false;
  key->reset();
  auto writer = open_key_write(store);
  if (!writer) return writer.error();
  if (auto written = (*writer)->write(PROXY_ENABLE, dword_value(0)); !written) {
    return Error{"Failed to disable proxy: " + written.error().message};
  }
  store.notify_changed();
  return true;
}

Result<std::optional<SavedProxyValues>> take_saved_proxy(const fs::path& data_dir) {
  auto saved = read_backup(data_dir);
  if (saved && saved->has_value()) remove_backup(data_dir);
  return saved;
}

Result<bool> restore_saved_proxy(InternetSettingsStore& store, const fs::path& data_dir) {
  auto saved = read_backup(data_dir);
  if (!saved) return saved.error();
  if (!saved->has_value()) return false;
  {
    auto key = open_key_read(store);
    if (!key) return key.error();
    if (!is_own_server_list(server_text(read_or_absent(**key, PROXY_SERVER)))) {
      // The user (or the system) has set the proxy since: theirs wins.
      remove_backup(data_dir);
      return false;
    }
  }
  auto restored = clear_proxy(store, data_dir, *saved);
  if (!restored) return restored.error();
  return true;
}

}  // namespace proxy::windows
