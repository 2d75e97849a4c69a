// The ports tests hand to programs: outside the ephemeral range, each with its
// neighbour, never twice, and each block locked for this process alone.

#include "testing/reserved_ports.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "testing/loopback_listener.h"
#include "testing/temp_dir.h"
#include "testing/wine.h"

namespace testing_support {
namespace {

TEST(ReservedPortsTest, BlocksLieOutsideTheEphemeralRangeAndHoldNoneOfTheProgramsPorts) {
  struct Row {
    const char* name;
    PortRange ephemeral;
  };
  for (const Row& row : {Row{"Linux's default", {32768, 60999}}, Row{"wine's", {32768, 65535}},
                         Row{"a range from 1024", {1024, 50000}}}) {
    SCOPED_TRACE(row.name);
    const std::vector<std::uint16_t> blocks = candidate_blocks(row.ephemeral);
    ASSERT_FALSE(blocks.empty());
    for (std::uint32_t first : blocks) {
      EXPECT_EQ(first % PORT_BLOCK_SIZE, 0u);
      EXPECT_GE(first, LOWEST_RESERVED_PORT);
      const std::uint32_t last = first + PORT_BLOCK_SIZE - 1;
      EXPECT_TRUE(last < row.ephemeral.low || first > row.ephemeral.high) << first;
      for (std::uint32_t port = first; port <= last; ++port) {
        const std::uint32_t rest = port % 10000;
        EXPECT_TRUE(rest != 1080 && rest != 1081 && rest != 9090) << port;
      }
    }
  }
  // 11080, 19090 and their neighbours are the program's own.
  const std::vector<std::uint16_t> blocks = candidate_blocks({32768, 60999});
  EXPECT_EQ(std::set<std::uint16_t>(blocks.begin(), blocks.end()).count(11072), 0u);
  EXPECT_EQ(std::set<std::uint16_t>(blocks.begin(), blocks.end()).count(19072), 0u);
  EXPECT_EQ(blocks.front(), LOWEST_RESERVED_PORT);
}

TEST(ReservedPortsTest, PortsComeWithTheirNeighbourOutsideTheEphemeralRangeAndNeverTwice) {
  const PortRange ephemeral = ephemeral_port_range();
  std::set<std::uint32_t> seen;
  std::set<std::uint32_t> blocks;
  // More than one block's worth, over several calls.
  for (int call = 0; call < 12; ++call) {
    for (std::uint16_t port : free_loopback_ports(7)) {
      for (std::uint32_t reserved : {std::uint32_t{port}, port + 1u}) {
        EXPECT_TRUE(reserved < ephemeral.low || reserved > ephemeral.high) << reserved;
        EXPECT_TRUE(seen.insert(reserved).second) << reserved << " handed out twice";
      }
      EXPECT_EQ(port / PORT_BLOCK_SIZE, (port + 1u) / PORT_BLOCK_SIZE);
      blocks.insert(port - port % PORT_BLOCK_SIZE);
    }
  }
  EXPECT_GE(blocks.size(), 2u);
  // Each block is locked: no other process (nor another open here) gets it.
  for (std::uint32_t first : blocks) {
    EXPECT_FALSE(detail::lock_for_process_life(
        reservation_directory() / base::utf8::to_path(std::to_string(first) + ".lock")))
        << first;
  }
}

TEST(ReservedPortsTest, ALockIsHeldByOneHolderOnly) {
  TempDir dir;
  EXPECT_TRUE(detail::lock_for_process_life(dir / "block.lock"));
  EXPECT_FALSE(detail::lock_for_process_life(dir / "block.lock"));
  EXPECT_TRUE(detail::lock_for_process_life(dir / "other.lock"));
}

#ifdef _WIN32
// Under wine the blocks are locked in the host's folder, the one the Linux
// tests and the tests of every other prefix lock theirs in.
TEST(ReservedPortsTest, UnderWineTheLocksLieInTheHostsFolder) {
  if (!running_under_wine()) GTEST_SKIP() << "Windows itself has no host";
  std::wstring tmpdir(32768, L'\0');
  tmpdir.resize(GetEnvironmentVariableW(L"TMPDIR", tmpdir.data(), 32768));
  const std::wstring host =
      tmpdir.empty() || tmpdir[0] != L'/' ? std::wstring(L"/tmp") : std::wstring(tmpdir);
  std::wstring expected = L"Z:" + host + L"/tessal-test-ports";
  std::replace(expected.begin(), expected.end(), L'/', L'\\');
  EXPECT_EQ(reservation_directory().wstring(), expected);
}
#else
// A Windows test under wine locks a block through LockFileEx, which wine
// hands on to the host as a record lock on the file's first byte: such a lock
// keeps the block from this process too.
TEST(ReservedPortsTest, ARecordLockAsWineTakesItKeepsTheBlock) {
  TempDir dir;
  const std::filesystem::path file = dir / "block.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &range), 0);
  EXPECT_FALSE(detail::lock_for_process_life(file));
  range.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &range), 0);
  EXPECT_TRUE(detail::lock_for_process_life(file));
  ::close(fd);
}
#endif

