#pragma once

// A console program run as a child with a hidden console and a process group
// of its own, its standard error read line by line, stopped gently by
// Ctrl-Break (SIGINT on Linux) before any forced end. The tunnel helper is the
// one program run this way. Because the desktop program has no console, the
// Ctrl-Break is sent by a short-lived copy of the program's own executable in
// helper mode (--internal-send-ctrl-break <pid>), which the process entry
// (lib::startup::run_helper_mode) hands to send_ctrl_break_to_pid before
// anything else starts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/command_line.h"
#include "platform/process.h"

namespace core::hidden_console_child {

// The first argument that switches the executable into helper mode.
inline constexpr std::string_view HELPER_MODE_SWITCH = "--internal-send-ctrl-break";

// Appends one argument to a Windows command line, quoted by the C runtime's
// rules (platform/command_line.h).
using platform::push_arg;

// How send_ctrl_break waits for its helper: checked at once, then after every
// poll interval, until the limit has passed.
struct HelperTiming {
  std::chrono::milliseconds limit{2000};
  std::chrono::milliseconds poll_interval{50};
};

// One running child. Destroying it releases the process handle and never stops
// the process. The owner serialises calls (one thread at a time); the stderr
// reader runs on a thread of its own.
class HiddenConsoleChild {
 public:
  // `helper_executable` is the program run in helper mode by send_ctrl_break
  // (its error, if finding it failed). The launcher must outlive the object.
  HiddenConsoleChild(platform::ProcessLauncher& launcher,
                     std::unique_ptr<platform::ChildProcess> process,
                     Result<std::filesystem::path> helper_executable, HelperTiming timing = {});

  std::uint32_t pid() const { return pid_; }
  // The child itself, for those that must outlive a move of this object.
  const std::shared_ptr<platform::ChildProcess>& process() const { return process_; }

  // The read end of the standard-error pipe: the first call yields it, every
  // later call nothing.
  std::unique_ptr<platform::ReadStream> take_stderr();

  // The exit code once the child has ended; nothing while it runs.
  Result<std::optional<int>> try_wait();
  Result<int> wait();
  Result<std::optional<int>> wait_timeout(std::chrono::milliseconds limit);
  // Ends the child at once (exit code 1 on Windows).
  Result<void> terminate_force();

  // The gentle stop: starts the helper executable with --internal-send-ctrl-break
  // and this child's pid and waits up to two seconds for it. Errors:
  // "current_exe: {}", "spawn helper: {}",
  // "helper exited {} (1=AttachConsole, 2=GenerateCtrlEvent)",
  // "helper did not exit within 2s" (the helper is killed then). It never ends
  // the child itself. Blocks the calling thread.
  Result<void> send_ctrl_break();

 private:
  platform::ProcessLauncher* launcher_;
  std::shared_ptr<platform::ChildProcess> process_;
  Result<std::filesystem::path> helper_executable_;
  HelperTiming timing_;
  std::uint32_t pid_;
};

// Starts `program` with `arguments` in a hidden console and process group of
// its own, standard error piped to the parent and standard output to the null
// device (the child neither blocks on it nor dies of a closed pipe). The
// helper for send_ctrl_break is this program's own executable; an unknown
// executable path surfaces only when send_ctrl_break needs it. `environment`
// adds variables to the child's. Errors are the launcher's.
Result<HiddenConsoleChild> spawn(platform::ProcessLauncher& launcher,
                                 const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments,
                                 std::vector<std::pair<std::string, std::string>> environment = {});

// Reads a child's output line by line until the stream ends, on the caller's
// thread (the child's creator starts one for it), then closes the stream.
struct PipeReader {
  static constexpr std::size_t BUFFER_SIZE = 8192;
  using LineHandler = std::function<void(std::string line)>;

  // A line ends at a line feed, or at the end of the stream for a last line
  // without one; every trailing carriage return and line feed is stripped, and
  // bytes that are not UTF-8 become U+FFFD. Reading goes on to the end of the
  // stream whatever the bytes are, so the child never blocks on a full pipe;
  // a read error ends it quietly.
  static void drain_lines(std::unique_ptr<platform::ReadStream> stream, const LineHandler& handler);
};

// The helper mode: sends the gentle stop to the console process group of
// `pid`. 0: delivered; 1: that console (Linux: that group) cannot be reached,
// for example because the process is gone; 2: the event could not be
// generated. This process leaves its own console on Windows.
int send_ctrl_break_to_pid(std::uint32_t pid);

}  // namespace core::hidden_console_child
