/*
 * Fills the whole buffer through getrandom, which may deliver fewer bytes than asked for, hence
 * the loop.
 */
#include "platform/random.h"

#include <cerrno>

#include <sys/random.h>

#include "platform/os_error.h"

namespace platform {

Result<void> random_bytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      // A signal interrupted the call before any byte came: ask again.
      if (errno == EINTR) continue;
      return Error{last_error_message("getrandom")};
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace platform
