/*
 * Lets one process per user and name hold an flock on a lock file, and lets later starts nudge
 * that process over a Unix socket beside it. Taking the lock yields a guard whose constructor
 * opens the socket and starts a thread; each accepted connection from the same user runs the
 * stored handler on that thread. The lock decides who owns the socket path, so it is taken before
 * the socket is made and released after the socket is gone.
 */
#include "platform/single_instance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace platform {
namespace {

// With XDG_RUNTIME_DIR at /run/user/1000, the name "app" gives /run/user/1000/app. When it is
// unset or not absolute, uid 1000 gets /tmp/app-1000, the uid keeping users apart in the shared
// folder.
std::string base_path(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/')
    return std::string(runtime) + "/" + std::string(name);
  return "/tmp/" + std::string(name) + "-" + std::to_string(::getuid());
}

std::string lock_path(std::string_view name) { return base_path(name) + ".lock"; }
std::string socket_path(std::string_view name) { return base_path(name) + ".sock"; }

// The socket address of `path`; false when the path is too long for one.
bool socket_address(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters are the
  // longest path accepted.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Holds the lock, and listens for later starts on the socket while it does.
class LockFileGuard : public InstanceGuard {
 public:
  LockFileGuard(int fd, std::string socket) : fd_(fd), socket_path_(std::move(socket)) { listen(); }

  ~LockFileGuard() override {
    // Joinable only if listen() got to its end. The thread polls the socket and the pipe, so it is
    // joined before either is closed.
    if (listener_.joinable()) {
      const char stop = 's';
      (void)!::write(wake_[1], &stop, 1);
      listener_.join();
    }
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      ::unlink(socket_path_.c_str());  // still ours: the lock is held
    }
    for (int end : wake_) {
      if (end >= 0) ::close(end);
    }
    ::close(fd_);  // closing releases the lock
  }

  void on_activate(std::function<void()> handler) override {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
  }

 private:
  // A socket that cannot be made leaves the guard without activation: the
  // guard itself still works.
  void listen() {
    sockaddr_un address;
    if (!socket_address(socket_path_, address)) return;
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return;
    ::unlink(socket_path_.c_str());  // left by a run that was killed
    // Binding fails on an existing path, hence the unlink before it; holding the lock means no
    // live guard is using that path.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd_, 4) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    listener_ = std::thread([this] { serve(); });
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the socket, so a stop wins over clients still waiting.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ucred peer{};
      socklen_t size = sizeof(peer);
      const bool same_user = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
                             peer.uid == ::getuid();
      ::close(client);
      if (!same_user) continue;
      // The handler runs with the mutex held: on_activate waits for a running call to end, and
      // calling it from inside the handler would deadlock.
      std::lock_guard lock(handler_mutex_);
      if (handler_) handler_();
    }
  }

  int fd_;
  std::string socket_path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread listener_;
  std::mutex handler_mutex_;
  std::function<void()> handler_;
};

}  // namespace

Result<InstanceCheck> acquire_single_instance(std::string_view name) {
  const std::string path = lock_path(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{last_error_message("opening " + path)};
  // Does not wait: a lock held elsewhere gives EWOULDBLOCK, which is an ordinary answer without a
  // guard, not an Error.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return InstanceCheck{};
    errno = error;
    return Error{last_error_message("locking " + path)};
  }
  return InstanceCheck{.guard = std::make_unique<LockFileGuard>(fd, socket_path(name)),
                       .refused = false};
}

Result<void> activate_running_instance(std::string_view name) {
  const std::string path = socket_path(name);
  sockaddr_un address;
  if (!socket_address(path, address)) return Error{"the path " + path + " is too long"};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{last_error_message("making a socket")};
  // Connecting is the whole message, no bytes follow. It succeeds once the kernel queues the
  // connection, so success does not mean the handler has run.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  const int error = errno;
  ::close(fd);
  if (!connected) {
    errno = error;
    return Error{last_error_message("reaching the running instance at " + path)};
  }
  return {};
}

}  // namespace platform
