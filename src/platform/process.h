#pragma once

// Child processes: starting them without a window or in a hidden console of
// their own, reading their output through pipes, waiting for them with or
// without a time limit, and killing them through the handle (Windows) or pidfd
// (Linux) kept since the start, never by a process id that may have been reused.
// Backends in platform/windows/process.cpp and platform/linux/process.cpp; the
// tool runner over any launcher in platform/tool_runner.cpp; fakes for tests in
// testing/fake_process.h.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace platform {

// How a child meets the console.
enum class ConsoleMode {
  // No console window (Windows: CREATE_NO_WINDOW). Engines and tools.
  NoWindow,
  // A hidden console of its own and a process group of its own, so that a
  // gentle stop can reach it (Windows: CREATE_NEW_CONSOLE and
  // CREATE_NEW_PROCESS_GROUP with SW_HIDE; Linux: its own process group, which
  // SIGINT is sent to).
  HiddenConsoleGroup,
  // No creation flags at all: the child shares whatever console this process
  // has (none for the desktop program).
  Inherit,
};

// Where a child's standard output or standard error goes. Standard input is
// always the null device.
enum class StreamMode {
  // The null device: writes succeed and are dropped, so a child never blocks
  // on them and never dies of a closed pipe.
  Discard,
  // A pipe whose read end the parent takes with take_stdout / take_stderr.
  Pipe,
};

// Whether kill() reaches the processes the child starts itself.
enum class ProcessTree {
  // kill() ends the child alone.
  ChildOnly,
  // kill() ends the child and its descendants (Windows: a job object of its
  // own; Linux: a process group of its own, signalled while the child is still
  // unreaped so its id cannot have been reused). On Windows the job ends the
  // tree when its handle closes: when the child object is destroyed, and when
  // this process ends in any way.
  Contained,
};

struct LaunchSpec {
  std::filesystem::path program;
  // Each is one argument as the child sees it. On Windows they are quoted by
  // push_arg (platform/command_line.h). An argument holding a NUL character is
  // refused: it would cut the command line short.
  std::vector<std::string> arguments;
  // Windows only: text put after the quoted arguments exactly as given, for
  // cmd.exe. Refused on other systems.
  std::string raw_tail;
  ConsoleMode console = ConsoleMode::NoWindow;
  StreamMode stdout_mode = StreamMode::Discard;
  StreamMode stderr_mode = StreamMode::Discard;
  ProcessTree tree = ProcessTree::ChildOnly;
  // Variables set in the child on top of this process's environment (a name
  // given twice: the later value wins).
  std::vector<std::pair<std::string, std::string>> environment;
};

// The read end of a pipe from a child; destroying it closes the pipe. Reads
// one thread at a time; cancel() from any thread.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Reads at most buffer.size() bytes, waiting until some arrive or the stream
  // is cancelled. 0 means the end of the stream: every process holding the
  // write end closed it (a Windows broken pipe counts as the end). A cancelled
  // stream fails with READ_CANCELLED; other failures carry the system's text.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
  // Makes a read that waits, and every later one, fail at once with
  // READ_CANCELLED, however long the write end stays open (a descendant of
  // the child may hold it). Also while another thread waits in read().
  virtual void cancel() = 0;
};

// The error of a read on a cancelled stream.
inline constexpr std::string_view READ_CANCELLED = "reading a child's output: cancelled";

// One started child. Destroying the object releases the handle and never
// stops the process. Every method may be called from any thread, also while
// another thread waits in wait().
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  virtual std::uint32_t pid() const = 0;

  // The read end of the standard output / error pipe: the first call yields
  // it, every later call (and a stream that was not piped) yields nullptr.
  virtual std::unique_ptr<ReadStream> take_stdout() = 0;
  virtual std::unique_ptr<ReadStream> take_stderr() = 0;

  // The exit code once the child has ended, nothing while it runs. On Linux a
  // child ended by a signal reports 128 + the signal number.
  virtual Result<std::optional<int>> try_wait() = 0;
  // Waits without a time limit.
  virtual Result<int> wait() = 0;
  // Waits at most `limit` (milliseconds; Windows treats 0xFFFFFFFF and more as
  // no limit); nothing when the child still runs afterwards.
  virtual Result<std::optional<int>> wait_timeout(std::chrono::milliseconds limit) = 0;

  // Ends the child at once (Windows: exit code 1; Linux: SIGKILL), with its
  // descendants when it was started ProcessTree::Contained. A child that has
  // already ended is left alone and counts as success.
  virtual Result<void> kill() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts a child. The child gets exactly its three standard handles and
  // nothing else of this process (Windows: an explicit inherit list; Linux:
  // every other descriptor closed), so children started at the same time
  // never hold each other's pipes. Errors read "<program>: <system text>".
  virtual Result<std::unique_ptr<ChildProcess>> launch(const LaunchSpec& spec) = 0;
};

