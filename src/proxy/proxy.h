#pragma once

// The records of the system proxy's ownership: the readable summary of a
// system proxy setting, and the exact values that are put back after Tessal's
// loopback proxy. proxy::windows makes and consumes both.

#include <optional>
#include <string>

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

}  // namespace proxy
