/*
 * Loads and stores the settings record, config.json in the app's data directory. Writers share one
 * lock: a full update replaces the record, while partial changes go through modify_config, which
 * re-reads the stored record under the lock so that concurrent changes survive. get_config reads
 * without the lock and takes it only when an outdated DNS value has to be replaced.
 */
#include "config/app_config.h"

#include <algorithm>
#include <tuple>

#include "base/url.h"
#include "config/storage.h"

namespace config::app_config {
namespace {

// Matched as exact text on each read, so this value is replaced even when it was stored on
// purpose.
constexpr std::string_view OLD_DNS_DIRECT = "223.5.5.5";

}  // namespace

std::string default_dns_remote() { return "1.1.1.1"; }
std::string default_dns_direct() { return "77.88.8.8"; }
std::string default_probe_dns_primary() { return "8.8.8.8:53"; }
std::string default_probe_dns_secondary() { return "1.1.1.1:53"; }
std::string default_connectivity_url() { return "http://www.gstatic.com/generate_204"; }
std::string default_ip_echo_host() { return "ifconfig.co"; }
// Also used by the update check when the settings cannot be read.
std::string default_update_manifest_url() { return "https://tessal.app/version.json"; }
// These have to pass check_leak_check_urls, or a record holding them could not be stored through
// update_config.
std::vector<std::string> default_leak_check_urls() {
  return {"https://api.ipify.org/", "https://ifconfig.me/ip", "https://icanhazip.com/"};
}

// Stops at the first bad entry and counts from 1 in the message, so a bad urls[1] is reported as
// entry 2.
Result<void> check_leak_check_urls(const std::vector<std::string>& urls) {
  if (urls.empty()) return Error{"leak_check_urls needs at least one address"};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto url = base::url::parse(urls[i]);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
      return Error{"leak_check_urls: entry " + std::to_string(i + 1) +
                   " is not an http or https address"};
    }
  }
  return {};
}

// One lock for the whole process, whichever app handle is used; the local static is built on first
// use, and that is thread-safe.
base::PoisonLock& config_lock() {
  static base::PoisonLock lock("config");
  return lock;
}

std::filesystem::path config_path(const std::filesystem::path& dir) { return dir / "config.json"; }

Result<AppConfig> get_config(const base::AppHandle& app) {
  auto dir = storage::ensure_data_dir(app);
  if (!dir) return dir.error();
  const auto path = config_path(*dir);
  auto config = storage::read_json<AppConfig>(path);
  if (!config) return config.error();
  if (config->dns_direct != OLD_DNS_DIRECT) return config;
  // The write-back starts from a fresh read under the lock: writing the record
  // read above would undo a change made since (a set_last_server_id).
  Result<AppConfig> migrated = config_lock().run([&]() -> Result<AppConfig> {
    // Filled only once migrate has run, which tells a failed write (value present) from a failed
    // read (still empty).
    std::optional<AppConfig> fresh;
    auto migrate = [&](AppConfig& stored) -> Result<void> {
      // Tested again because another caller may have changed the value between the two reads; a
      // newer choice must stay.
      if (stored.dns_direct == OLD_DNS_DIRECT) stored.dns_direct = default_dns_direct();
      fresh = stored;
      return {};
    };
    auto written = storage::modify_json<AppConfig>(path, migrate);
    // The write logs its own failures; the migrated value is returned either
    // way, and the next read migrates again until a write succeeds.
    if (fresh) return std::move(*fresh);
    return written.error();
  });
  if (migrated) return migrated;
  // A poisoned lock or a failed second read: the first read, migrated.
  config->dns_direct = default_dns_direct();
  return config;
}

// Replaces the entire record, so fields the caller left stale overwrite stored ones. The list is
// checked before the lock is taken, and a bad one leaves the file untouched.
Result<void> update_config(const base::AppHandle& app, const AppConfig& config) {
  if (auto urls = check_leak_check_urls(config.leak_check_urls); !urls) return urls;
  return config_lock().run([&]() -> Result<void> {
    auto dir = storage::ensure_data_dir(app);
    if (!dir) return dir.error();
    return storage::write_json(config_path(*dir), config);
  });
}

Result<void> update_config(const base::AppHandle& app, const AppConfig& config,
                           const std::vector<std::string>& keys) {
  constexpr auto FIELDS = AppConfig::json_fields();
  auto named = [&](std::string_view name) {
    return std::find(keys.begin(), keys.end(), name) != keys.end();
  };
  // Every key is checked before anything is written, so one unknown name means that none of the
  // named settings change.
  for (const std::string& key : keys) {
    const bool known =
        std::apply([&](const auto&... fields) { return ((fields.name == key) || ...); }, FIELDS);
    if (!known) return Error{"unknown setting `" + key + "`"};
  }
  // Checked only when named; otherwise the caller's list is not stored and its content does not
  // matter.
  if (named("leak_check_urls")) {
    if (auto urls = check_leak_check_urls(config.leak_check_urls); !urls) return urls;
  }
  return modify_config(app, [&](AppConfig& stored) {
    // Visits each field and copies only the named ones: with keys {"dns_direct"}, the rest keep
    // what the fresh read gave.
    std::apply(
        [&](const auto&... fields) {
          ((named(fields.name) ? void(stored.*(fields.member) = config.*(fields.member)) : void()),
           ...);
        },
        FIELDS);
  });
}

// change runs while the lock is held, so it must not call the other writers here, which would
// request the same lock. It does no validation; callers check values first.
Result<void> modify_config(const base::AppHandle& app,
                           const std::function<void(AppConfig&)>& change) {
  return config_lock().run([&]() -> Result<void> {
    auto dir = storage::ensure_data_dir(app);
    if (!dir) return dir.error();
    return storage::modify_json<AppConfig>(config_path(*dir), [&](AppConfig& config) {
      change(config);
      return Result<void>();
    });
  });
}

// An empty optional is stored as such and clears the remembered id.
Result<void> set_last_server_id(const base::AppHandle& app, const std::optional<std::string>& id) {
  return modify_config(app, [&](AppConfig& config) { config.last_server_id = id; });
}

}  // namespace config::app_config
