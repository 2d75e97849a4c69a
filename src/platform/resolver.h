#pragma once

// Host-name resolution with a deadline, through the system's resolver
// (getaddrinfo). The lookup runs on a thread of its own; when the deadline
// passes first the caller gets an error at once and the thread is left to
// finish by itself, holding only its own copy of the inputs and a shared slot
// for the answer. Any thread may call it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// The numeric addresses (dotted decimal, or IPv6 text without brackets or zone)
// of `host` for TCP connections to `port`, in the resolver's order, without
// duplicates. A numeric `host` comes back as itself without a lookup. Fails
// with the resolver's description, or with "lookup timed out" when the
// deadline passes first.
Result<std::vector<std::string>> resolve_host(std::string_view host, std::uint16_t port,
                                              std::chrono::steady_clock::time_point deadline);

}  // namespace platform
