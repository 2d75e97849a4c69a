#pragma once

// Loopback ports for tests to hand to programs, reserved across processes: test
// binaries running side by side (ctest -j, the browser tests, the Windows
// tree's tests under wine) never get the same one, and none lies in the
// system's ephemeral range, where an outgoing connection could take it before
// the program binds it. For tests only.
//
// The ports come in blocks of PORT_BLOCK_SIZE. A process reserves a block by
// taking a write lock on the first byte of the file "<first port>.lock" in
// reservation_directory() and holds it until it ends; the lock is never
// inherited by a child. It is one kind of lock in one folder for every test
// process of the machine: an open-file-description lock on Linux, LockFileEx
// on Windows, which wine hands on to the host as a lock of the same kind, so
// a Linux test and a test under wine (of any prefix) exclude each other.
// Blocks that hold a port the program itself prefers (1080, 1081, 9090 and
// their +10000 rungs) are never used.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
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

// Where the block locks live: "tessal-test-ports" in the host's temporary
// folder ($TMPDIR, else /tmp), which a test under wine reaches through the
// drive wine maps to the host's root; on Windows itself, in the system's
// temporary folder. Shared by every test process of the machine.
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

// Where a test's engine moves when its preferred port `preferred` is busy, in
// place of the program's ladder (+10000 rungs, then +1 steps, which land in
// other processes' blocks or in the ephemeral range): a few ports of this
// process's reservation, each with the port above it, the same ones at every
// call for the same preferred port. The test services give it to the port
// allocation. Thread-safe.
std::vector<std::uint16_t> reserved_port_moves(std::uint16_t preferred);

// A port P whose +10000 rungs up to P + 10000 `rungs`, for a test of the
// program's own ladder with real binds: P, each rung and the port above each
// all lie in blocks this process has reserved for them (and hands out no
// other way). Nothing when no block has its rungs free.
std::optional<std::uint16_t> reserved_port_with_rungs(unsigned rungs);

// Whether `port` lies in a block this process has reserved.
bool reserved_by_this_process(std::uint16_t port);

// A port P below LOWEST_RESERVED_PORT and the port 10 P, whose digits begin
// with P's, both free a moment ago and both this process's: 10 P lies in a
// block it reserved for them, and P is that block's too (no other block has a
// multiple of ten whose tenth is P, and no other reservation hands out ports
// below LOWEST_RESERVED_PORT). P is outside the ephemeral range and the
// ladders of the program's preferred ports. Nothing when no block gives one.
std::optional<std::pair<std::uint16_t, std::uint16_t>> reserved_port_with_decade();

namespace detail {
// Takes the machine-wide lock on `file` without waiting and keeps it until the
// process ends: false when another process, or another open of this one,
// holds it, or it cannot be opened.
bool lock_for_process_life(const std::filesystem::path& file);

// reserved_port_with_decade() looking from the candidate block at or after
// `first_block` on, for the reservation's own tests.
std::optional<std::pair<std::uint16_t, std::uint16_t>> reserved_port_with_decade_from(
    std::uint16_t first_block);
}  // namespace detail

}  // namespace testing_support
