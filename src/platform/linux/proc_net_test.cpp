/*
 * Checks the table parser on literal text and the owner lookup on a made-up proc tree in a
 * temporary folder, so neither depends on the sockets or processes of the machine running it. The
 * expected octets do assume a little-endian host.
 */
#include "platform/linux/proc_net.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Octets = std::array<std::uint8_t, 16>;

// The kernel prints each 32-bit word of an address as a native integer; these
// lines are what a little-endian machine prints.
TEST(ProcNetTest, ParsesAddressesPortsStatesAndInodes) {
  // Read each address word backwards by octet: 0501A8C0 is C0 A8 01 05, or 192.168.1.5. Ports read
  // directly: 0438 is 1080, C350 is 50000 and 01BB is 443. The garbage row has three fields, short
  // of the ten needed.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:0438 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 4321 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0501A8C0:C350 0708090A:01BB 01 00000000:00000000 02:00000A3B 00000000  1000        "
      "0 8765 2 0000000000000000 20 4 30 10 -1\n"
      "   2: garbage line\n";
  const auto sockets = platform::proc_net::parse_table(v4, false);
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(sockets[0].local_address, (Octets{127, 0, 0, 1}));
  EXPECT_EQ(sockets[0].local_port, 1080);
  EXPECT_EQ(sockets[0].state, 10u);
  EXPECT_EQ(sockets[0].inode, 4321u);
  EXPECT_EQ(sockets[1].local_address, (Octets{192, 168, 1, 5}));
  EXPECT_EQ(sockets[1].local_port, 50000);
  EXPECT_EQ(sockets[1].remote_address, (Octets{10, 9, 8, 7}));
  EXPECT_EQ(sockets[1].remote_port, 443);
  EXPECT_EQ(sockets[1].state, 1u);

  // Each of the four words is reversed on its own: B80D0120 becomes 20 01 0D B8 and the last,
  // 01000000, becomes 00 00 00 01, giving 2001:db8::1. The second row has enough fields, so only
  // its address length rules it out.
  const std::string v6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: B80D0120000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 99 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:0438 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 5 1\n";
  const auto sockets6 = platform::proc_net::parse_table(v6, true);
  ASSERT_EQ(sockets6.size(), 1u);  // an IPv4-sized address is not an IPv6 row
  EXPECT_TRUE(sockets6[0].ipv6);
  EXPECT_EQ(sockets6[0].local_address,
            (Octets{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(sockets6[0].local_port, 8080);
  EXPECT_EQ(sockets6[0].inode, 99u);
}

TEST(ProcNetTest, OwnersComeFromSocketDescriptors) {
  testing_support::TempDir proc;
  // The socket links dangle, which is enough because the lookup reads a link's text and never
  // opens its target.
  const auto link = [&](const char* pid, const char* fd, const char* target) {
    fs::create_directories(proc / pid / "fd");
    fs::create_symlink(target, proc / pid / "fd" / fd);
  };
  link("42", "3", "socket:[100]");
  link("7", "9", "socket:[100]");  // shared with a child: the lower pid
  link("42", "4", "socket:[200]");
  link("42", "5", "/dev/null");
  link("42", "6", "socket:[300]");      // not asked for
  link("self", "3", "socket:[200]");    // not a pid
  fs::create_directories(proc / "99");  // no fd folder
  // Inode 400 has no holder and must be missing from the result, not mapped to 0. Inode 200 must
  // go to 42 although "self" links to it too.
  const auto owners = platform::proc_net::socket_owners({100, 200, 400}, proc.path());
  EXPECT_EQ(owners, (std::map<std::uint64_t, std::uint32_t>{{100, 7}, {200, 42}}));
}

}  // namespace
