#pragma once

// Fakes of the process layer (platform/process.h, platform/elevation.h): a
// launcher whose children are scripted by the test, a tool runner that records
// its command lines and answers as told, an elevation with a settable answer,
// and a stream that hands out given chunks. For tests only; thread-safe.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/elevation.h"
#include "platform/process.h"

namespace testing_support {

// A stream that yields the given reads in order (each cut to the reader's
// buffer size), then the end of the stream. An Error item fails that read.
// Held open, it waits after its reads until it is cancelled instead of ending,
// as a pipe that a descendant of the child keeps open.
class ScriptedStream final : public platform::ReadStream {
 public:
  enum class End { Ends, HeldOpen };
  explicit ScriptedStream(std::vector<Result<std::string>> reads, End end = End::Ends);
  Result<std::size_t> read(std::span<char> buffer) override;
  void cancel() override;
  // How many reads were asked for, the one that saw the end included.
  int reads() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cancelled_changed_;
  std::deque<Result<std::string>> reads_;
  const End end_;
  bool cancelled_ = false;
  int count_ = 0;
};

// The state of one fake child, shared by the test and the child object.
class FakeChild {
 public:
  std::uint32_t pid() const { return pid_; }
  // Ends the child with `code` (wakes waiters).
  void finish(int code);
  bool killed() const;
  int try_wait_calls() const;
  // Whether the child object was destroyed (its handle released).
  bool released() const;

 private:
  friend class FakeProcessLauncher;
  friend class FakeChildProcess;
  std::uint32_t pid_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int> exit_code_;
  bool killed_ = false;
  bool released_ = false;
  int kill_exit_code_ = 1;
  int try_wait_calls_ = 0;
  std::string stdout_bytes_;
  std::string stderr_bytes_;
  std::optional<std::string> try_wait_error_;
  bool output_held_open_ = false;
};

// What the next launched child does.
struct FakeChildScript {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // Ended from the start with this code; nothing: runs until kill() or finish().
  std::optional<int> exit_code = 0;
  // The exit code kill() leaves.
  int kill_exit_code = 1;
  // Every try_wait fails with this text.
  std::optional<std::string> try_wait_error;
  // Its output streams stay open after their bytes until they are cancelled,
  // as when a descendant it left behind holds the pipes, even after a kill.
  bool output_held_open = false;
};

class FakeProcessLauncher final : public platform::ProcessLauncher {
 public:
  Result<std::unique_ptr<platform::ChildProcess>> launch(const platform::LaunchSpec& spec) override;

  // Queues the behaviour of the next launch and returns its state. Launches
  // beyond the queue get children that have exited with 0.
  std::shared_ptr<FakeChild> expect(FakeChildScript script);
  // The next launch fails with `message`.
  void fail_next(std::string message);
  // Every launch so far, in order.
  std::vector<platform::LaunchSpec> launches() const;
  // The children launched so far, in order.
  std::vector<std::shared_ptr<FakeChild>> children() const;

 private:
  // Called under mutex_.
  std::shared_ptr<FakeChild> make_child(FakeChildScript script);

  mutable std::mutex mutex_;
  std::deque<std::variant<std::shared_ptr<FakeChild>, std::string>> queue_;
  std::vector<platform::LaunchSpec> launches_;
  std::vector<std::shared_ptr<FakeChild>> children_;
  std::uint32_t next_pid_ = 4000;
};

class FakeToolRunner final : public platform::ToolRunner {
 public:
  using Answer = std::function<Result<platform::ToolOutput>(const platform::ToolCommand&)>;

  // Answers every run with exit code 0 and no output until told otherwise.
  FakeToolRunner();
  Result<platform::ToolOutput> run(const platform::ToolCommand& command) override;
  bool has_windows_tools() const override;

  void answer(Answer answer);
  void set_has_windows_tools(bool present);
  // Every run so far, in order.
  std::vector<platform::ToolCommand> runs() const;
  // The runs' Windows command lines (platform::windows_command_line), in order.
  std::vector<std::string> command_lines() const;

 private:
  mutable std::mutex mutex_;
  Answer answer_;
  bool windows_tools_ = true;
  std::vector<platform::ToolCommand> runs_;
};

class FakeElevation final : public platform::Elevation {
 public:
  explicit FakeElevation(bool elevated = false,
                         platform::ElevatedCopy origin = platform::ElevatedCopy::No);
  bool is_elevated() override;
  Result<void> relaunch_elevated(const std::filesystem::path& executable) override;
  platform::ElevatedCopy origin() const override;

  // What is_elevated answers from now on.
  void set_elevated(bool elevated);
  // What relaunch_elevated answers (success by default).
  void set_relaunch_result(Result<void> result);
  // The executables relaunch_elevated was asked to start.
  std::vector<std::filesystem::path> relaunches() const;

 private:
  mutable std::mutex mutex_;
  bool elevated_;
  platform::ElevatedCopy origin_;
  Result<void> relaunch_result_;
  std::vector<std::filesystem::path> relaunches_;
};

}  // namespace testing_support
