#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_line.h"
#include "platform/linux/reaper.h"
#include "platform/os_error.h"

extern char** environ;

namespace platform {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A pipe's read end with an event beside it: a read waits for both, so a
// cancel ends it however long a writer keeps the pipe open.
class PipeStream final : public ReadStream {
 public:
  PipeStream(Fd fd, Fd cancelled) : fd_(std::move(fd)), cancelled_(std::move(cancelled)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      pollfd ready[] = {{fd_.get(), POLLIN, 0}, {cancelled_.get(), POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Error{last_error_message("reading a child's output")};
      }
      if (ready[1].revents != 0) return Error{std::string(READ_CANCELLED)};
      const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return Error{last_error_message("reading a child's output")};
    }
  }
  void cancel() override {
    const std::uint64_t one = 1;
    while (::write(cancelled_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  Fd fd_;
  Fd cancelled_;
};

// Collects the exit of the child behind `fd` (it has ended, or is about to).
void reap(int fd) {
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// Every child is started from this one thread: the parent-death signal a
// child asks for fires when the *thread* that forked it ends, so a child
// forked from a worker that comes and goes would die with that worker instead
// of with this process. The same thread collects the children whose records
// were let go of while they still ran, so that none stays a zombie.
//
// It runs until this process exits, when a static closer ends and joins it.
// The object itself is never destroyed, so a launch from a static destructor
// or exit handler that runs after the closer still works: it forks on the
// calling thread, as a process forked from this one does (the thread exists
// only in the process that started it).
class SpawnThread {
 public:
  static SpawnThread& instance() {
    static SpawnThread* const thread = new SpawnThread;
    static const Closer closer{*thread};
    return *thread;
  }

  // Runs `job` on the spawning thread and waits for it.
  void run(const std::function<void()>& job) {
    if (!in_owner_process()) return job();
    std::unique_lock lock(mutex_);
    if (closing_) {
      lock.unlock();
      return job();
    }
    const std::uint64_t mine = ++queued_;
    jobs_.push_back(&job);
    wake();
    finished_changed_.wait(lock, [&] { return finished_ >= mine; });
  }

  // Collects the child behind `pidfd`, not yet reaped, once it ends, and
  // closes the descriptor then. Without the thread (at exit) the child is left
  // to go with this process.
  void reap_when_ended(Fd pidfd) {
    if (!in_owner_process()) return;
    std::lock_guard lock(mutex_);
    if (closing_) return;
    watched_.push_back(std::move(pidfd));
    wake();
  }

 private:
  struct Closer {
    SpawnThread& thread;
    ~Closer() { thread.close(); }
  };

  SpawnThread() : owner_(::getpid()), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without its event (no descriptor left) nothing could wake the thread:
    // every launch forks on its own thread instead.
    closing_ = wake_.get() < 0;
    if (!closing_) thread_ = std::thread([this] { serve(); });
  }

  bool in_owner_process() const { return ::getpid() == owner_; }

  // Called under mutex_.
  void wake() {
    const std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void close() {
    if (!in_owner_process()) return;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      wake();
    }
    if (thread_.joinable()) thread_.join();
  }

  void serve() {
    std::vector<pollfd> ready;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!jobs_.empty()) {
        const std::function<void()>* job = jobs_.front();
        jobs_.pop_front();
        lock.unlock();
        (*job)();
        lock.lock();
        ++finished_;
        finished_changed_.notify_all();
      }
      // No job is queued once closing_ is set: later launches run on their
      // own threads.
      if (closing_) return;
      ready.assign(1, pollfd{wake_.get(), POLLIN, 0});
      for (const Fd& child : watched_) ready.push_back({child.get(), POLLIN, 0});
      lock.unlock();
      if (::poll(ready.data(), ready.size(), -1) > 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
      }
      lock.lock();
      for (std::size_t i = 1; i < ready.size(); ++i) {
        if (ready[i].revents == 0) continue;
        reap(ready[i].fd);
        std::erase_if(watched_, [&](const Fd& child) { return child.get() == ready[i].fd; });
      }
    }
  }

  const pid_t owner_;
  Fd wake_;
  std::mutex mutex_;
  std::condition_variable finished_changed_;
  std::deque<const std::function<void()>*> jobs_;
  std::uint64_t queued_ = 0;
  std::uint64_t finished_ = 0;
  bool closing_ = false;
  // The children let go of while they ran, until they end.
  std::vector<Fd> watched_;
  std::thread thread_;
};

int exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

// The child is reaped only when the object goes away: until then it stays at
// least a zombie, so neither its pid nor its process group id can be handed to
// another process while a kill might still be sent.
class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, Fd pidfd, bool contained, std::unique_ptr<ReadStream> out,
             std::unique_ptr<ReadStream> err)
      : pid_(pid),
        pidfd_(std::move(pidfd)),
        contained_(contained),
        stdout_(std::move(out)),
        stderr_(std::move(err)) {}

