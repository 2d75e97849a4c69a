/*
 * Reads this process's resident and virtual sizes from the kernel's status text and returns them
 * in bytes; separately, fixes the size from which malloc maps a block on its own.
 */
#include "platform/process_memory.h"

#include <charconv>
#include <string_view>

#include <malloc.h>

#include "platform/linux/whole_file.h"

namespace platform {
namespace {

// The number of kB on a "/proc/self/status" line such as "VmRSS:\t  1234 kB".
bool field_kb(std::string_view status, std::string_view name, std::uint64_t& kilobytes) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    // The length test comes first so that indexing the colon stays in range; the colon keeps a
    // name from matching a longer key that begins with it.
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ':') {
      continue;
    }
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // from_chars skips no blanks, hence the loop above, and stops at the first non-digit: "1234
    // kB" gives 1234.
    auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kilobytes);
    return error == std::errc();
  }
  return false;
}

}  // namespace

Result<ProcessMemory> process_memory() {
  auto status = whole_file::read("/proc/self/status");
  if (!status) return Error{"reading /proc/self/status: " + status.error().message};
  if (!*status) return Error{"reading /proc/self/status: no such file"};
  std::uint64_t resident_kb = 0, virtual_kb = 0;
  if (!field_kb(**status, "VmRSS", resident_kb) || !field_kb(**status, "VmSize", virtual_kb)) {
    return Error{"reading /proc/self/status: no VmRSS or VmSize line"};
  }
  // The kernel's kB are 1024 bytes: 1234 becomes 1263616.
  return ProcessMemory{resident_kb * 1024, virtual_kb * 1024};
}

void keep_large_blocks_apart() {
  // Setting the size at all is what stops glibc from raising it.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BLOCK_BYTES));
}

}  // namespace platform
