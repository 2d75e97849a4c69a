#pragma once

// The user's settings: the `AppConfig` record kept in config.json, read with a
// one-value migration of the direct DNS server and written whole. Every write
// of config.json holds the config lock; reads take none (the atomic replace
// gives them a whole file). Any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/app_handle.h"
#include "base/json_record.h"
#include "base/poison_lock.h"
#include "base/result.h"

namespace config::app_config {

// How all traffic is routed (stored in AppConfig, defined here with the record).
enum class RoutingMode { Global, Rules, Direct };

std::string default_dns_remote();  // "1.1.1.1"
std::string default_dns_direct();  // "77.88.8.8"

struct AppConfig {
  std::uint16_t proxy_port = 1080;
  std::string theme = "system";
  std::string language = "en";
  bool autostart = false;
  bool minimize_to_tray = true;
  RoutingMode routing_mode = RoutingMode::Global;
  std::optional<std::string> last_server_id;
  bool tun_mode = true;  // A key missing from the file reads as false.
  std::string dns_remote = default_dns_remote();
  std::string dns_direct = default_dns_direct();
  bool dns_hijack = false;
  std::uint8_t subscription_refresh_hours = 0;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;

  static constexpr std::string_view JSON_NAME = "AppConfig";
  static constexpr std::string_view STORE_TYPE_NAME = "tessal_lib::config::app_config::AppConfig";
  static constexpr auto json_fields() {
    using base::json::field;
    constexpr auto R = base::json::Missing::Required;
    constexpr auto D = base::json::Missing::Default;
    return std::make_tuple(
        field("proxy_port", &AppConfig::proxy_port, R), field("theme", &AppConfig::theme, R),
        field("language", &AppConfig::language, R), field("autostart", &AppConfig::autostart, R),
        field("minimize_to_tray", &AppConfig::minimize_to_tray, R),
        field("routing_mode", &AppConfig::routing_mode, D),
        field("last_server_id", &AppConfig::last_server_id, D),
        field("tun_mode", &AppConfig::tun_mode, D),
        field("dns_remote", &AppConfig::dns_remote, D, &default_dns_remote),
        field("dns_direct", &AppConfig::dns_direct, D, &default_dns_direct),
        field("dns_hijack", &AppConfig::dns_hijack, D),
        field("subscription_refresh_hours", &AppConfig::subscription_refresh_hours, D));
  }
};

// The config lock: serialises every writer of config.json.
base::PoisonLock& config_lock();

// `dir` joined with "config.json".
std::filesystem::path config_path(const std::filesystem::path& dir);

// The current settings (defaults when config.json is missing or unparsable).
// A stored dns_direct of exactly "223.5.5.5" comes back as "77.88.8.8" and is
// written back; a failure of that write-back is not reported.
Result<AppConfig> get_config(const base::AppHandle& app);

// Writes `config` whole, as given.
Result<void> update_config(const base::AppHandle& app, const AppConfig& config);

// Sets last_server_id (nothing clears it), reading and writing under the lock.
Result<void> set_last_server_id(const base::AppHandle& app, const std::optional<std::string>& id);

// Reads the stored settings, applies `change` and writes them back, all under
// the config lock, so concurrent changes are not lost. Reads without the
// migration, like set_last_server_id.
Result<void> modify_config(const base::AppHandle& app,
                           const std::function<void(AppConfig&)>& change);

}  // namespace config::app_config

template <>
struct base::json::EnumWords<config::app_config::RoutingMode> {
  static constexpr std::string_view name = "RoutingMode";
  static constexpr std::pair<config::app_config::RoutingMode, std::string_view> words[] = {
      {config::app_config::RoutingMode::Global, "global"},
      {config::app_config::RoutingMode::Rules, "rules"},
      {config::app_config::RoutingMode::Direct, "direct"},
  };
};
