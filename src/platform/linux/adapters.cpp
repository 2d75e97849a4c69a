/*
 * Lists the machine's network interfaces and binds sockets to one of them. The listing takes two
 * passes: getifaddrs gives names, flags and addresses, which are grouped into one adapter per
 * name, and sysfs then supplies the details for type and description. A sysfs read that fails does
 * not fail the listing. Binding turns an interface index back into a name for the socket option.
 */
#include "platform/adapters.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include "platform/linux/whole_file.h"
#include "platform/os_error.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A failed read and a missing attribute both give an empty string, so callers need a fallback.
std::string sys_text(const std::string& interface, const char* attribute) {
  auto text = whole_file::read(fs::path("/sys/class/net") / interface / attribute);
  return text && text->has_value() ? std::move(**text) : std::string();
}

// The kernel's link type (include/uapi/linux/if_arp.h) as an interface type.
std::uint32_t interface_type(const std::string& interface, unsigned flags) {
  if (flags & IFF_LOOPBACK) return static_cast<std::uint32_t>(InterfaceType::SoftwareLoopback);
  const std::string text = sys_text(interface, "type");
  unsigned link = 0;
  // Parsing stops at the newline that ends the attribute, so "1\n" gives 1. Empty or unreadable
  // text leaves 0, which falls to the default case.
  std::from_chars(text.data(), text.data() + text.size(), link);
  switch (link) {
    case 1: {  // ARPHRD_ETHER, also for wireless adapters
      std::error_code error;
      // The error_code overload does not throw; a failed look counts as not wireless.
      const bool wireless = fs::exists(fs::path("/sys/class/net") / interface / "wireless", error);
      return static_cast<std::uint32_t>(wireless ? InterfaceType::Wireless
                                                 : InterfaceType::Ethernet);
    }
    case 65534:  // ARPHRD_NONE: tun devices, WireGuard
    case 768:    // IPIP
    case 769:    // IPv6 in IPv6
    case 776:    // SIT
    case 778:    // GRE
    case 823:    // GRE over IPv6
      return static_cast<std::uint32_t>(InterfaceType::Tunnel);
    default:
      return static_cast<std::uint32_t>(InterfaceType::Other);
  }
}

// The DEVTYPE of the interface's uevent ("wireguard", "bridge", "vlan").
std::string device_type(const std::string& interface) {
  const std::string text = sys_text(interface, "uevent");
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // "DEVTYPE=" is 8 characters long, so "DEVTYPE=bridge" gives "bridge".
    if (line.starts_with("DEVTYPE=")) return std::string(line.substr(8));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return {};
}

class LinuxAdapters final : public NetworkAdapters {
 public:
  Result<std::vector<NetworkAdapter>> ipv4_adapters() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Error{"getifaddrs failed: " + last_error_text()};
    std::vector<NetworkAdapter> adapters;
    std::vector<unsigned> flags;
    // getifaddrs gives an entry per address, so one interface can appear several times. `flags`
    // runs parallel to `adapters` and keeps the flags of the first entry.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_name == nullptr) continue;
      const std::string name = entry->ifa_name;
      std::size_t i = 0;
      while (i < adapters.size() && adapters[i].friendly_name != name) ++i;
      if (i == adapters.size()) {
        adapters.push_back(
            NetworkAdapter{.if_index = ::if_nametoindex(entry->ifa_name), .friendly_name = name});
        flags.push_back(entry->ifa_flags);
      }
      // An entry can come without an address. An interface with no IPv4 address stays in the
      // result, only without has_unicast set here.
      if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
        adapters[i].has_unicast = true;
      }
    }
    ::freeifaddrs(list);
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      NetworkAdapter& adapter = adapters[i];
      // IFF_UP says the interface is switched on, IFF_RUNNING that it is operational; one with its
      // cable unplugged can have the first without the second.
      adapter.up = (flags[i] & IFF_UP) && (flags[i] & IFF_RUNNING);
      adapter.if_type = interface_type(adapter.friendly_name, flags[i]);
      adapter.description = device_type(adapter.friendly_name);
    }
    return adapters;
  }

  Result<void> bind_to_interface(std::intptr_t socket, std::uint32_t if_index, IpFamily) override {
    // By name, because SO_BINDTOIFINDEX takes any index without a check and
    // the failure would only show at connect. One option for both families:
    // the binding is of the socket, not of the IP layer.
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(if_index, name) == nullptr) return Error{last_error_text()};
    // The length leaves out the terminating zero. An empty name would remove a binding instead of
    // setting one, so the lookup above must have succeeded.
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_BINDTODEVICE, name,
                     static_cast<socklen_t>(std::strlen(name))) != 0) {
      return Error{last_error_text()};
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<NetworkAdapters> make_network_adapters() {
  return std::make_unique<LinuxAdapters>();
}

}  // namespace platform
