// Test-only: compiled into tessal_testing, never into the product.

#include <windows.h>

#include "testing/reserved_ports.h"

namespace testing_support {

PortRange ephemeral_port_range() { return {32768, 65535}; }

namespace detail {

bool lock_for_process_life(const std::filesystem::path& file) {
  // No sharing: a second open fails while this handle is held. Not
  // inheritable, so no child keeps it.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // Held, deliberately never closed: the lock ends with the process.
  return handle != INVALID_HANDLE_VALUE;
}

}  // namespace detail
}  // namespace testing_support
