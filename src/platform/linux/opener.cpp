#include "platform/opener.h"

#include <spawn.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include "platform/linux/reaper.h"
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
    // Collected in the background so it never lingers as a zombie; unreaped,
    // the pid is still the child's. Without a pidfd (out of descriptors) it
    // stays until this process ends.
    const int pidfd = static_cast<int>(::pidfd_open(pid, 0));
    if (pidfd >= 0) reap_when_ended(pidfd);
    return {};
  }
};

}  // namespace

std::unique_ptr<Opener> make_opener() { return std::make_unique<XdgOpener>(); }

}  // namespace platform
