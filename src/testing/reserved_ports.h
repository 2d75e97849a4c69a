#pragma once

// Loopback ports for tests to hand to programs, reserved across processes: test
// binaries running side by side (ctest -j, the browser tests) never get the same
// one, and none lies in the system's ephemeral range, where an outgoing
// connection could take it before the program binds it. For tests only.
//
// The ports come in blocks of PORT_BLOCK_SIZE. A process reserves a block by locking
// the file "<first port>.lock" in reservation_directory() (flock on Linux, an
// open without sharing on Windows) and holds the lock until it ends; the lock is
// never inherited by a child. Blocks that hold a port the program itself
// prefers (1080, 1081, 9090 and their +10000 rungs) are never used.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace testing_support {

inline constexpr std::uint16_t PORT_BLOCK_SIZE = 64;

// The lowest port a block may start at.
inline constexpr std::uint16_t LOWEST_RESERVED_PORT = 10240;

// The ports an outgoing connection may be given (inclusive).
struct PortRange {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
};

// On Linux /proc/sys/net/ipv4/ip_local_port_range; on Windows the dynamic range
// 49152-65535 widened down to 32768, where the Linux host's range begins for a
// test run under wine.
PortRange ephemeral_port_range();

// Where the block locks live: "tessal-test-ports" in the system's temporary
// folder, shared by every test process of the machine.
std::filesystem::path reservation_directory();

// The first ports of the blocks a reservation may use, in order: every
// PORT_BLOCK_SIZE-aligned block from LOWEST_RESERVED_PORT up that lies wholly
// outside `ephemeral` and holds none of the program's preferred ports.
std::vector<std::uint16_t> candidate_blocks(PortRange ephemeral);

// `count` distinct ports of blocks this process has reserved, each free to
// listen on a moment ago together with the port above it, which is reserved
// with it and never handed out on its own (a proxy port's HTTP port). Throws
// std::runtime_error when no block can be reserved. Thread-safe.
std::vector<std::uint16_t> free_loopback_ports(std::size_t count);

namespace detail {
// Takes the machine-wide lock on `file` without waiting and keeps it until the
// process ends: false when another process holds it or it cannot be opened.
bool lock_for_process_life(const std::filesystem::path& file);
}  // namespace detail

}  // namespace testing_support
