#pragma once

// The fixed configuration the desktop host is built with: the product's
// identity, the one window, the content security policy of the page, the open
// pattern and the host functions the page may call. Constant data; readable
// from any thread.

#include <array>
#include <string>
#include <string_view>

namespace host::app_config {

inline constexpr std::string_view PRODUCT_NAME = "Tessal";
inline constexpr std::string_view VERSION = "0.2.0";
// The reverse-domain identifier; the application-data directory is named after it.
inline constexpr std::string_view IDENTIFIER = "app.tessal.desktop";
inline constexpr std::string_view DESCRIPTION = "Cross-platform VPN/proxy client";

// The window record: label, title, inner size at creation and its minimum.
inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr int WINDOW_WIDTH = 900;
inline constexpr int WINDOW_HEIGHT = 600;
inline constexpr int WINDOW_MIN_WIDTH = 800;
inline constexpr int WINDOW_MIN_HEIGHT = 600;

// The asset-protocol and IPC origins named by the policy. The host serves
// neither, so their sources admit nothing.
inline constexpr std::string_view ASSET_ORIGIN = "http://asset.localhost";
inline constexpr std::string_view IPC_ORIGIN = "http://ipc.localhost";

struct CspDirective {
  std::string_view name;
  std::array<std::string_view, 4> sources;  // unused slots are empty
};

// The ten directives of the page's policy, in order.
inline constexpr std::array<CspDirective, 10> CSP = {{
    {"default-src", {"'self'"}},
    {"script-src", {"'self'"}},
    {"style-src", {"'self'", "'unsafe-inline'"}},
    {"img-src", {"'self'", "data:", "asset:", ASSET_ORIGIN}},
    {"font-src", {"'self'", "data:"}},
    {"connect-src", {"ipc:", IPC_ORIGIN, "'self'"}},
    {"object-src", {"'none'"}},
    {"base-uri", {"'self'"}},
    {"frame-ancestors", {"'none'"}},
    {"form-action", {"'none'"}},
}};

// The policy as one text: each directive's name and sources joined by blanks,
// the directives joined by "; ".
std::string csp_text();

}  // namespace host::app_config
