#pragma once

// The user's manual WinINet proxy (the Internet Settings values ProxyEnable,
// ProxyServer and ProxyOverride) turned into libcurl's proxy and no-proxy
// settings for one request. The HTTP client's system-proxy mode reads the
// values at every request on Windows (curl/http_client.cpp); the parsing is
// pure and portable, so both trees test it. Any thread.

#include <string>
#include <string_view>

namespace platform {

class InternetSettingsStore;

// The three values as WinINet keeps them; an absent text value is empty.
struct InternetProxySettings {
  bool enabled = false;  // ProxyEnable holds a non-zero DWORD
  // ProxyServer: "host:port" for every scheme, or per-scheme entries
  // "http=host:port;https=host:port;socks=host:port".
  std::string server;
  // ProxyOverride: ";"-separated host names and addresses, "*" wildcards,
  // "<local>" (names without a dot) and "<-loopback>".
  std::string bypass;
};

// What one request does with the settings.
struct ProxyChoice {
  enum class Kind {
    // The settings name no proxy at all: the proxy environment variables
    // decide, as they do on Linux.
    Environment,
    // The settings have a proxy, but none for this request's scheme, or the
    // request's host is exempt: no proxy of any kind.
    Direct,
    // Through `proxy`, except for the hosts `no_proxy` exempts.
    Proxy,
  };

  Kind kind = Kind::Environment;
  // libcurl's proxy address: "http://host:port" or "socks4://host:port" (a
  // "socks=" entry: WinINet speaks SOCKS version 4, names resolved here).
  std::string proxy;
  // libcurl's no-proxy list (CURLOPT_NOPROXY), comma-separated; set even when
  // empty, so that the NO_PROXY variable has no say next to the settings.
  std::string no_proxy;

  bool operator==(const ProxyChoice&) const = default;
};

// The proxy WinINet uses for `url` (an http or https URL): the entry for the
// URL's scheme, else an entry without a scheme, else the "socks=" entry. An
// entry without a port gets WinINet's default (80, or 1080 for SOCKS).
ProxyChoice choose_internet_settings_proxy(const InternetProxySettings& settings,
                                           std::string_view url);

// The bypass list in libcurl's no-proxy syntax for a request to `host` (as in
// the URL, "[...]" for IPv6, any case). WinINet exempts loopback and
// link-local addresses and "localhost" by itself unless "<-loopback>" is
// listed; those and listed IPv4 addresses (whole or with trailing "*" parts)
// become curl's names, addresses and CIDR blocks. WinINet matches names
// exactly or by wildcard where curl would also take every subdomain, and
// curl has no form of "<local>", so those entries are matched against `host`
// here and the host itself is listed when one does.
std::string curl_no_proxy(std::string_view bypass, std::string_view host);

// The settings in `store`. A key that cannot be opened, or a value that
// cannot be read or has another type, counts as absent.
InternetProxySettings read_internet_proxy_settings(InternetSettingsStore& store);

}  // namespace platform
