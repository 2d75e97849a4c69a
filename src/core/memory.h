#pragma once

// Text of memory sizes for the memory-statistics command. A snapshot holds
// whatever its user puts in it; nothing here samples the process.

#include <cstdint>
#include <string>

namespace core::memory {

struct MemorySnapshot {
  std::uint64_t rss_kb = 0;  // resident set, KB of 1,024 bytes
  std::uint64_t vm_kb = 0;   // virtual memory, KB of 1,024 bytes

  std::string format_rss() const;
  std::string format_vm() const;
};

// "{} KB" below 1,024; "{:.1} MB" below 1,048,576; "{:.1} GB" above.
std::string format_kb(std::uint64_t kilobytes);

}  // namespace core::memory
