#pragma once

// The latency of one HTTP request through the engine's local SOCKS5 inbound:
// the whole path from this machine through the engine and the remote server
// to a connectivity-check endpoint. Each call builds its own client and runs
// the exchange on the runtime's pool for blocking work. Any thread.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "runtime/runtime.h"
#include "runtime/services.h"

namespace server::url_test {

// Sends a GET of `url` through socks5://127.0.0.1:<proxy_port> (names resolved
// here) and answers the whole milliseconds until the final response head, with
// up to 10 redirects followed; the body is never read. Errors: "URL test
// request failed: {}" (including the time-out of `timeout_ms` for the whole
// request), "HTTP {}" for a final status outside 200-299, "Failed to build
// HTTP client: {}".
base::runtime::Task<Result<std::uint64_t>> url_test(const base::Services& services, std::string url,
                                                    std::uint64_t timeout_ms,
                                                    std::uint16_t proxy_port);

}  // namespace server::url_test
