// Test-only: compiled into tessal_testing, never into the product.

#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "testing/reserved_ports.h"

namespace testing_support {

PortRange ephemeral_port_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  unsigned high = 0;
  // The kernel's default when the file cannot be read.
  if (!(in >> low >> high) || low > high || high > 65535) return {32768, 60999};
  return {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
}

namespace detail {

bool lock_for_process_life(const std::filesystem::path& file) {
  // Close-on-exec: an engine a test leaves behind must not keep the block.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // Held, deliberately never closed: the lock ends with the process.
  return true;
}

}  // namespace detail
}  // namespace testing_support
