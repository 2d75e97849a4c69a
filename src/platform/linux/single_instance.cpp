#include "platform/single_instance.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace platform {
namespace {

class LockFileGuard : public InstanceGuard {
 public:
  explicit LockFileGuard(int fd) : fd_(fd) {}
  ~LockFileGuard() override { ::close(fd_); }  // closing releases the lock

 private:
  int fd_;
};

std::string lock_path(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/')
    return std::string(runtime) + "/" + std::string(name) + ".lock";
  return "/tmp/" + std::string(name) + "-" + std::to_string(::getuid()) + ".lock";
}

}  // namespace

Result<std::unique_ptr<InstanceGuard>> acquire_single_instance(std::string_view name) {
  const std::string path = lock_path(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{last_error_message("opening " + path)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unique_ptr<InstanceGuard>();
    errno = error;
    return Error{last_error_message("locking " + path)};
  }
  return std::unique_ptr<InstanceGuard>(std::make_unique<LockFileGuard>(fd));
}

}  // namespace platform
