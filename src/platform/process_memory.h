#pragma once

// How much memory this process uses, as the system counts it. One definition
// per OS under platform/<os>/process_memory.cpp. Any thread.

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

}  // namespace platform
