#pragma once

// The tunnel helper's bypass routes on Windows, as its set-up adds them
// ("route add <address> <gateway> metric 1" for each bypass address through
// each default gateway), worked out from rows of the route table. Pure: the
// Windows backend of platform/tun_mode.h reads the table into rows and
// changes it. Addresses are compared as addresses, never as text, so
// "2001:DB8:0::1" and "2001:db8::1" are one address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"

namespace platform::bypass_routes {

// The metric the helper gives its bypass routes.
inline constexpr std::uint32_t BYPASS_METRIC = 1;

// One row of the route table.
struct Row {
  base::ip::Address destination;
  unsigned prefix_length = 0;
  // Nothing for an on-link route (an unspecified next hop).
  std::optional<base::ip::Address> next_hop;
  std::uint32_t metric = 0;
};

// "<address> <gateway>": one bypass route in the form HelperRoutes keeps.
std::string entry(std::string_view address, std::string_view gateway);

// The routes the helper adds for `bypass`: for each entry that is an IP
// address without a host route of its own in `rows` (a route that was there
// before is not the helper's), one through each gateway of a default route,
// an address given twice once.
std::vector<std::string> plan(const std::vector<Row>& rows, const std::vector<std::string>& bypass);

// Whether `row` is one of the bypass routes `entries` name: a host route of
// the bypass metric to that address through that gateway.
bool is_listed(const Row& row, const std::vector<std::string>& entries);

}  // namespace platform::bypass_routes
