/*
 * Starts the child with posix_spawn and follows it through its pid and two pipes. One reader
 * thread per pipe moves the output into its Output object until end of file, so the child does not
 * stall on a full pipe while a test waits for something else. Whichever of wait() and kill() reaps
 * the child stores the exit code, and both look there first, because a reaped pid must not be
 * waited for or signalled again.
 */
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"

extern char** environ;

namespace standin_testing {

struct ChildProcess::Impl {
  pid_t pid = -1;
  std::optional<int> exit_code;
  std::thread stdout_reader;
  std::thread stderr_reader;
};

namespace {

void read_all(int fd, Output& output) {
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // Zero is end of file, reached once every write end is closed; a read error ends the loop the
    // same way.
    if (count <= 0) break;
    output.append(std::string_view(buffer, static_cast<std::size_t>(count)));
  }
  ::close(fd);
  // Wakes a wait_for() whose text can no longer come, before its timeout.
  output.close();
}

// A death by signal follows the shell's convention: SIGKILL, 9, gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& arguments,
                                                  const Environment& extra) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : extra) {
      // The "=" keeps the match to whole names: an extra PATH drops "PATH=/bin" but not
      // "PATH_INFO=x".
      replaced = replaced || text.starts_with(name + "=");
    }
    if (!replaced) environment.emplace_back(text);
  }
  for (const auto& [name, value] : extra) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Taken only after the vector is complete, since its growth could move the strings and leave
  // these pointers dangling.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program_text = program.string();
  std::vector<std::string> argv_text = {program_text};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child, except for the copies that dup2 puts on 1
  // and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  const int spawned = ::posix_spawn(&child->impl_->pid, program_text.c_str(), &actions, nullptr,
                                    argv.data(), envp.data());
  // The parent's write ends are closed as well, or the readers would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawn returns the error number instead of setting errno.
    ADD_FAILURE() << "posix_spawn " << program_text << ": " << std::strerror(spawned);
    return nullptr;
  }
  // The object stays at this address when the unique_ptr is moved, and its destructor joins the
  // threads.
  ChildProcess* self = child.get();
  child->impl_->stdout_reader =
      std::thread([self, fd = out_pipe[0]] { read_all(fd, self->stdout_); });
  child->impl_->stderr_reader =
      std::thread([self, fd = err_pipe[0]] { read_all(fd, self->stderr_); });
  return child;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (impl_->exit_code) return impl_->exit_code;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(impl_->pid, &status, WNOHANG);
    if (done == impl_->pid) {
      impl_->exit_code = decode_status(status);
      return impl_->exit_code;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    // Checked after waitpid, so even a zero timeout polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill() {
  // The pid check matters: signalling -1 would reach every process this one may signal.
  if (impl_->exit_code || impl_->pid <= 0) return;
  ::kill(impl_->pid, SIGKILL);
  int status = 0;
  while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that had already ended by itself keeps its own exit code here.
  impl_->exit_code = decode_status(status);
}

ChildProcess::~ChildProcess() {
  // Killing comes first: the joins wait for the end of file that the child's death brings.
  kill();
  if (impl_->stdout_reader.joinable()) impl_->stdout_reader.join();
  if (impl_->stderr_reader.joinable()) impl_->stderr_reader.join();
}

}  // namespace standin_testing
