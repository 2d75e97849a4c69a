#pragma once

// The host forms the engine can dial. A record keeps its address as the link
// or list gave it: URL-form links percent-encode an international name
// ("%D0%BF..."), other forms keep the Unicode. The engine does no IDNA, so the
// document carries the name's ASCII form; the store refuses an address that
// has none or that no dialer could use. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace server {

// The address as the engine dials it: an IP literal without brackets, a
// zoned IPv6 literal as "fe80::1%eth0" (its zone written after "%" or, in a
// URL's form, after "%25"), or a host name with percent escapes decoded and,
// when it is not ASCII, in its IDNA (UTS #46) ASCII form. A host name is what
// the engine's dialer resolves: labels of 1 to 63 letters, digits, "-" and
// "_", none beginning or ending with "-", 253 characters besides one final
// dot, and not digits and dots alone. Errors name the field and the fault:
// "Server address is empty", "... has a space or a control character", "...
// is not a host name (it holds a port, a path or a URL)", "... has no ASCII
// form: <reason>", "... is longer than 253 characters", "... has a label
// longer than 63 characters", "... has an empty label", "... has a character
// other than letters, digits, '-', '_' and '.'", "... has a label that
// begins or ends with '-'", "... is digits and dots but not an IP address in
// its standard form", "... has an empty IPv6 zone", "... has an IPv6 zone
// that is not an interface name or number", "... is an unspecified address
// (0.0.0.0 or ::): it names this machine, not a server" (any spelling of
// either, "::ffff:0.0.0.0" too). The value itself is never quoted.
Result<std::string> dialable_address(std::string_view address);

// Whether a form dialable_address gave is an IP literal (zoned or not), which
// needs no lookup.
bool is_address_literal(std::string_view dialable);

// A TLS server name as the engine sends it: an ASCII name comes back as it
// is; one with percent escapes or other text is decoded and given its ASCII
// form ("TLS server name has no ASCII form: <reason>").
Result<std::string> ascii_server_name(std::string_view name);

// A WebSocket Host header ("name" or "name:port") likewise, its name in its
// ASCII form ("WebSocket Host header has no ASCII form: <reason>").
Result<std::string> ascii_host_header(std::string_view value);

// The refusal of `dialable_address` for a record's address, or nothing: what
// the store checks at add and update.
std::optional<Error> check_address(std::string_view address);

// The address as the page shows it: percent escapes decoded when every "%"
// starts one and they spell UTF-8 text without a control character;
// otherwise as it is.
std::string display_host(std::string_view address);

}  // namespace server
