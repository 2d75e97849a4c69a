#pragma once

// Values that sing-box 1.12 refuses when it loads a configuration. The engine
// refuses the whole document for one such value, so the generator checks every
// outbound it builds and leaves a server that fails out of the document
// instead of letting it stop every connect. Pure; any thread.

#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace core::engine_rules {

// The uTLS fingerprint names the engine loads. The legacy Chrome variants
// ("chrome_psk", "chrome_pq", ...) load as "chrome".
bool is_utls_fingerprint(std::string_view name);

// The Shadowsocks methods the engine knows.
bool is_shadowsocks_method(std::string_view method);

// Whether the engine loads `value` as an entry of a route rule's ip_cidr list:
// an address with a prefix length ("10.0.0.0/8", "2001:db8::/32"; no leading
// zeros in the length, at most the family's bits) or a bare address, where an
// IPv6 one may end in a zone ("%" and any text, even "eth0/129"); strictly as
// written (no spaces, no brackets).
bool is_ip_cidr(std::string_view value);

// An IPv6 address with a zone ("fe80::1%eth0": "%" and any text, not
// empty), as the engine reads one where it takes an address.
bool is_zoned_ipv6(std::string_view value);

// Accepts an engine outbound as the generator builds it, or names the first
// value the engine would refuse and the field that holds it, such as "TUIC
// server's UUID is not a UUID" or "Unsupported VLESS flow: xtls-rprx-direct".
// Secrets are named, never quoted.
Result<void> check_outbound(const base::json::Value& outbound);

}  // namespace core::engine_rules
