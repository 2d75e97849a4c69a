#pragma once

// Reading the kernel's TCP socket tables (/proc/net/tcp, /proc/net/tcp6) and
// finding which process holds a socket (its "socket:[inode]" descriptor
// under /proc/<pid>/fd). Used by net_tables.cpp.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace platform::proc_net {

struct Socket {
  bool ipv6 = false;
  // The address octets in network order (IPv4: the first four).
  std::array<std::uint8_t, 16> local_address{};
  std::array<std::uint8_t, 16> remote_address{};
  std::uint16_t local_port = 0;  // host order
  std::uint16_t remote_port = 0;
  // The kernel's state number (1 established ... 10 listen).
  std::uint32_t state = 0;
  std::uint64_t inode = 0;
};

// The sockets of one table's text; the heading and lines that do not parse are
// skipped.
std::vector<Socket> parse_table(std::string_view text, bool ipv6);

// The owning process of each of `inodes` that some process under `proc` holds
// (the lowest pid when several share one); inodes of processes whose
// descriptors cannot be read are left out.
std::map<std::uint64_t, std::uint32_t> socket_owners(const std::set<std::uint64_t>& inodes,
                                                     const std::filesystem::path& proc = "/proc");

}  // namespace platform::proc_net
