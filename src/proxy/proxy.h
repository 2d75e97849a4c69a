#pragma once

// The system proxy's ownership: the readable summary of a system proxy
// setting, the exact values that are put back after Tessal's loopback proxy
// (proxy::windows makes and consumes both), and the ProxyManager that owns the
// loopback setting of one connection and gives the user's setting back when
// it goes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/event.h"
#include "base/result.h"
#include "platform/internet_settings.h"

namespace proxy {

// A system proxy setting in readable form, as proxy::windows::get_current_proxy
// reads it from an enabled proxy: the host and port of its HTTP entry (or of the
// whole server list). Never stored or sent to the interface.
struct OriginalProxySettings {
  std::string mode = "manual";
  std::optional<std::string> http_host;
  // The text after the last ':', not parsed.
  std::optional<std::string> http_port;
  std::optional<std::string> socks_host;
  std::optional<std::string> socks_port;

  bool operator==(const OriginalProxySettings&) const = default;
};

// The values that Tessal's loopback proxy overwrites, exactly as they were
// (type and bytes), each absent when it did not exist. Restoring writes them
// back as they are and deletes the absent ones, so the user's setting returns
// whole: every entry of the server list, a switch stored in any form, and an
// enabled or disabled proxy alike.
struct SavedProxyValues {
  std::optional<platform::SettingValue> proxy_enable;
  std::optional<platform::SettingValue> proxy_server;

  bool operator==(const SavedProxyValues&) const = default;
};

// Reading or setting the system proxy failed; the payload is null.
inline constexpr base::Event<std::nullptr_t> SYSTEM_PROXY_ERROR_EVENT{"system-proxy-error"};

// Sends system-proxy-error (payload null) through the process-wide application
// handle; nothing before the setup step has stored one. A failed emit is
// ignored. Any thread.
void emit_system_proxy_error();

// Owns the loopback system proxy of one connection for the proxy port P:
// SOCKS on P, HTTP and HTTPS on P + 1 (in 16 bits: 65535 gives 0). The
// user's values are saved before the loopback ones are written and put back by
// clear_system_proxy or, failing that, by the destructor. A manager whose save
// never succeeded wrote nothing and gives nothing back. Not thread-safe: the
// ProxyState lock serialises its users.
class ProxyManager {
 public:
  // `keep_alive` holds whatever owns `store` for as long as the manager lives.
  ProxyManager(platform::InternetSettingsStore& store, std::filesystem::path data_dir,
               std::uint16_t proxy_port, std::shared_ptr<const void> keep_alive = nullptr);
  // Puts the saved values back unless clear_system_proxy did; a failure is
  // logged at error level "Failed to clear system proxy on drop: {}".
  ~ProxyManager();
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // Saves the current values, then points the proxy at 127.0.0.1 and the
  // manager's ports. A failure emits system-proxy-error and returns the
  // system proxy's text; values saved before it stay to be put back.
  Result<void> set_system_proxy();
  // Puts the saved values back now; afterwards the manager owes nothing. On a
  // failure it still owes them.
  Result<void> clear_system_proxy();

  std::uint16_t socks_port() const { return socks_port_; }
  std::uint16_t http_port() const { return http_port_; }
  // The values to put back; nothing while none were saved or once given back.
  const std::optional<SavedProxyValues>& saved() const { return saved_; }

 private:
  platform::InternetSettingsStore& store_;
  std::filesystem::path data_dir_;
  std::uint16_t socks_port_;
  std::uint16_t http_port_;
  std::shared_ptr<const void> keep_alive_;
  std::optional<SavedProxyValues> saved_;
};

}  // namespace proxy
