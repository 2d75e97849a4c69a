#pragma once

// A child process for the stand-in tests: started with its arguments and a few
// extra environment variables, its standard output and standard error
// collected by reader threads, killed when the object goes away. One
// implementation per system (child_process_posix.cpp, child_process_windows.cpp).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin_testing {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Text that a reader thread appends to while tests wait for it.
class Output {
 public:
  void append(std::string_view bytes) {
    {
      std::lock_guard guard(mutex_);
      text_.append(bytes);
    }
    changed_.notify_all();
  }
  void close() {
    {
      std::lock_guard guard(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  std::string text() const {
    std::lock_guard guard(mutex_);
    return text_;
  }
  // Whether `needle` shows up before `timeout` ends or the stream closes.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return text_.find(needle) != std::string::npos || closed_;
    }) && text_.find(needle) != std::string::npos;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;
};

class ChildProcess {
 public:
  // Starts `program` with `arguments` and the environment of this process plus
  // `extra` (replacing variables of the same name). Null, with a test
  // failure, when it cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments,
                                             const Environment& extra = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit code, once the process has ended; nothing if it still runs when
  // `timeout` is over.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Ends the process at once (SIGKILL, TerminateProcess) and reaps it.
  void kill();

  Output& standard_output() { return stdout_; }
  Output& standard_error() { return stderr_; }

 private:
  struct Impl;
  ChildProcess();

  Output stdout_;
  Output stderr_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin_testing
