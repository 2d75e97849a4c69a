/*
 * Supplies the Linux answers to questions about this process's surroundings: its data folder,
 * executable, arguments and environment, and whether another process is alive. The folder lookups
 * build on each other, app_data_dir extending user_data_root and passing on its error. The
 * functions share no state, and none of them creates a folder.
 */
#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace platform {

Result<std::filesystem::path> user_data_root() {
  // A relative or empty XDG_CONFIG_HOME is ignored, as is such a HOME below; the password database
  // is the last resort. With only HOME=/home/u set, the result is /home/u/.config.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') {
      return Error{"no home directory: neither XDG_CONFIG_HOME nor HOME is set"};
    }
    home = entry->pw_dir;
  }
  return std::filesystem::path(home) / ".config";
}

Result<std::filesystem::path> app_data_dir(std::string_view app_identifier) {
  auto root = user_data_root();
  if (!root) return root.error();
  return *root / std::string(app_identifier);
}

std::string_view null_device() { return "/dev/null"; }

Result<std::filesystem::path> current_exe() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Error{"reading /proc/self/exe: " + error.message()};
  return path;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(getpid()); }

std::vector<std::string> own_arguments(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and starting at argv + 1 would put the start
  // past the end.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool process_exists(std::uint32_t pid) {
  // kill() reads 0 and negative ids as process groups.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  // Signal 0 delivers nothing and only checks the target. A zombie still counts as existing until
  // its parent reaps it.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;  // EPERM: it exists but belongs to someone else.
}

Result<bool> wait_for_process_end(std::uint32_t pid, std::chrono::milliseconds bound) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return true;
  // The pidfd is bound to one process, so reuse of the number during the wait cannot mislead it.
  const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (descriptor < 0) {
    if (errno == ESRCH) return true;
    return Error{error_text(errno)};
  }
  pollfd ended{.fd = descriptor, .events = POLLIN, .revents = 0};
  // poll takes an int and reads a negative timeout as endless, so a negative bound becomes 0, an
  // immediate check, and a huge one is capped at INT_MAX.
  const auto timeout = std::min<std::chrono::milliseconds::rep>(
      std::max<std::chrono::milliseconds::rep>(bound.count(), 0), INT_MAX);
  int ready = 0;
  do {
    ready = ::poll(&ended, 1, static_cast<int>(timeout));
  } while (ready < 0 && errno == EINTR);
  ::close(descriptor);
  // The descriptor turns readable when the process ends, even if it is not yet reaped; false means
  // the bound passed first.
  return ready > 0;
}

}  // namespace platform
