/*
 * Lists the machine's IPv4 adapters through the IP Helper API and steers a socket's outgoing
 * traffic to one interface by its index. The class keeps no state, so each listing asks Windows
 * afresh. The if_index of a listed adapter is the IPv4 index that bind_to_interface takes for an
 * IPv4 socket.
 */
#include "platform/adapters.h"

#include <winsock2.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include "platform/os_error.h"
#include "platform/windows/wide_text.h"

namespace platform {
namespace {

constexpr ULONG FLAGS = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;

class IpHelperAdapters final : public NetworkAdapters {
 public:
  Result<std::vector<NetworkAdapter>> ipv4_adapters() override {
    // With no buffer and a size of 0 the first call can only fail, but it writes the number of
    // bytes needed into size.
    ULONG size = 0;
    // Only the size is wanted here; the result code is not.
    (void)GetAdaptersAddresses(AF_INET, FLAGS, nullptr, nullptr, &size);
    if (size == 0) return Error{"GetAdaptersAddresses sizing returned 0"};
    // Zero-filled, and aligned for the records that the list is made of.
    std::vector<std::uint64_t> buffer((size + 7) / 8, 0);
    // The records link to each other by pointers into buffer, so it must outlive the loop below.
    // Its length is rounded up to whole 8-byte words: 1001 bytes take 126 words, or 1008 bytes.
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    const ULONG status = GetAdaptersAddresses(AF_INET, FLAGS, nullptr, first, &size);
    if (status != NO_ERROR) return Error{"GetAdaptersAddresses failed: " + std::to_string(status)};
    std::vector<NetworkAdapter> adapters;
    for (const IP_ADAPTER_ADDRESSES* adapter = first; adapter != nullptr; adapter = adapter->Next) {
      adapters.push_back(NetworkAdapter{
          .if_index = adapter->IfIndex,
          .if_type = adapter->IfType,
          .up = adapter->OperStatus == IfOperStatusUp,
          .has_gateway = adapter->FirstGatewayAddress != nullptr,
          .has_unicast = adapter->FirstUnicastAddress != nullptr,
          .friendly_name = wide_text::narrow(adapter->FriendlyName),
          .description = wide_text::narrow(adapter->Description),
      });
    }
    return adapters;
  }

  Result<void> bind_to_interface(std::intptr_t socket, std::uint32_t if_index,
                                 IpFamily family) override {
    // IPv4 takes the index in network byte order, IPv6 in host byte order.
    const DWORD value = family == IpFamily::V4 ? htonl(if_index) : if_index;
    // Level and option must match the socket's family, as the value does: index 5 goes out as
    // bytes 00 00 00 05 for IPv4.
    const int level = family == IpFamily::V4 ? IPPROTO_IP : IPPROTO_IPV6;
    const int option = family == IpFamily::V4 ? IP_UNICAST_IF : IPV6_UNICAST_IF;
    if (setsockopt(static_cast<SOCKET>(socket), level, option,
                   reinterpret_cast<const char*>(&value), sizeof value) != 0) {
      return Error{error_text(WSAGetLastError())};
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<NetworkAdapters> make_network_adapters() {
  return std::make_unique<IpHelperAdapters>();
}

}  // namespace platform
