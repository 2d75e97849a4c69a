#pragma once

// Name lookups for the HTTP client go through the one resolver of the
// services, never through the client's own: a request pins its URL's host to
// the addresses found here. Tests thereby keep every lookup on their loopback
// network. Any thread; blocks until the answer or the deadline.

#include <chrono>
#include <string_view>

#include "base/result.h"
#include "platform/http_client.h"
#include "runtime/services.h"

namespace base {

// The pin of `url`'s host and port: its addresses from the services'
// resolver, those the network policy refuses left out. Fails with the lookup's
// text, or when no address is left.
Result<platform::HostPin> pin_url_host(const Services& services, std::string_view url,
                                       std::chrono::steady_clock::time_point deadline);

}  // namespace base
