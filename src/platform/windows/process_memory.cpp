#include "platform/process_memory.h"

#include <windows.h>

#include <psapi.h>

#include "platform/os_error.h"

namespace platform {

Result<ProcessMemory> process_memory() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
    return Error{last_error_message("GetProcessMemoryInfo")};
  }
  // PagefileUsage is the process's commit charge (the same figure as
  // PrivateUsage, which wine leaves at zero).
  return ProcessMemory{static_cast<std::uint64_t>(counters.WorkingSetSize),
                       static_cast<std::uint64_t>(counters.PagefileUsage)};
}

void keep_large_blocks_apart() {}

}  // namespace platform
