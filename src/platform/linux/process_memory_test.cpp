#include "platform/process_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <malloc.h>

namespace platform {
namespace {

// The bytes of the blocks mapped on their own, apart from the heap.
std::size_t mapped_apart() { return mallinfo2().hblkhd; }

void* touched_block(std::size_t size) {
  void* block = std::malloc(size);
  if (block != nullptr) std::memset(block, 1, size);
  return block;
}

// In a process whose heap is as the program's is at its start: a large block
// freed must not draw the later ones into the heap. The replies to the page
// grow with the activity log, and in the heap each would leave a hole too
// small for the next.
TEST(LargeBlocksTest, LaterLargeBlocksStayApartAfterALargerOneWasFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator has no such size";
#endif
  // A fresh process: this one's heap holds what the other tests left in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        keep_large_blocks_apart();
        // What raises glibc's size by itself: a mapped block of 8 MiB given back.
        std::free(touched_block(8u << 20));
        for (std::size_t size :
             {std::size_t{256} << 10, std::size_t{1} << 20, std::size_t{4} << 20}) {
          const std::size_t before = mapped_apart();
          void* block = touched_block(size);
          if (block == nullptr || mapped_apart() < before + size) {
            std::fprintf(stderr, "a block of %zu bytes went into the heap\n", size);
            std::_Exit(1);
          }
          std::free(block);
          if (mapped_apart() >= before + size) {
            std::fprintf(stderr, "a block of %zu bytes stayed mapped after it was freed\n", size);
            std::_Exit(1);
          }
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