// A port on which nothing listens, for a test of a refused connection: this
// process's, never twice, and outside the ephemeral range (a port the system
// handed out and took back could be anyone's a moment later).
TEST(ReservedPortsTest, AClosedPortIsThisProcesssAndNeverHandedOutTwice) {
  const PortRange ephemeral = ephemeral_port_range();
  std::set<std::uint16_t> seen;
  for (int call = 0; call < 40; ++call) {
    const std::uint16_t port = closed_loopback_port();
    EXPECT_TRUE(port < ephemeral.low || port > ephemeral.high) << port;
    EXPECT_TRUE(reserved_by_this_process(port)) << port;
    EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
  }
}

// Where a test's engine moves from a busy reserved port: ports of this
// process's, each with the port above it, the same ones for the same port.
TEST(ReservedPortsTest, ABusyPortMovesOntoPortsOfThisProcess) {
  const std::vector<std::uint16_t> preferred = free_loopback_ports(2);
  const std::vector<std::uint16_t> moves = reserved_port_moves(preferred[0]);
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(reserved_port_moves(preferred[0]), moves);
  const std::vector<std::uint16_t> others = reserved_port_moves(preferred[1]);
  const PortRange ephemeral = ephemeral_port_range();
  std::set<std::uint16_t> seen(preferred.begin(), preferred.end());
  for (const std::vector<std::uint16_t>* list : {&moves, &others}) {
    for (std::uint16_t port : *list) {
      for (std::uint16_t reserved : {port, static_cast<std::uint16_t>(port + 1)}) {
        EXPECT_TRUE(reserved_by_this_process(reserved)) << reserved;
        EXPECT_TRUE(reserved < ephemeral.low || reserved > ephemeral.high) << reserved;
      }
      EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
    }
  }
  EXPECT_FALSE(reserved_by_this_process(LOWEST_RESERVED_PORT - 1));
}

// A port for a test of the program's own ladder: it, its rungs and the port
// above each are this process's.
TEST(ReservedPortsTest, APortAndItsRungsAreThisProcesss) {
  const std::optional<std::uint16_t> port = reserved_port_with_rungs(2);
  ASSERT_TRUE(port);
  const PortRange ephemeral = ephemeral_port_range();
  for (std::uint32_t rung : {0u, 10000u, 20000u}) {
    for (std::uint32_t reserved : {*port + rung, *port + rung + 1}) {
      EXPECT_TRUE(reserved_by_this_process(static_cast<std::uint16_t>(reserved))) << reserved;
      EXPECT_TRUE(reserved < ephemeral.low || reserved > ephemeral.high) << reserved;
    }
  }
  EXPECT_NE(reserved_port_with_rungs(1), port);
}

// A port P and the port 10 P, whose digits begin with P's: 10 P in a block
// this process holds, P below every block and off the program's ladders.
TEST(ReservedPortsTest, APortAndItsDecadeAreThisProcesss) {
  const PortRange ephemeral = ephemeral_port_range();
  std::set<std::uint16_t> seen;
  for (int call = 0; call < 3; ++call) {
    const auto decade = reserved_port_with_decade();
    ASSERT_TRUE(decade);
    const auto [port, tenfold] = *decade;
    EXPECT_EQ(tenfold, port * 10);
    EXPECT_LT(port, LOWEST_RESERVED_PORT);
    EXPECT_TRUE(port < 1080 || port > 1280) << port;
    EXPECT_TRUE(port < ephemeral.low || port > ephemeral.high) << port;
    EXPECT_TRUE(reserved_by_this_process(tenfold)) << tenfold;
    EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
    const std::uint32_t first = tenfold - tenfold % PORT_BLOCK_SIZE;
    EXPECT_FALSE(detail::lock_for_process_life(
        reservation_directory() / base::utf8::to_path(std::to_string(first) + ".lock")));
  }
}

// The blocks from 10800 to 12800 have only tenths on the ladder of the
// preferred SOCKS port, more of them in a row than a few tries cross: a look
// that starts among them still finds a pair beyond them.
TEST(ReservedPortsTest, APortAndItsDecadeAreFoundFromAmongTheLadderBlocks) {
  const std::vector<std::uint16_t> blocks = candidate_blocks(ephemeral_port_range());
  const auto band = std::lower_bound(blocks.begin(), blocks.end(), std::uint16_t{10800});
  ASSERT_NE(band, blocks.end());
  const auto decade = detail::reserved_port_with_decade_from(*band);
  ASSERT_TRUE(decade) << "none found from block " << *band;
  EXPECT_TRUE(decade->first < 1080 || decade->first > 1280) << decade->first;
  EXPECT_TRUE(reserved_by_this_process(decade->second)) << decade->second;
}

}  // namespace
}  // namespace testing_support