  ~LinuxChild() override {
    pollfd ready{pidfd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) == 1) {
      reap(pidfd_.get());
      return;
    }
    // Still running: the process goes on (destroying the record never stops
    // it), and the spawning thread collects it when it ends so that no zombie
    // is left behind.
    SpawnThread::instance().reap_when_ended(std::move(pidfd_));
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  std::unique_ptr<ReadStream> take_stdout() override {
    std::lock_guard lock(mutex_);
    return std::move(stdout_);
  }
  std::unique_ptr<ReadStream> take_stderr() override {
    std::lock_guard lock(mutex_);
    return std::move(stderr_);
  }

  Result<std::optional<int>> try_wait() override {
    std::lock_guard lock(mutex_);
    return peek_exit();
  }

  Result<int> wait() override {
    for (;;) {
      auto code = wait_timeout(std::chrono::milliseconds(INT_MAX));
      if (!code) return code.error();
      if (*code) return **code;
    }
  }

  Result<std::optional<int>> wait_timeout(std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
      pollfd ready{pidfd_.get(), POLLIN, 0};
      const int polled = ::poll(&ready, 1, timeout);
      if (polled < 0 && errno != EINTR) return Error{last_error_message("waiting for a child")};
      if (polled > 0 || timeout == 0) {
        std::lock_guard lock(mutex_);
        auto code = peek_exit();
        if (!code || *code || timeout == 0) return code;
      }
    }
  }

  Result<void> kill() override {
    std::lock_guard lock(mutex_);
    // Safe by id only because the leader is unreaped: its group id still
    // belongs to this child's group.
    if (contained_ && ::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
      return Error{last_error_message("killing a child's process group")};
    }
    auto code = peek_exit();
    if (code && *code) return {};
    if (::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
      return Error{last_error_message("killing a child")};
    }
    return {};
  }

 private:
  // Reads the exit status without reaping. Called under mutex_.
  Result<std::optional<int>> peek_exit() {
    if (exit_code_) return exit_code_;
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG | WNOWAIT) !=
        0) {
      return Error{last_error_message("querying a child's exit")};
    }
    if (info.si_pid == 0) return std::optional<int>();
    exit_code_ = exit_code_of(info);
    return exit_code_;
  }

  const pid_t pid_;
  Fd pidfd_;
  const bool contained_;
  std::mutex mutex_;
  std::optional<int> exit_code_;
  std::unique_ptr<ReadStream> stdout_;
  std::unique_ptr<ReadStream> stderr_;
};

// This process's environment with `overrides` laid over it.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::set<std::string> replaced;
  for (const auto& [name, value] : overrides) replaced.insert(name);
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!replaced.contains(std::string(text.substr(0, text.find('='))))) out.emplace_back(text);
  }
  std::set<std::string> written;
  for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
    if (written.insert(it->first).second) out.push_back(it->first + "=" + it->second);
  }
  return out;
}

// Where a bare program name is found, as a shell would search PATH; the name
// itself when it holds a slash; nothing when no executable file has it.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  for (std::size_t start = 0;;) {
    const std::size_t end = dirs.find(':', start);
    std::string dir(dirs.substr(start, end == std::string_view::npos ? end : end - start));
    if (dir.empty()) dir.push_back('.');  // an empty entry is the current folder
    const std::string candidate = dir + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

// Everything the forked child does before exec, prepared in the parent: after
// fork only async-signal-safe calls may run.
struct ChildSetup {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Per standard stream 1 and 2: the pipe's write end, or -1 for the null
  // device.
  int out_fd = -1;
  int err_fd = -1;
  bool own_group = false;
  int death_signal = SIGKILL;
  pid_t parent = 0;
  // The write end of the pipe through which a failure's errno is reported;
  // closed by a successful exec.
  int report_fd = -1;
};

