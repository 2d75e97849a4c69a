/*
 * Appends blocks of up to 16384 bytes until a read returns 0, so the result never depends on a
 * size known beforehand.
 */
#include "platform/linux/whole_file.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace platform::whole_file {

Result<std::optional<std::string>> read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // An empty file gives an empty string instead.
    if (errno == ENOENT) return std::optional<std::string>();
    return Error{error_text(errno)};
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return Error{error_text(code)};
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace platform::whole_file
