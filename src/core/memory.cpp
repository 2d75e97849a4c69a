/*
 * Turns kilobyte counts into short text: the unit is picked on the integer count before dividing,
 * so 1023 stays 1023 KB and 1536 becomes 1.5 MB.
 */
#include "core/memory.h"

#include <fmt/format.h>

namespace core::memory {

std::string format_kb(std::uint64_t kilobytes) {
  if (kilobytes < 1024) return fmt::format("{} KB", kilobytes);
  const double value = static_cast<double>(kilobytes);
  if (kilobytes < 1024 * 1024) return fmt::format("{:.1f} MB", value / 1024);
  return fmt::format("{:.1f} GB", value / 1024 / 1024);
}

std::string MemorySnapshot::format_rss() const { return format_kb(rss_kb); }
std::string MemorySnapshot::format_vm() const { return format_kb(vm_kb); }

}  // namespace core::memory