// The launcher of the system this binary was built for.
std::unique_ptr<ProcessLauncher> make_process_launcher();

// What the helper mode achieved when it tried to stop another process's
// console group gently.
enum class ConsoleBreakOutcome {
  Delivered,
  // Windows: AttachConsole failed (the process is gone or has no console).
  // Linux: the process group is gone.
  CannotAttach,
  // Windows: GenerateConsoleCtrlEvent failed. Linux: the signal was refused.
  CannotGenerate,
};

// Sends the gentle stop to the process group led by `pid`: CTRL_BREAK_EVENT
// through that process's console on Windows (this process leaves its own
// console for good, so only a short-lived helper process may call it), SIGINT
// to the group on Linux.
ConsoleBreakOutcome send_console_break(std::uint32_t pid);

// What kill_process_with_image found and did.
struct ImageKill {
  enum class Outcome {
    // The process ran `image` and was ended.
    Killed,
    // The process runs another executable and was left alone.
    OtherImage,
    // The process runs `image` but the caller's test spared it.
    Spared,
    // No such process (any more).
    Gone,
  };
  Outcome outcome = Outcome::Gone;
  // The executable the process runs, as the system reports it (empty when
  // Gone).
  std::string image;
  // Why it was spared (Spared only).
  std::string reason;
};

// What a process shows of itself to another of the same machine.
struct ProcessFacts {
  // Its arguments, the program's own name first (Windows: its command line
  // split as the C runtime splits it).
  std::vector<std::string> arguments;
  // It runs as the user this process runs as.
  bool same_user = false;
  // The executable of the process that started it, while that one still runs;
  // nothing once it is gone. On Linux an orphan's parent is the process that
  // adopted it; on Windows a parent id handed on to a process started later
  // counts as gone.
  std::optional<std::filesystem::path> parent_image;
};

// A reason to leave a process with the given facts running, or nothing to end it.
using SpareTest = std::function<std::optional<std::string>(const ProcessFacts&)>;

// Ends the process `pid` (Windows: TerminateProcess with exit code 1; Linux:
// SIGKILL) only when its executable is `image`, compared as absolute paths
// (on Windows without regard to letter case), and, when `spare` is given, it
// finds no reason to spare it in its facts. The process is held (a handle, a
// pidfd) from the check to the kill, so an id reused meanwhile is never hit.
// The error is the system's text (access denied, ...); facts that cannot be
// read are an error too, so such a process is never ended.
Result<ImageKill> kill_process_with_image(std::uint32_t pid, const std::filesystem::path& image,
                                          const SpareTest& spare = {});

// The facts of process `pid`: nothing when there is no such process, the
// system's text when they cannot be read.
Result<std::optional<ProcessFacts>> read_process_facts(std::uint32_t pid);

// Windows tools run without a console window, their output read to the end and
// decoded as UTF-8 with invalid bytes replaced.
struct ToolCommand {
  // A bare name ("netstat") is looked up in the Windows system folder first,
  // then as CreateProcessW searches.
  std::string program;
  // Each quoted by the Windows argument rules.
  std::vector<std::string> arguments;
  // Text for cmd.exe after the arguments, exactly as given (see cmd_line).
  std::string raw_tail;
  // The run is killed, with its descendants, and reported as failed when it
  // takes longer.
  std::chrono::milliseconds time_limit = std::chrono::seconds(20);

  // `cmd /c <line>`, the line passed to cmd.exe exactly as written.
  static ToolCommand cmd_line(std::string line);
  // `powershell -NoProfile -NonInteractive -Command <script>`.
  static ToolCommand powershell(std::string script);
};

struct ToolOutput {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs tools and waits for them. Thread-safe: each run blocks only its caller.
// A run's output readers end with it: output that a descendant of the tool
// keeps open after the tool has ended is waited for briefly, then the tool's
// tree is ended, and then the reads are cancelled.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // The finished run, whatever its exit code; an error when it could not be
  // started ("<program>: <system text>") or was killed at its time limit
  // ("<program> did not finish within <n> ms and was killed").
  virtual Result<ToolOutput> run(const ToolCommand& command) = 0;
  // Whether the Windows tools (cmd, powershell, netsh, taskkill, ...) exist
  // here. Without them a caller skips its tool runs and says so at debug level;
  // a run asked for anyway is refused rather than handed to a same-named
  // program of another system.
  virtual bool has_windows_tools() const = 0;
};

// The tool runner over `launcher`, which must outlive it. It has the Windows
// tools when this binary was built for Windows.
std::unique_ptr<ToolRunner> make_tool_runner(ProcessLauncher& launcher);

enum class WindowsTools { Absent, Present };
// The same with the tools' presence given, for a launcher that stands in for
// another system's (tests).
std::unique_ptr<ToolRunner> make_tool_runner(ProcessLauncher& launcher, WindowsTools tools);

}  // namespace platform
