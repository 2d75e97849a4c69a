/*
 * Turns the system's byte counts for this process into whole KB and short display texts, a failed
 * measurement giving zeros instead of an error.
 */
#include "core/activity/memory.h"

#include <fmt/format.h>

#include "base/log.h"
#include "platform/process_memory.h"

namespace core::memory {

std::string format_kb(std::uint64_t kilobytes) {
  if (kilobytes < 1024) return fmt::format("{} KB", kilobytes);
  const double value = static_cast<double>(kilobytes);
  // The unit follows the KB count, not the rounded text, so 1,048,575 KB shows as "1024.0 MB" and
  // one KB more as "1.0 GB".
  if (kilobytes < 1024 * 1024) return fmt::format("{:.1f} MB", value / 1024);
  return fmt::format("{:.1f} GB", value / 1024 / 1024);
}

MemoryStats from_kb(std::uint64_t rss_kb, std::uint64_t vm_kb) {
  return MemoryStats{rss_kb, vm_kb, format_kb(rss_kb), format_kb(vm_kb)};
}

MemoryStats get_memory_stats() {
  Result<platform::ProcessMemory> measured = platform::process_memory();
  if (!measured) {
    base::log::debug("tessal_lib::core::memory", "[memory] not measured: {}",
                     measured.error().message);
    return from_kb(0, 0);
  }
  return from_kb(measured->resident_bytes / 1024, measured->virtual_bytes / 1024);
}

}  // namespace core::memory
