// The Linux words of TUN mode: the Linux file, the real cause, and the way
// out through Settings, never the Windows prompt or file. Then what the
// kernel's tables show of the tunnel helper's work, from lines as the real
// helper leaves them.

#include "platform/tun_mode.h"

#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include "platform/elevation.h"
#include "platform/linux/tun_system.h"

namespace {

TEST(LinuxTunModeTest, TextsNameTheLinuxFileTheCauseAndTheWayOut) {
  // The backend's own reason, as a non-root user's connect meets it.
  auto elevation = platform::make_elevation(platform::ElevatedCopy::No);
  // The relaunch has to fail, since its error text is the cause fed into the first row; the test
  // thus covers both texts as they are joined for the user.
  Result<void> relaunched = elevation->relaunch_elevated("/usr/bin/tessal");
  ASSERT_FALSE(relaunched);
  struct Row {
    const char* name;
    std::string text;
    const char* expected;
  };
  const Row rows[] = {
      {"no rights", platform::tun_mode::rights_missing_message(relaunched.error().message),
       "Asking for administrator rights is not supported on this system: start Tessal as root "
       "for TUN mode, or turn TUN mode off in Settings to use the system proxy"},
      {"no rights, nothing asked", platform::tun_mode::rights_missing_message(""),
       "Start Tessal as root for TUN mode, or turn TUN mode off in Settings to use the system "
       "proxy"},
      {"no helper", platform::tun_mode::helper_missing_message(),
       "TUN mode needs the tunnel helper tun2proxy-bin next to the tessal executable (or in its "
       "binaries folder), and it is not there: install it there, or turn TUN mode off in "
       "Settings to use the system proxy"},
      {"start-up", platform::tun_mode::startup_rights_missing_line(),
       "[startup] not running as root \xE2\x80\x94 TUN mode will fail at connect time; start "
       "Tessal as root for TUN mode, or turn TUN mode off in Settings to use the system proxy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.text, row.expected);
    // These would show that wording meant for Windows or for developers had reached a Linux user.
    // The exact comparison above already pins the text, but this names the offending word.
    for (const char* windows_word : {".exe", "UAC", "bundle", "dev build"}) {
      EXPECT_EQ(row.text.find(windows_word), std::string::npos) << windows_word;
    }
  }
  EXPECT_EQ(platform::tun_mode::helper_file_name(), "tun2proxy-bin");
}

// The route table as the kernel writes it, with the helper's routes: the
// default route (or the two halves) through the device, its own subnet, and
// a bypass route through the machine's uplink.
TEST(LinuxTunSystemTest, TheCatchAllRouteThroughTheDeviceMeansReady) {
  const std::string head =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\t"
      "Window\tIRTT                                                       \n";
  // Builds a table from the heading and the given rows, padding each row with blanks as the
  // heading is padded, so the parser must cope with trailing blanks.
  auto table = [&](std::initializer_list<const char*> rows) {
    std::string text = head;
    for (const char* row : rows) text += std::string(row) + "      \n";
    return text;
  };
  // Addresses are in little-endian hex: 010200C0 is 192.0.2.1. Flags 0003 are up (1) and gateway
  // (2). This is a catch-all route, but through another device, so it must not count.
  const char* UPLINK_DEFAULT = "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0";
  const char* SUBNET = "tessal-tun\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0";
  const char* DEFAULT = "tessal-tun\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0";
  const char* LOWER_HALF = "tessal-tun\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0";
  const char* UPPER_HALF = "tessal-tun\t00000080\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0";
  const char* BYPASS = "eth0\t020200C0\t010200C0\t0007\t0\t0\t0\tFFFFFFFF\t0\t0\t0";
  // Differs from DEFAULT only in its flags, where the up bit is missing.
  const char* DOWN_DEFAULT = "tessal-tun\t00000000\t00000000\t0000\t0\t0\t0\t00000000\t0\t0\t0";
  // The device's name is a prefix of this one, so a comparison by prefix would wrongly accept the
  // row.
  const char* OTHER_DEVICE = "tessal-tun2\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0";
  struct Row {
    const char* name;
    std::string table;
    bool ready;
  };
  // The cut-short row matches in name and flags but has four fields, so it must be refused before
  // the mask is read.
  const Row rows[] = {
      {"default route through it", table({SUBNET, DEFAULT, BYPASS}), true},
      {"the two halves beside the uplink's default",
       table({UPLINK_DEFAULT, SUBNET, LOWER_HALF, UPPER_HALF, BYPASS}), true},
      {"its subnet only (set-up not done)", table({UPLINK_DEFAULT, SUBNET}), false},
      {"a route that is not up", table({SUBNET, DOWN_DEFAULT}), false},
      {"another device's default", table({OTHER_DEVICE}), false},
      {"the heading only", head, false},
      {"nothing", "", false},
      {"cut short", "tessal-tun\t00000000\t00000000\t0001\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::tun_system::has_catch_all_route(row.table, "tessal-tun"), row.ready);
  }
}

TEST(LinuxTunSystemTest, OnlyTheHelpersPinOfResolvConfCountsAsItsLeftover) {
  // As a SIGKILLed helper leaves it, then near misses.
  const std::string helper =
      "69 48 254:0 /tmp/.tmpIl3lpdnYS4dU8vZ1uIINU1V3D5VzBQ8x//deleted /etc/resolv.conf "
      "ro,relatime - ext4 /dev/vda rw,discard";
  struct Row {
    const char* name;
    std::string line;
    bool helpers;
  };
  // The true rows show that the folder, the file system and the optional "shared:9" field do not
  // matter. The false ones fail on the ro option, the deleted mark, the file's name, the mount
  // point or the number of fields; "\040" there decodes to a space, not a dot.
  const Row rows[] = {
      {"the helper's", helper, true},
      {"on a tmpfs /tmp",
       "70 48 0:31 /.tmpIl3lpdnYS4dU8vZ1uIINU1V3D5VzBQ8x//deleted "
       "/etc/resolv.conf ro,nosuid shared:9 - tmpfs tmpfs rw",
       true},
      {"writable",
       "69 48 254:0 /tmp/.tmpIl3lpdnYS4dU8vZ1uIINU1V3D5VzBQ8x//deleted "
       "/etc/resolv.conf rw,relatime - ext4 /dev/vda rw",
       false},
      {"its file not gone",
       "69 48 254:0 /tmp/.tmpIl3lpdnYS4dU8vZ1uIINU1V3D5VzBQ8x "
       "/etc/resolv.conf ro,relatime - ext4 /dev/vda rw",
       false},
      {"a container's own",
       "590 570 254:0 /var/lib/docker/containers/abc/resolv.conf "
       "/etc/resolv.conf ro,relatime - ext4 /dev/vda rw",
       false},
      {"systemd-resolved's stub",
       "71 48 0:25 /systemd/resolve/stub-resolv.conf//deleted "
       "/etc/resolv.conf ro - tmpfs tmpfs rw",
       false},
      {"a shorter name",
       "69 48 254:0 /tmp/.tmpIl3lpdnYS4dU8v//deleted /etc/resolv.conf ro - ext4 "
       "/dev/vda rw",
       false},
      {"elsewhere",
       "69 48 254:0 /tmp/.tmpIl3lpdnYS4dU8vZ1uIINU1V3D5VzBQ8x//deleted "
       "/etc/resolv.conf.bak ro - ext4 /dev/vda rw",
       false},
      {"an escaped mount point",
       "69 48 254:0 /tmp/.tmpIl3lpdnYS4dU8vZ1uIINU1V3D5VzBQ8x//deleted "
       "/etc/resolv\\040conf ro - ext4 /dev/vda rw",
       false},
      {"cut short", "69 48 254:0", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::tun_system::is_helper_resolv_mount(row.line), row.helpers);
  }

  struct Text {
    const char* text;
    bool helpers;
  };
  // One line, closed by a line feed, is the whole accepted form. A second line, a leading comment
  // or a missing line feed each mean that something else wrote the file.
  const Text texts[] = {
      {"nameserver 10.0.0.1\n", true},
      {"nameserver 198.18.0.1\n", true},
      {"nameserver fd00::1\n", true},
      {"nameserver 10.0.0.1", false},
      {"nameserver 10.0.0.1\nsearch lan\n", false},
      {"# Generated by NetworkManager\nnameserver 192.168.1.1\n", false},
      {"", false},
  };
  for (const Text& row : texts) {
    EXPECT_EQ(platform::tun_system::is_helper_resolv_text(row.text), row.helpers) << row.text;
  }
}

// No device of that name: nothing, and nothing of the machine's is undone.
TEST(LinuxTunSystemTest, NoSuchDeviceIsNothing) {
  // At 13 characters this name passes the length check and reaches the system's lookup. The empty
  // name and the 27-character one below are refused before it.
  EXPECT_EQ(platform::tun_mode::find_tunnel_device("tsl-none-here"), std::nullopt);
  EXPECT_EQ(platform::tun_mode::find_tunnel_device(""), std::nullopt);
  EXPECT_EQ(platform::tun_mode::find_tunnel_device("a-name-longer-than-ifnamsiz"), std::nullopt);
  auto loopback = platform::tun_mode::find_tunnel_device("lo");
  ASSERT_TRUE(loopback);
  EXPECT_GT(loopback->index, 0u);
  EXPECT_FALSE(loopback->ready);  // up, but no catch-all route through it
}

// One route as the kernel dumps it: its rtmsg, then the table, the
// destination (none for a default route), the gateway and the device.
struct DumpedRoute {
  // The defaults describe an IPv4 unicast default route of the main table without a gateway, so
  // each entry below names only what differs.
  unsigned char family = AF_INET;
  const char* destination = nullptr;
  unsigned char length = 0;
  const char* gateway = nullptr;
  // Table numbers are 32 bits wide, more than the one byte the rtmsg has for them.
  std::uint32_t table = RT_TABLE_MAIN;
  unsigned char type = RTN_UNICAST;
};

void append_attribute(std::string& message, unsigned short type, const void* data,
                      std::size_t size) {
  // rta_len counts the header and the data but not the padding, while RTA_SPACE rounds up to 4
  // bytes so that the next attribute starts aligned. An IPv4 address takes 4 + 4 = 8 bytes, an
  // IPv6 one 4 + 16 = 20.
  rtattr header{};
  header.rta_type = type;
  header.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::string bytes(RTA_SPACE(size), '\0');
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + RTA_LENGTH(0), data, size);
  message += bytes;
}

std::string dumped(const DumpedRoute& route) {
  rtmsg header{};
  header.rtm_family = route.family;
  header.rtm_dst_len = route.length;
  // A table number above 255 does not fit this byte, so RT_TABLE_COMPAT stands in and the
  // RTA_TABLE attribute below carries the full number.
  header.rtm_table = static_cast<unsigned char>(route.table < 256 ? route.table : RT_TABLE_COMPAT);
  header.rtm_type = route.type;
  header.rtm_protocol = RTPROT_BOOT;
  std::string message(NLMSG_ALIGN(sizeof header), '\0');
  std::memcpy(message.data(), &header, sizeof header);
  append_attribute(message, RTA_TABLE, &route.table, sizeof route.table);
  const std::size_t size = route.family == AF_INET ? 4 : 16;
  unsigned char address[16]{};
  // A default route has no RTA_DST at all; its length of 0 in the header says the rest.
  if (route.destination != nullptr) {
    EXPECT_EQ(::inet_pton(route.family, route.destination, address), 1);
    append_attribute(message, RTA_DST, address, size);
  }
  if (route.gateway != nullptr) {
    // The buffer can be used again because the destination's bytes were already copied into the
    // message.
    EXPECT_EQ(::inet_pton(route.family, route.gateway, address), 1);
    append_attribute(message, RTA_GATEWAY, address, size);
  }
  // All the routes share one made-up interface index. The expectations compare destinations and
  // gateways only, so its value never shows.
  const std::uint32_t device = 2;
  append_attribute(message, RTA_OIF, &device, sizeof device);
  return message;
}

// The destination and gateway of a planned request, as "<destination>/<length> via <gateway>".
std::string described(const std::string& request) {
  rtmsg header{};
  // The request must hold at least a whole rtmsg. Copying it out, as with each attribute below,
  // avoids reading a struct at an address that may not be aligned for it.
  std::memcpy(&header, request.data(), sizeof header);
  std::string destination = "default";
  std::string gateway;
  char text[INET6_ADDRSTRLEN]{};
  for (std::size_t at = NLMSG_ALIGN(sizeof header); at + sizeof(rtattr) <= request.size();) {
    rtattr attribute{};
    std::memcpy(&attribute, request.data() + at, sizeof attribute);
    const char* payload = request.data() + at + RTA_LENGTH(0);
    if (attribute.rta_type == RTA_DST || attribute.rta_type == RTA_GATEWAY) {
      ::inet_ntop(header.rtm_family, payload, text, sizeof text);
      (attribute.rta_type == RTA_DST ? destination : gateway) = text;
    }
    // The length leaves out the padding, so it is rounded up to reach the next header.
    at += RTA_ALIGN(attribute.rta_len);
  }
  if (destination != "default") destination += "/" + std::to_string(header.rtm_dst_len);
  return destination + " via " + gateway;
}

// What the helper's set-up will change, planned as tun2proxy 0.8.7 does:
// a bypass address whose most specific route is a default route gets a
// copy of it narrowed to the address; one with a more specific route (its
// own, or the helper's from an earlier run) none; the first IPv6 default
// route of the main table is deleted. Other tables do not count.
TEST(LinuxTunSystemTest, TheHelpersRouteChangesArePlannedAsItMakesThem) {
  using platform::tun_system::plan_helper_routes;
  const std::vector<std::string> ipv4 = {
      dumped({.gateway = "192.0.2.2"}),
      dumped({.destination = "192.0.2.0", .length = 24}),
      dumped({.destination = "203.0.113.9", .length = 32, .gateway = "192.0.2.2"}),
      dumped({.gateway = "10.9.9.9", .table = 100}),
      dumped({.destination = "198.51.100.0", .length = 24, .type = RTN_LOCAL}),
  };
  // The two default routes differ only in their gateway, which shows that the first one in the
  // dump is taken, both for the copy and for the removal.
  const std::vector<std::string> ipv6 = {
      dumped({.family = AF_INET6, .destination = "2001:db8:1::", .length = 64}),
      dumped({.family = AF_INET6, .gateway = "2001:db8:1::2"}),
      dumped({.family = AF_INET6, .gateway = "2001:db8:1::3"}),
  };
  struct Row {
    const char* name;
    std::vector<std::string> bypass;
    std::vector<std::string> added;
  };
  const Row rows[] = {
      {"behind the gateway", {"203.0.113.2"}, {"203.0.113.2/32 via 192.0.2.2"}},
      {"on the link", {"192.0.2.7"}, {}},
      {"routed already", {"203.0.113.9"}, {}},
      {"a more specific route of any kind", {"198.51.100.7"}, {}},
      {"IPv6", {"2001:db8:5::1"}, {"2001:db8:5::1/128 via 2001:db8:1::2"}},
      {"not an address", {"server.example"}, {}},
      {"several",
       {"203.0.113.2", "192.0.2.7", "203.0.113.3"},
       {"203.0.113.2/32 via 192.0.2.2", "203.0.113.3/32 via 192.0.2.2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto plan = plan_helper_routes(ipv4, ipv6, row.bypass);
    std::vector<std::string> added;
    for (const std::string& request : plan.added) added.push_back(described(request));
    EXPECT_EQ(added, row.added);
    // The IPv6 default route goes whatever the bypass list holds, so every row expects it.
    // Stopping here on a wrong count also guards the index below.
    ASSERT_EQ(plan.removed.size(), 1u);
    EXPECT_EQ(described(plan.removed[0]), "default via 2001:db8:1::2");
  }
  // With only the /64 in the IPv6 dump there is no default route to remove.
  EXPECT_TRUE(plan_helper_routes(ipv4, {ipv6[0]}, {}).removed.empty());
  // With no routes at all the address has nothing to be copied from, so the plan stays empty.
  EXPECT_TRUE(plan_helper_routes({}, {}, {"203.0.113.2"}).empty());
}

}  // namespace
