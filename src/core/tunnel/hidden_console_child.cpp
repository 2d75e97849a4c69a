/*
 * Runs a console program out of sight, turns its standard error into lines and stops it gently
 * through a second process. spawn launches the child and wraps it together with the path of this
 * executable. send_ctrl_break starts that executable in helper mode and polls it until it exits or
 * the limit passes; in the helper, send_ctrl_break_to_pid does the work and its return value comes
 * back as the exit code. A delivered stop does not mean the child has ended, so the owner still
 * has to wait for it, and force it if need be.
 */
#include "core/tunnel/hidden_console_child.h"

#include <thread>

#include "base/utf8.h"
#include "platform/paths.h"

namespace core::hidden_console_child {
namespace {

// "2s" for whole seconds, else milliseconds ("300ms").
std::string duration_text(std::chrono::milliseconds duration) {
  // 2000 ms gives "2s", while 1500 ms is no whole number of seconds and gives "1500ms".
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + "s";
  return std::to_string(duration.count()) + "ms";
}

void pass_line(std::string_view bytes, const PipeReader::LineHandler& handler) {
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  handler(base::utf8::to_lossy(bytes));
}

}  // namespace

// pid_ is read from the member process_, since the parameter has been moved from by then. This
// relies on process_ being declared before pid_.
HiddenConsoleChild::HiddenConsoleChild(platform::ProcessLauncher& launcher,
                                       std::unique_ptr<platform::ChildProcess> process,
                                       Result<std::filesystem::path> helper_executable,
                                       HelperTiming timing)
    : launcher_(&launcher),
      process_(std::move(process)),
      helper_executable_(std::move(helper_executable)),
      timing_(timing),
      pid_(process_->pid()) {}

std::unique_ptr<platform::ReadStream> HiddenConsoleChild::take_stderr() {
  return process_->take_stderr();
}

Result<std::optional<int>> HiddenConsoleChild::try_wait() { return process_->try_wait(); }

Result<int> HiddenConsoleChild::wait() { return process_->wait(); }

Result<std::optional<int>> HiddenConsoleChild::wait_timeout(std::chrono::milliseconds limit) {
  return process_->wait_timeout(limit);
}

Result<void> HiddenConsoleChild::terminate_force() { return process_->kill(); }

Result<void> HiddenConsoleChild::send_ctrl_break() {
  if (!helper_executable_) return Error{"current_exe: " + helper_executable_.error().message};
  platform::LaunchSpec spec;
  spec.program = *helper_executable_;
  spec.arguments = {std::string(HELPER_MODE_SWITCH), std::to_string(pid_)};
  // An ordinary child: the helper attaches to the target's console itself.
  spec.console = platform::ConsoleMode::Inherit;
  auto helper = launcher_->launch(spec);
  if (!helper) return Error{"spawn helper: " + helper.error().message};

  const auto deadline = std::chrono::steady_clock::now() + timing_.limit;
  // The first check comes before any sleep, so a helper that is done at once
  // costs no poll interval.
  for (;;) {
    auto exited = (*helper)->try_wait();
    if (!exited) return exited.error();
    if (*exited) {
      if (**exited == 0) return {};
      return Error{"helper exited " + std::to_string(**exited) +
                   " (1=AttachConsole, 2=GenerateCtrlEvent)"};
    }
    // Tested after the exit check, so a helper that finished during the last sleep still counts as
    // done.
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)(*helper)->kill();  // Whether it is gone changes nothing for the caller.
      return Error{"helper did not exit within " + duration_text(timing_.limit)};
    }
    std::this_thread::sleep_for(timing_.poll_interval);
  }
}

Result<HiddenConsoleChild> spawn(platform::ProcessLauncher& launcher,
                                 const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments,
                                 std::vector<std::pair<std::string, std::string>> environment) {
  platform::LaunchSpec spec;
  spec.program = program;
  spec.arguments = arguments;
  spec.console = platform::ConsoleMode::HiddenConsoleGroup;
  spec.stdout_mode = platform::StreamMode::Discard;
  spec.stderr_mode = platform::StreamMode::Pipe;
  // On Windows its job ends it when this process ends, however it ends.
  spec.tree = platform::ProcessTree::Contained;
  spec.environment = std::move(environment);
  auto process = launcher.launch(spec);
  if (!process) return process.error();
  return HiddenConsoleChild(launcher, std::move(*process), platform::current_exe());
}

void PipeReader::drain_lines(std::unique_ptr<platform::ReadStream> stream,
                             const LineHandler& handler) {
  std::string pending;
  char buffer[BUFFER_SIZE];
  for (;;) {
    auto got = stream->read(buffer);
    // A read error drops the unfinished line, whereas the end of the stream leaves the loop and
    // hands it over below.
    if (!got) return;
    if (*got == 0) break;
    // Bytes are collected until a line is whole and decoded only then, so a UTF-8 character split
    // between two reads survives.
    pending.append(buffer, *got);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      pass_line(std::string_view(pending).substr(start, end - start), handler);
    }
    // Keeps only the unfinished tail: after "ab" and "c\nd" the line "abc" has been passed on and
    // "d" waits for the next read.
    pending.erase(0, start);
  }
  if (!pending.empty()) pass_line(pending, handler);
}

// These codes are the contract with send_ctrl_break, which takes 0 as success and quotes any other
// number in its error.
int send_ctrl_break_to_pid(std::uint32_t pid) {
  switch (platform::send_console_break(pid)) {
    case platform::ConsoleBreakOutcome::Delivered:
      return 0;
    case platform::ConsoleBreakOutcome::CannotAttach:
      return 1;
    case platform::ConsoleBreakOutcome::CannotGenerate:
      return 2;
  }
  return 2;
}

}  // namespace core::hidden_console_child
