#pragma once

// The memory-statistics reply: this process's resident and virtual sizes,
// measured by the system (platform/process_memory.h), in KB and as display
// texts. Any thread.

#include <cstdint>
#include <string>

#include "base/json_record.h"

namespace core::memory {

struct MemoryStats {
  std::uint64_t rss_kb = 0;  // resident set, KB of 1,024 bytes
  std::uint64_t vm_kb = 0;   // virtual size, KB of 1,024 bytes
  std::string rss_human;
  std::string vm_human;

  friend bool operator==(const MemoryStats&, const MemoryStats&) = default;

  static constexpr std::string_view JSON_NAME = "MemoryStats";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(
        field("rss_kb", &MemoryStats::rss_kb), field("vm_kb", &MemoryStats::vm_kb),
        field("rss_human", &MemoryStats::rss_human), field("vm_human", &MemoryStats::vm_human));
  }
};

// "{} KB" below 1,024; "{:.1} MB" below 1,048,576; "{:.1} GB" above.
std::string format_kb(std::uint64_t kilobytes);

// The record for the two sizes, with their texts.
MemoryStats from_kb(std::uint64_t rss_kb, std::uint64_t vm_kb);

// The process's sizes now. When the system cannot say, both are 0 ("0 KB")
// and the reason is logged at debug level; it never fails.
MemoryStats get_memory_stats();

}  // namespace core::memory
