#include "platform/bypass_routes.h"

#include <gtest/gtest.h>

namespace {

using platform::bypass_routes::Row;

Row route(const char* destination, unsigned length, const char* next_hop, std::uint32_t metric) {
  Row row{.destination = *base::ip::parse(destination), .prefix_length = length, .metric = metric};
  if (next_hop != nullptr) row.next_hop = base::ip::parse(next_hop);
  return row;
}

// A machine with an IPv4 and an IPv6 uplink and host routes of the user's own.
const std::vector<Row> TABLE = {
    route("0.0.0.0", 0, "192.0.2.1", 25),    route("::", 0, "fe80::1", 256),
    route("192.0.2.0", 24, nullptr, 281),    route("198.51.100.9", 32, "192.0.2.1", 5),
    route("2001:db8::9", 128, "fe80::1", 5),
};

// The helper's routes go through every default gateway; an address that has
// a host route of its own gets none, whatever text form the bypass list and
// the table give it; an address given twice gets its routes once.
TEST(BypassRoutesTest, PlannedForAddressesWithoutAHostRouteOfTheirOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> bypass;
    std::vector<std::string> planned;
  };
  const Case cases[] = {
      {"a server", {"203.0.113.2"}, {"203.0.113.2 192.0.2.1", "203.0.113.2 fe80::1"}},
      {"routed already", {"198.51.100.9"}, {}},
      {"routed already, in another text form", {"2001:DB8:0::9"}, {}},
      {"one address in two forms",
       {"2001:db8::5", "2001:DB8:0:0::5"},
       {"2001:db8::5 192.0.2.1", "2001:db8::5 fe80::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::bypass_routes::plan(TABLE, c.bypass), c.planned);
  }
}

// Only a host route of the bypass metric to the listed address through the
// listed gateway is the helper's, the texts compared as the addresses they
// name.
TEST(BypassRoutesTest, ARowIsTheHelpersWhenAddressGatewayAndMetricMatch) {
  const std::vector<std::string> listed = {"2001:DB8:0::1 FE80::1", "203.0.113.2 192.0.2.1"};
  struct Case {
    const char* name;
    Row row;
    bool helpers;
  };
  const Case cases[] = {
      {"as listed", route("203.0.113.2", 32, "192.0.2.1", 1), true},
      {"IPv6, written otherwise", route("2001:db8::1", 128, "fe80::1", 1), true},
      {"another metric", route("203.0.113.2", 32, "192.0.2.1", 5), false},
      {"another gateway", route("203.0.113.2", 32, "192.0.2.254", 1), false},
      {"not a host route", route("2001:db8::", 64, "fe80::1", 1), false},
      {"on-link", route("203.0.113.2", 32, nullptr, 1), false},
      {"another address", route("2001:db8::2", 128, "fe80::1", 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::bypass_routes::is_listed(c.row, listed), c.helpers);
  }
}

}  // namespace
