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

// The address as the engine dials it: an IP literal without brackets, or a
// host name with percent escapes decoded and, when it is not ASCII, in its
// IDNA (UTS #46) ASCII form. Errors name the field and the fault: "Server
// address is empty", "... has a space or a control character", "... is not
// a host name (it holds a port, a path or a URL)", "... has no ASCII form:
// <reason>", "... is longer than 253 characters", "... has a label longer
// than 63 characters", "... has an empty label". The value itself is never
// quoted.
Result<std::string> dialable_address(std::string_view address);

// A TLS server name as the engine sends it: an ASCII name comes back as it
// is; one with percent escapes or other text is decoded and given its ASCII
// form ("TLS server name has no ASCII form: <reason>").
Result<std::string> ascii_server_name(std::string_view name);

// The refusal of `dialable_address` for a record's address, or nothing: what
// the store checks at add and update.
std::optional<Error> check_address(std::string_view address);

}  // namespace server
