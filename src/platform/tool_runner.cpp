// The tool runner over any process launcher: the same code for every system
// and for the fake launcher of the tests.

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "platform/process.h"

namespace platform {

ToolCommand ToolCommand::cmd_line(std::string line) {
  ToolCommand command;
  command.program = "cmd";
  command.arguments = {"/c"};
  command.raw_tail = std::move(line);
  return command;
}

ToolCommand ToolCommand::powershell(std::string script) {
  ToolCommand command;
  command.program = "powershell";
  command.arguments = {"-NoProfile", "-NonInteractive", "-Command", std::move(script)};
  return command;
}

namespace {

// How long the output of a tool that has ended may take to end too: a
// descendant that inherited the pipes keeps them open.
constexpr auto OUTPUT_GRACE = std::chrono::seconds(2);
// How long a killed tool may take to be gone.
constexpr auto KILL_GRACE = std::chrono::seconds(2);

bool is_windows_tool(std::string_view program) {
  static constexpr std::string_view TOOLS[] = {"cmd",      "ipconfig", "net",        "netsh",
                                               "netstat",  "pnputil",  "powershell", "route",
                                               "taskkill", "tasklist"};
  std::string name(program);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return std::find(std::begin(TOOLS), std::end(TOOLS), name) != std::end(TOOLS);
}

// Reads one stream to its end on a thread of its own, which is joined before
// the run returns: a stream that a descendant of the tool keeps open is
// cancelled then rather than waited for.
class Collector {
 public:
  explicit Collector(std::unique_ptr<ReadStream> stream) : stream_(std::move(stream)) {
    if (!stream_) {
      done_ = true;
      return;
    }
    reader_ = std::thread([this] {
      std::string bytes;
      char buffer[8192];
      for (;;) {
        auto got = stream_->read(buffer);
        if (!got || *got == 0) break;
        bytes.append(buffer, *got);
      }
      std::lock_guard lock(mutex_);
      bytes_ = std::move(bytes);
      done_ = true;
      finished_.notify_all();
    });
  }
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  // A read still waiting is cancelled; the reader is joined either way.
  ~Collector() {
    if (!reader_.joinable()) return;
    stream_->cancel();
    reader_.join();
  }

  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return finished_.wait_until(lock, deadline, [&] { return done_; });
  }

  std::string take() {
    std::lock_guard lock(mutex_);
    return std::move(bytes_);
  }

 private:
  std::unique_ptr<ReadStream> stream_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::string bytes_;
  std::thread reader_;
};

class LauncherToolRunner final : public ToolRunner {
 public:
  LauncherToolRunner(ProcessLauncher& launcher, WindowsTools tools)
      : launcher_(launcher), tools_(tools) {}

  Result<ToolOutput> run(const ToolCommand& command) override {
    if (tools_ == WindowsTools::Absent && is_windows_tool(command.program)) {
      return Error{command.program + " is a Windows tool and is not run on this system"};
    }
    LaunchSpec spec;
    spec.program = base::utf8::to_path(command.program);
    spec.arguments = command.arguments;
    spec.raw_tail = command.raw_tail;
    spec.console = ConsoleMode::NoWindow;
    spec.stdout_mode = StreamMode::Pipe;
    spec.stderr_mode = StreamMode::Pipe;
    spec.tree = ProcessTree::Contained;
    auto launched = launcher_.launch(spec);
    if (!launched) return launched.error();
    ChildProcess& child = **launched;
    Collector out(child.take_stdout());
    Collector err(child.take_stderr());

    auto exit = child.wait_timeout(command.time_limit);
    if (!exit || !*exit) {
      (void)child.kill();  // A failure here leaves nothing better to do.
      (void)child.wait_timeout(KILL_GRACE);
      if (!exit) return exit.error();
      return Error{command.program + " did not finish within " +
                   std::to_string(command.time_limit.count()) + " ms and was killed"};
    }
    auto output_ended = [&] {
      const auto deadline = std::chrono::steady_clock::now() + OUTPUT_GRACE;
      return out.wait_until(deadline) && err.wait_until(deadline);
    };
    if (!output_ended()) {
      // Whatever the tool left behind still holds its pipes: end it too.
      (void)child.kill();
      if (!output_ended()) return Error{command.program + " ended but its output did not"};
    }
    return ToolOutput{**exit, base::utf8::to_lossy(out.take()), base::utf8::to_lossy(err.take())};
  }

  bool has_windows_tools() const override { return tools_ == WindowsTools::Present; }

 private:
  ProcessLauncher& launcher_;
  const WindowsTools tools_;
};

}  // namespace

std::unique_ptr<ToolRunner> make_tool_runner(ProcessLauncher& launcher, WindowsTools tools) {
  return std::make_unique<LauncherToolRunner>(launcher, tools);
}

}  // namespace platform
