#pragma once

// The machine's network adapters and the binding of a socket to one of them,
// which the latency probe uses to reach a server past the TUN adapter. Windows:
// GetAdaptersAddresses and IP_UNICAST_IF / IPV6_UNICAST_IF. Linux: getifaddrs
// and SO_BINDTODEVICE, which ties the socket to the interface outright (the
// nearest the kernel has to choosing the interface for unicast sends). Any
// thread; the list is read afresh on every call.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

// Interface types, numbered as IANA's ifType (and ipifcons.h) numbers them. An
// adapter may carry any other number.
enum class InterfaceType : std::uint32_t {
  Other = 1,
  Ethernet = 6,
  SoftwareLoopback = 24,
  Wireless = 71,
  Tunnel = 131,
};

// One adapter as the IPv4 adapter list gives it.
struct NetworkAdapter {
  std::uint32_t if_index = 0;
  std::uint32_t if_type = 0;
  // Operationally up (IfOperStatusUp; Linux: IFF_UP and IFF_RUNNING).
  bool up = false;
  // A first gateway address is listed. The list is not asked for gateways, so
  // this reads false on Windows; Linux never lists them.
  bool has_gateway = false;
  // A first IPv4 unicast address is listed.
  bool has_unicast = false;
  // UTF-8, invalid UTF-16 replaced by U+FFFD, empty when missing. Linux: the
  // interface name, and the kernel's device type ("wireguard", "bridge") or
  // the empty text.
  std::string friendly_name;
  std::string description;
};

enum class IpFamily { V4, V6 };

class NetworkAdapters {
 public:
  virtual ~NetworkAdapters() = default;

  // The adapters with IPv4 in the system's order: GetAdaptersAddresses with
  // AF_INET and GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
  // GAA_FLAG_SKIP_DNS_SERVER, asked once for the size and once for the list.
  // Errors: "GetAdaptersAddresses sizing returned 0", "GetAdaptersAddresses
  // failed: {}" (the code in decimal); Linux: "getifaddrs failed: {}".
  virtual Result<std::vector<NetworkAdapter>> ipv4_adapters() = 0;

  // Makes the socket `socket` (a native handle: SOCKET on Windows, a file
  // descriptor on Linux) send through the interface `if_index`. The error is
  // the system's text for the failure.
  virtual Result<void> bind_to_interface(std::intptr_t socket, std::uint32_t if_index,
                                         IpFamily family) = 0;
};

// The adapters of the system this binary was built for.
std::unique_ptr<NetworkAdapters> make_network_adapters();

}  // namespace platform
