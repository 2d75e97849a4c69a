#include "platform/session_end.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace platform {
namespace {

struct Watched {
  int signal;
  std::string_view name;
};
constexpr std::array<Watched, 3> WATCHED = {
    {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}}};

// The pipe the handler writes to. Made once and never closed: a handler that
// runs on another thread while a watch goes must never write to a descriptor
// number that was handed out again meanwhile.
std::atomic<int> pipe_write_end{-1};
int pipe_read_end = -1;
// The process the handlers were installed in; a child forked from it has
// another pid until its exec.
std::atomic<pid_t> watching_process{0};

std::mutex watch_mutex;
bool watched = false;  // under watch_mutex

// Async-signal-safe only: write, getpid, sigaction, raise.
extern "C" void on_session_signal(int signal) {
  const int saved = errno;
  if (::getpid() == watching_process.load(std::memory_order_relaxed)) {
    const auto number = static_cast<unsigned char>(signal);
    // A full pipe holds a wake-up already.
    (void)!::write(pipe_write_end.load(std::memory_order_relaxed), &number, 1);
  } else {
    // A child between its fork and its exec: the default, as it would have
    // had without the watch. Raised while the signal is held during this
    // handler, it is taken as the handler returns.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(signal, &defaults, nullptr);
    ::raise(signal);
  }
  errno = saved;
}

// Empties the pipe of signals that came while no watch read it.
void drain_pipe() {
  unsigned char bytes[64];
  while (::read(pipe_read_end, bytes, sizeof bytes) > 0) {
  }
}

class SignalWatch final : public SessionEndWatch {
 public:
  SignalWatch(std::function<void(std::string_view)> on_end, int stop_fd)
      : on_end_(std::move(on_end)), stop_fd_(stop_fd) {}

  // Starts reading, then installs the handlers: a thread that cannot be made
  // throws before any handler is.
  void start() {
    reader_ = std::thread([this] { read_signals(); });
    watching_process = ::getpid();
    for (std::size_t i = 0; i < WATCHED.size(); ++i) {
      struct sigaction earlier {};
      ::sigaction(WATCHED[i].signal, nullptr, &earlier);
      // A signal the program was started with ignored (nohup, a background
      // job of a script) stays ignored, as its starter asked.
      if (earlier.sa_handler == SIG_IGN) continue;
      struct sigaction handler {};
      handler.sa_handler = on_session_signal;
      handler.sa_flags = SA_RESTART;  // other threads' calls go on
      sigemptyset(&handler.sa_mask);
      if (::sigaction(WATCHED[i].signal, &handler, &earlier_[i]) == 0) installed_[i] = true;
    }
  }

  ~SignalWatch() override {
    for (std::size_t i = 0; i < WATCHED.size(); ++i) {
      if (installed_[i]) ::sigaction(WATCHED[i].signal, &earlier_[i], nullptr);
    }
    const std::uint64_t one = 1;
    while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (reader_.joinable()) reader_.join();
    ::close(stop_fd_);
    std::lock_guard lock(watch_mutex);
    watched = false;
  }

 private:
  void read_signals() {
    for (;;) {
      pollfd ready[2] = {{pipe_read_end, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((ready[1].revents & POLLIN) != 0) return;
      unsigned char numbers[16];
      const ssize_t got = ::read(pipe_read_end, numbers, sizeof numbers);
      for (ssize_t i = 0; i < got; ++i) {
        for (const Watched& signal : WATCHED) {
          if (signal.signal == numbers[i]) on_end_(signal.name);
        }
      }
    }
  }

  std::function<void(std::string_view)> on_end_;
  int stop_fd_;
  std::array<struct sigaction, WATCHED.size()> earlier_{};
  std::array<bool, WATCHED.size()> installed_{};
  std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<SessionEndWatch>> watch_session_end(
    std::function<void(std::string_view what)> on_end) {
  int stop_fd = -1;
  {
    std::lock_guard lock(watch_mutex);
    if (watched) return Error{"the session's end is watched already"};
    if (pipe_read_end < 0) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return Error{last_error_message("making the session-end pipe")};
      }
      pipe_read_end = ends[0];
      pipe_write_end = ends[1];
    }
    drain_pipe();
    stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) return Error{last_error_message("making the session-end watch")};
    watched = true;  // let go of by the watch's end
  }
  auto watch = std::make_unique<SignalWatch>(std::move(on_end), stop_fd);
  try {
    watch->start();
  } catch (const std::system_error& error) {
    return Error{std::string("starting the session-end watch: ") + error.what()};
  }
  return std::unique_ptr<SessionEndWatch>(std::move(watch));
}

}  // namespace platform
