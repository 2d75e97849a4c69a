#pragma once

// How much memory this process uses, as the system counts it. One definition
// per OS under platform/<os>/process_memory.cpp. Any thread.

#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace platform {

struct ProcessMemory {
  // Resident set (Linux VmRSS) or working set (Windows).
  std::uint64_t resident_bytes = 0;
  // Virtual size (Linux VmSize) or private commit charge (Windows).
  std::uint64_t virtual_bytes = 0;
};

// The current figures; fails with the system's text when it cannot say.
Result<ProcessMemory> process_memory();

// The size from which a heap block is mapped on its own, apart from the heap,
// and given back to the system as soon as it is freed.
inline constexpr std::size_t LARGE_BLOCK_BYTES = 128 * 1024;

// Keeps that size fixed for the whole run. glibc starts at the same size but
// raises it to the size of every mapped block freed, so that after the first
// large reply to the page the later ones (a read of the activity log, a few
// copies of it on the way) are placed in the heap, where each grows with the
// log and finds the holes the earlier ones left too small: the heap grows by
// more at every read and keeps it. Call once at start, before other threads
// run. Nothing on Windows, whose heap has no such rising size.
void keep_large_blocks_apart();

}  // namespace platform
