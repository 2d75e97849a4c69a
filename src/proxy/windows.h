#pragma once

// The only code that reads or writes the system proxy: the per-user WinINet
// values ProxyEnable (the switch) and ProxyServer (the server list) of the
// Internet Settings key, reached through a platform::InternetSettingsStore. No
// other value is read or written; the bypass list ProxyOverride stays as the
// user keeps it. Every successful write is followed by the store's change
// notification. Nothing is logged here: the callers decide.
//
// A connection's life: save_proxy reads the two values exactly and keeps a copy
// in the data directory, set_proxy points the proxy at the local ports, and
// clear_proxy puts the saved values back and removes the copy. After a crash,
// restore_saved_proxy puts the copy back at the next start.
//
// Stateless: each call opens the key, works and closes it. Synchronous; any
// thread. Callers keep calls for one connection from overlapping (the proxy
// manager's lock).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/internet_settings.h"
#include "proxy/proxy.h"

namespace proxy::windows {

inline constexpr std::string_view PROXY_ENABLE = "ProxyEnable";
inline constexpr std::string_view PROXY_SERVER = "ProxyServer";

// The copy of the saved values in the data directory, kept while Tessal's
// loopback proxy is in place.
inline constexpr std::string_view SAVED_PROXY_FILE = "system-proxy-backup.json";

// The key opened for reading or writing. Errors: "Failed to open Internet
// Settings key: {}" / "Failed to open Internet Settings key for writing: {}"
// with the system's text ("... (os error 5)").
Result<std::unique_ptr<platform::InternetSettingsKey>> open_key_read(
    platform::InternetSettingsStore& store);
Result<std::unique_ptr<platform::InternetSettingsKey>> open_key_write(
    platform::InternetSettingsStore& store);

// The host (everything before the last ':') and the port (everything after it,
// possibly empty); without a ':' the whole address is the host.
std::pair<std::string, std::string> split_host_port(std::string_view address);

// The current setting in readable form: nothing when the proxy is off;
// otherwise the host and port of the server list's first "http=" entry, or of
// the whole list when it has none. Unreadable values read as off and empty.
Result<std::optional<OriginalProxySettings>> get_current_proxy(
    platform::InternetSettingsStore& store);

// Reads ProxyEnable and ProxyServer exactly (enabled or not) and writes them
// durably to SAVED_PROXY_FILE in `data_dir` before returning them, so that a
// later start can put them back even if this process dies with the loopback
// proxy in place. Errors: the open error, "Failed to read {name}: {}", "Failed
// to save the system proxy setting: {}"; nothing is written to the key.
Result<SavedProxyValues> save_proxy(platform::InternetSettingsStore& store,
                                    const std::filesystem::path& data_dir);

// Points the system proxy at `host`: ProxyEnable = 1, then ProxyServer =
// "http={h}:{http};https={h}:{http};socks={h}:{socks}", then the notification.
// Errors: the open error, "Failed to set ProxyEnable: {}" (nothing written),
// "Failed to set ProxyServer: {}" (the switch stays on).
Result<void> set_proxy(platform::InternetSettingsStore& store, std::string_view host,
                       std::uint16_t http_port, std::uint16_t socks_port);

// Puts the saved values back: ProxyServer, then ProxyEnable, each written as it
// was or deleted when it was absent, then the notification; on success the copy
// in `data_dir` is removed. Without saved values the proxy is only switched off
// (ProxyEnable = 0). Errors: the open error, "Failed to restore ProxyServer: {}"
// (the switch untouched), "Failed to restore ProxyEnable: {}", "Failed to
// disable proxy: {}"; the copy is kept after a failure.
Result<void> clear_proxy(platform::InternetSettingsStore& store,
                         const std::filesystem::path& data_dir,
                         const std::optional<SavedProxyValues>& saved);

// Whether the proxy switch is on, whoever set it.
Result<bool> is_proxy_manual(platform::InternetSettingsStore& store);

// Whether `server_list` is exactly what set_proxy writes for the loopback host
// 127.0.0.1: "http=127.0.0.1:{p};https=127.0.0.1:{p};socks=127.0.0.1:{q}" with
// ports in plain decimal.
bool is_own_server_list(std::string_view server_list);

// Switches off a proxy that an earlier run left enabled with its own loopback
// server list (ProxyServer is left as it is); a proxy of any other form,
// loopback or not, is the user's and stays. Answers whether it switched off.
// Errors: the open errors, "Failed to disable proxy: {}".
Result<bool> force_clear_loopback_proxy(platform::InternetSettingsStore& store);

// The copy that save_proxy left in `data_dir`, removed from there; nothing when
// there is none or it is damaged (an unparsable one is logged by the storage
// layer and left in place). Error: "Failed to read file: {}" when it exists but
// cannot be read.
Result<std::optional<SavedProxyValues>> take_saved_proxy(const std::filesystem::path& data_dir);

// Start-up after a crash: when a copy is in `data_dir` and ProxyServer still
// holds Tessal's own loopback list, puts the copy back (clear_proxy) and answers
// true. A copy whose loopback list has since been replaced is dropped without
// touching the key. A failed restore keeps the copy for the next start.
Result<bool> restore_saved_proxy(platform::InternetSettingsStore& store,
                                 const std::filesystem::path& data_dir);

}  // namespace proxy::windows
