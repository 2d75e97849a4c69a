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
#include <vector>

#include "base/app_handle.h"
#include "base/json_record.h"
#include "base/poison_lock.h"
#include "base/result.h"

namespace config::app_config {

// How all traffic is routed (stored in AppConfig, defined here with the record).
enum class RoutingMode { Global, Rules, Direct };

std::string default_dns_remote();  // "1.1.1.1"
std::string default_dns_direct();  // "77.88.8.8"
// The outside endpoints the core talks to, settings so that they can be moved
// (and so that tests point them at loopback servers).
std::string default_probe_dns_primary();    // "8.8.8.8:53"
std::string default_probe_dns_secondary();  // "1.1.1.1:53"
std::string default_connectivity_url();     // "http://www.gstatic.com/generate_204"
std::string default_ip_echo_host();         // "ifconfig.co": answers GET /ip with the address
std::string default_update_manifest_url();  // "https://tessal.app/version.json"
// The leak check's IP-echo services, asked in this order; each answers a GET
// with the caller's address as plain text.
std::vector<std::string> default_leak_check_urls();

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
  // The two resolvers of the latency probe's own DNS queries ("address:port").
  std::string probe_dns_primary = default_probe_dns_primary();
  std::string probe_dns_secondary = default_probe_dns_secondary();
  // The plain-HTTP endpoint of the URL latency test (answers 204).
  std::string connectivity_url = default_connectivity_url();
  // The IP-echo host of the diagnostics report (GET /ip over plain HTTP).
  std::string ip_echo_host = default_ip_echo_host();
  // The IP-echo addresses of the leak check after every connect (http or https).
  std::vector<std::string> leak_check_urls = default_leak_check_urls();
  // Where the update check reads the published version.
  std::string update_manifest_url = default_update_manifest_url();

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
        field("subscription_refresh_hours", &AppConfig::subscription_refresh_hours, D),
        field("probe_dns_primary", &AppConfig::probe_dns_primary, D, &default_probe_dns_primary),
        field("probe_dns_secondary", &AppConfig::probe_dns_secondary, D,
              &default_probe_dns_secondary),
        field("connectivity_url", &AppConfig::connectivity_url, D, &default_connectivity_url),
        field("ip_echo_host", &AppConfig::ip_echo_host, D, &default_ip_echo_host),
        field("leak_check_urls", &AppConfig::leak_check_urls, D, &default_leak_check_urls),
        field("update_manifest_url", &AppConfig::update_manifest_url, D,
              &default_update_manifest_url));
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

// Whether `urls` can be the leak check's addresses: at least one, each an
// http or https address with a host. The reason names the entry, not its text.
Result<void> check_leak_check_urls(const std::vector<std::string>& urls);

// Writes `config` whole, as given, once its leak-check addresses pass
// check_leak_check_urls.
Result<void> update_config(const base::AppHandle& app, const AppConfig& config);

// Writes only the settings named in `keys` (their JSON names) with their
// values in `config`, over the stored record read under the config lock: the
// others keep what the file holds, a hand edit made while the page had an
// older record included. The leak-check addresses are checked when named.
// Error: "unknown setting `{key}`" (nothing is written).
Result<void> update_config(const base::AppHandle& app, const AppConfig& config,
                           const std::vector<std::string>& keys);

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
