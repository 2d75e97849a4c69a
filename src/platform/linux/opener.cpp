#include "platform/opener.h"

#include <cerrno>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os_error.h"

extern char** environ;

namespace platform {
namespace {

// xdg-open picks the desktop's default application.
class XdgOpener : public Opener {
 public:
  Result<void> open_url(const std::string& url) override {
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (error != 0) return Error{"opening " + url + ": xdg-open: " + error_text(error)};
    // Reaped in the background so it never lingers as a zombie.
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
};

}  // namespace

std::unique_ptr<Opener> make_opener() { return std::make_unique<XdgOpener>(); }

}  // namespace platform