[[noreturn]] void fail_in_child(int report_fd, int code) {
  while (::write(report_fd, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildSetup& setup) {
  // Every signal at its default and none blocked, so a SIGINT that this
  // process ignores still stops the child.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  if (setup.own_group && ::setpgid(0, 0) != 0) fail_in_child(setup.report_fd, errno);
  if (::prctl(PR_SET_PDEATHSIG, setup.death_signal) != 0) fail_in_child(setup.report_fd, errno);
  // The parent may have ended before the signal was asked for: then nobody
  // sends it, and the child must not go on.
  if (::getppid() != setup.parent) ::_exit(127);
  const int null_in = ::open("/dev/null", O_RDONLY);
  if (null_in < 0 || ::dup2(null_in, 0) < 0) fail_in_child(setup.report_fd, errno);
  // A pipe end among 0-2 would be overwritten (or keep its close-on-exec mark)
  // by the moves below; it is moved out of their way first.
  int sources[2] = {setup.out_fd, setup.err_fd};
  for (int& fd : sources) {
    if (fd >= 0 && fd < 3) fd = ::fcntl(fd, F_DUPFD, 3);
  }
  for (const auto& [source, target] : {std::pair{sources[0], 1}, std::pair{sources[1], 2}}) {
    int fd = source;
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY);
    if (fd < 0 || ::dup2(fd, target) < 0) fail_in_child(setup.report_fd, errno);
  }
  // Whatever else is open here (sockets, other children's pipes) stays here;
  // the report pipe is close-on-exec.
  if (setup.report_fd > 3) ::close_range(3, static_cast<unsigned>(setup.report_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(setup.report_fd) + 1, ~0U, 0);
  ::execve(setup.program, setup.argv, setup.envp);
  fail_in_child(setup.report_fd, errno);
}

struct Forked {
  pid_t pid = -1;
  // What failed before the child's exec (or the fork itself) when pid is -1.
  int error = 0;
};

// Forks and execs on the spawning thread.
Forked fork_child(ChildSetup setup) {
  Forked outcome;
  const std::function<void()> job = [&] {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      outcome.error = errno;
      return;
    }
    setup.parent = ::getpid();
    setup.report_fd = report[1];
    const pid_t pid = ::fork();
    if (pid == 0) run_child(setup);
    ::close(report[1]);
    if (pid < 0) {
      outcome.error = errno;
      ::close(report[0]);
      return;
    }
    int code = 0;
    ssize_t got;
    while ((got = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got <= 0) {
      outcome.pid = pid;
      return;
    }
    // It ended before its exec; nothing else can have its pid yet.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    outcome.error = code;
  };
  SpawnThread::instance().run(job);
  return outcome;
}

class LinuxLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<ChildProcess>> launch(const LaunchSpec& spec) override {
    const std::string program = spec.program.string();
    if (!spec.raw_tail.empty()) {
      return Error{program + ": a raw command tail is for cmd.exe and is not supported here"};
    }
    if (auto usable = check_child_texts(program, spec.arguments, spec.raw_tail, spec.environment);
        !usable) {
      return usable.error();
    }

    Fd out_read, out_write, out_cancel, err_read, err_write, err_cancel;
    auto open_pipe = [&](StreamMode mode, Fd& read_end, Fd& write_end,
                         Fd& cancelled) -> Result<void> {
      if (mode == StreamMode::Discard) return {};
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return Error{last_error_message(program + ": pipe")};
      read_end = Fd(ends[0]);
      write_end = Fd(ends[1]);
      cancelled = Fd(::eventfd(0, EFD_CLOEXEC));
      if (cancelled.get() < 0) return Error{last_error_message(program + ": eventfd")};
      return {};
    };
    if (auto opened = open_pipe(spec.stdout_mode, out_read, out_write, out_cancel); !opened) {
      return opened.error();
    }
    if (auto opened = open_pipe(spec.stderr_mode, err_read, err_write, err_cancel); !opened) {
      return opened.error();
    }
    // A bare name is searched on PATH, as a shell would.
    const std::optional<std::string> resolved = resolve_program(program);
    if (!resolved) return Error{program + ": " + error_text(ENOENT)};

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : spec.arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment_text;
    std::vector<char*> envp;
    char** env = environ;
    if (!spec.environment.empty()) {
      environment_text = child_environment(spec.environment);
      for (std::string& entry : environment_text) envp.push_back(entry.data());
      envp.push_back(nullptr);
      env = envp.data();
    }

    ChildSetup setup;
    setup.program = resolved->c_str();
    setup.argv = argv.data();
    setup.envp = env;
    setup.out_fd = out_write.get();
    setup.err_fd = err_write.get();
    setup.own_group =
        spec.console == ConsoleMode::HiddenConsoleGroup || spec.tree == ProcessTree::Contained;
    // A child ends with this process however it ends. A helper with a gentle
    // stop is sent that stop (SIGINT), so that it can undo what it set up;
    // every other child is killed.
    setup.death_signal = spec.console == ConsoleMode::HiddenConsoleGroup ? SIGINT : SIGKILL;
    const Forked forked = fork_child(setup);
    out_write.reset();
    err_write.reset();
    if (forked.pid < 0) return Error{program + ": " + error_text(forked.error)};
    const pid_t pid = forked.pid;

    Fd pidfd(static_cast<int>(::pidfd_open(pid, 0)));
    if (pidfd.get() < 0) {
      const std::string message = last_error_message(program + ": pidfd_open");
      // Still unreaped, so this pid is certainly the child's.
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return Error{message};
    }
    auto stream = [](Fd& read_end, Fd& cancelled) -> std::unique_ptr<ReadStream> {
      if (read_end.get() < 0) return nullptr;
      return std::make_unique<PipeStream>(std::move(read_end), std::move(cancelled));
    };
    return std::unique_ptr<ChildProcess>(
        std::make_unique<LinuxChild>(pid, std::move(pidfd), spec.tree == ProcessTree::Contained,
                                     stream(out_read, out_cancel), stream(err_read, err_cancel)));
  }
};

}  // namespace

