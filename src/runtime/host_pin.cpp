/*
 * Resolves a URL's host through the services' resolver and returns host, port and the permitted
 * addresses as a pin, or an error when a step yields nothing usable.
 */
#include "runtime/host_pin.h"

#include <optional>
#include <string>

#include "base/ip_address.h"
#include "base/url.h"

namespace base {

Result<platform::HostPin> pin_url_host(const Services& services, std::string_view url,
                                       std::chrono::steady_clock::time_point deadline) {
  Result<url::Url> parsed = url::parse(url);
  if (!parsed) return Error{"invalid URL: " + parsed.error().message};
  const std::optional<std::uint16_t> port = parsed->port_or_default();
  if (parsed->host.empty() || !port) return Error{"the URL has no host or port"};
  // The lookup takes an IPv6 literal without brackets, while the pin keeps the host as the parsed
  // URL holds it.
  const std::string host(ip::strip_brackets(parsed->host));
  platform::LookupResult resolved = services.resolve_blocking(host, *port, deadline);
  if (!resolved) return Error{"Could not resolve host: " + host + ": " + resolved.error().message};
  platform::HostPin pin{parsed->host, *port, {}};
  const NetworkPolicy& policy = services.network_policy();
  for (const std::string& text : *resolved) {
    std::optional<ip::Address> address = ip::parse(text);
    // An answer that is no address is skipped, not fatal.
    if (!address) continue;
    // Without a policy function no address is refused.
    if (policy.allows_connect && !policy.allows_connect(*address)) continue;
    pin.addresses.push_back(ip::to_string(*address));
  }
  if (pin.addresses.empty()) return Error{"Could not resolve host: " + host};
  return pin;
}

}  // namespace base
