// The ports tests hand to programs: outside the ephemeral range, each with its
// neighbour, never twice, and each block locked for this process alone.

#include "testing/reserved_ports.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "testing/temp_dir.h"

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

}  // namespace
}  // namespace testing_support