std::unique_ptr<ProcessLauncher> make_process_launcher() {
  return std::make_unique<LinuxLauncher>();
}

std::unique_ptr<ToolRunner> make_tool_runner(ProcessLauncher& launcher) {
  return make_tool_runner(launcher, WindowsTools::Absent);
}

void reap_when_ended(int pidfd) { SpawnThread::instance().reap_when_ended(Fd(pidfd)); }

ConsoleBreakOutcome send_console_break(std::uint32_t pid) {
  // 0 would signal this process's own group and 1 (as -1) every process there
  // is: neither names a child's group.
  if (pid <= 1 || pid > static_cast<std::uint32_t>(INT_MAX)) {
    return ConsoleBreakOutcome::CannotAttach;
  }
  if (::kill(-static_cast<pid_t>(pid), SIGINT) == 0) return ConsoleBreakOutcome::Delivered;
  return errno == ESRCH ? ConsoleBreakOutcome::CannotAttach : ConsoleBreakOutcome::CannotGenerate;
}

Result<std::optional<ProcessFacts>> read_process_facts(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::optional<ProcessFacts>();
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  const std::string what = "reading process " + std::to_string(pid);
  struct stat owner {};
  if (::stat(dir.c_str(), &owner) != 0) {
    if (errno == ENOENT) return std::optional<ProcessFacts>();
    return Error{last_error_message(what)};
  }
  ProcessFacts facts;
  facts.same_user = owner.st_uid == ::geteuid();

  std::ifstream command_line(dir / "cmdline", std::ios::binary);
  std::string argument;
  while (std::getline(command_line, argument, '\0')) facts.arguments.push_back(argument);
  // A process that has ended (a zombie) keeps no command line.
  if (facts.arguments.empty()) return std::optional<ProcessFacts>();

  // pid (name) state ppid ...: the name may hold spaces and parentheses.
  std::ifstream stat_file(dir / "stat");
  std::string line;
  if (!std::getline(stat_file, line) || line.rfind(')') == std::string::npos) {
    return std::optional<ProcessFacts>();
  }
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::string state;
  long parent = 0;
  if (!(rest >> state >> parent)) return Error{what + ": its parent cannot be read"};
  if (parent > 0) {
    std::error_code error;
    std::filesystem::path image =
        std::filesystem::read_symlink("/proc/" + std::to_string(parent) + "/exe", error);
    if (!error) facts.parent_image = std::move(image);
  }
  return std::optional<ProcessFacts>(std::move(facts));
}

Result<ImageKill> kill_process_with_image(std::uint32_t pid, const std::filesystem::path& image,
                                          const SpareTest& spare) {
  using Outcome = ImageKill::Outcome;
  // 0 and ids past INT_MAX name no single process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return ImageKill{};
  Fd pidfd(static_cast<int>(::pidfd_open(static_cast<pid_t>(pid), 0)));
  if (pidfd.get() < 0) {
    if (errno == ESRCH) return ImageKill{};
    return Error{last_error_message("pidfd_open " + std::to_string(pid))};
  }
  std::error_code error;
  const std::filesystem::path running =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  // A process that has ended (a zombie among them) has no executable left.
  if (error == std::errc::no_such_file_or_directory) return ImageKill{};
  if (error) {
    return Error{"reading the executable of process " + std::to_string(pid) + ": " +
                 error.message()};
  }
  std::error_code ignored;
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(image, ignored);
  if (running != wanted) return ImageKill{Outcome::OtherImage, running.string()};
  if (spare) {
    Result<std::optional<ProcessFacts>> facts = read_process_facts(pid);
    if (!facts) return facts.error();
    if (!*facts) return ImageKill{};
    if (std::optional<std::string> reason = spare(**facts)) {
      return ImageKill{Outcome::Spared, running.string(), std::move(*reason)};
    }
  }
  // Had the id been handed to a new process since pidfd_open, the pidfd's own
  // process is gone and the signal fails with ESRCH: the newcomer is never hit.
  if (::pidfd_send_signal(pidfd.get(), SIGKILL, nullptr, 0) != 0) {
    if (errno == ESRCH) return ImageKill{};
    return Error{last_error_message("killing process " + std::to_string(pid))};
  }
  return ImageKill{Outcome::Killed, running.string()};
}

}  // namespace platform
