#include "platform/process_memory.h"

#include <windows.h>

#include <psapi.h>

#include "platform/os_error.h"

namespace platform {

Result<ProcessMemory> process_memory() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(GetCurrentProcess(),
                            reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                            sizeof(counters))) {
    return Error{last_error_message("GetProcessMemoryInfo")};
  }
  return ProcessMemory{static_cast<std::uint64_t>(counters.WorkingSetSize),
                       static_cast<std::uint64_t>(counters.PrivateUsage)};
}

}  // namespace platform
