/*
 * Works out host routes as text entries and matches table rows against such entries, keeping no
 * state between calls. plan() gathers the gateways of the default routes and pairs them with each
 * distinct bypass address that still needs a route, entry() writing each pair. is_listed() goes
 * the other way: it parses the entries back, so that a row is compared by value.
 */
#include "platform/bypass_routes.h"

#include <algorithm>
#include <utility>

namespace platform::bypass_routes {
namespace {

bool host_route(const Row& row) {
  return row.prefix_length == (row.destination.is_v4() ? 32 : 128);
}

// The address and the gateway of an entry; nothing for text of another form.
std::optional<std::pair<base::ip::Address, base::ip::Address>> parts_of(std::string_view entry) {
  const std::size_t space = entry.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto address = base::ip::parse(entry.substr(0, space));
  auto gateway = base::ip::parse(entry.substr(space + 1));
  if (!address || !gateway) return std::nullopt;
  return std::pair{*address, *gateway};
}

}  // namespace

std::string entry(std::string_view address, std::string_view gateway) {
  return std::string(address) + " " + std::string(gateway);
}

std::vector<std::string> plan(const std::vector<Row>& rows,
                              const std::vector<std::string>& bypass) {
  std::vector<std::string> gateways;
  for (const Row& row : rows) {
    // A default route without a next hop has no gateway to name, so it adds nothing.
    if (row.prefix_length != 0 || !row.next_hop) continue;
    gateways.push_back(base::ip::to_string(*row.next_hop));
  }
  std::vector<std::string> added;
  std::vector<base::ip::Address> planned;
  for (const std::string& text : bypass) {
    const std::optional<base::ip::Address> address = base::ip::parse(text);
    // Text that does not parse is skipped. A repeat is found by value, so "2001:DB8:0:0::5" after
    // "2001:db8::5" adds nothing and the first spelling is the one written to the entries.
    if (!address || std::find(planned.begin(), planned.end(), *address) != planned.end()) continue;
    planned.push_back(*address);
    const bool routed = std::any_of(rows.begin(), rows.end(), [&](const Row& row) {
      return host_route(row) && row.destination == *address;
    });
    if (routed) continue;
    for (const std::string& gateway : gateways) added.push_back(entry(text, gateway));
  }
  return added;
}

bool is_listed(const Row& row, const std::vector<std::string>& entries) {
  if (!host_route(row) || row.metric != BYPASS_METRIC || !row.next_hop) return false;
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& listed) {
    const auto parts = parts_of(listed);
    return parts && parts->first == row.destination && parts->second == *row.next_hop;
  });
}

}  // namespace platform::bypass_routes
