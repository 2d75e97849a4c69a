// Test-only: compiled into tessal_testing, never into the product.

#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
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

std::filesystem::path reservation_directory() {
  // $TMPDIR alone, as the Windows tree's tests under wine read it too.
  const char* folder = std::getenv("TMPDIR");
  const std::filesystem::path base = folder != nullptr && folder[0] == '/' ? folder : "/tmp";
  return base / "tessal-test-ports";
}

namespace detail {

bool lock_for_process_life(const std::filesystem::path& file) {
  // Close-on-exec: an engine a test leaves behind must not keep the block.
  // The lock needs a writable open: the file is everyone's to write.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  (void)::fchmod(fd, 0666);
  // A lock of the open file description, so that a second open in this
  // process is refused as well: the kind of lock wine takes for LockFileEx.
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    ::close(fd);
    return false;
  }
  // Held, deliberately never closed: the lock ends with the process.
  return true;
}

}  // namespace detail
}  // namespace testing_support
