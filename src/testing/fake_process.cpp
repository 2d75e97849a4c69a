/*
 * Plays child processes, command-line tools and elevation from what a test sets up beforehand.
 * Each scripted child is one shared state object: the launcher queues it, the launched process
 * object acts on it, and the test keeps a pointer to end it or look at it, even after the process
 * object is gone. Ending a child sets its exit code and wakes its waiters. Launch failures wait in
 * the same queue as children, so launches meet both in the order the test asked for.
 */
#include "testing/fake_process.h"

#include <algorithm>

#include "platform/command_line.h"

namespace testing_support {

ScriptedStream::ScriptedStream(std::vector<Result<std::string>> reads, End end)
    : reads_(reads.begin(), reads.end()), end_(end) {}

Result<std::size_t> ScriptedStream::read(std::span<char> buffer) {
  std::unique_lock lock(mutex_);
  ++count_;
  // A cancel wins over chunks not yet handed out.
  if (cancelled_) return Error{std::string(platform::READ_CANCELLED)};
  if (reads_.empty()) {
    if (end_ == End::Ends) return std::size_t{0};
    // The wait lets go of the mutex, so cancel() can get in from another thread; without a cancel
    // this read blocks for good.
    cancelled_changed_.wait(lock, [&] { return cancelled_; });
    return Error{std::string(platform::READ_CANCELLED)};
  }
  Result<std::string>& next = reads_.front();
  // An error is used up by the read it fails; the next read goes on with the item after it.
  if (!next) {
    Error error = next.error();
    reads_.pop_front();
    return error;
  }
  // A chunk longer than the buffer is spread over several reads: "abcdef" into 4 bytes gives
  // "abcd", then "ef". Two chunks are never joined in one read.
  const std::size_t size = std::min(buffer.size(), next->size());
  std::copy_n(next->data(), size, buffer.data());
  next->erase(0, size);
  if (next->empty()) reads_.pop_front();
  return size;
}

void ScriptedStream::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  cancelled_changed_.notify_all();
}

int ScriptedStream::reads() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void FakeChild::finish(int code) {
  std::lock_guard lock(mutex_);
  // The first exit code stands: finish(3) after a kill() that left 1 changes nothing.
  if (!exit_code_) exit_code_ = code;
  changed_.notify_all();
}

bool FakeChild::killed() const {
  std::lock_guard lock(mutex_);
  return killed_;
}

int FakeChild::try_wait_calls() const {
  std::lock_guard lock(mutex_);
  return try_wait_calls_;
}

bool FakeChild::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

// The process object the launcher gives out. It owns the two streams until they are taken;
// everything else lives in the shared state.
class FakeChildProcess final : public platform::ChildProcess {
 public:
  explicit FakeChildProcess(std::shared_ptr<FakeChild> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex_);
    const auto end =
        state_->output_held_open_ ? ScriptedStream::End::HeldOpen : ScriptedStream::End::Ends;
    stdout_ = std::make_unique<ScriptedStream>(
        std::vector<Result<std::string>>{std::string(state_->stdout_bytes_)}, end);
    stderr_ = std::make_unique<ScriptedStream>(
        std::vector<Result<std::string>>{std::string(state_->stderr_bytes_)}, end);
  }
  ~FakeChildProcess() override {
    // Only notes the release: a child still running gets no exit code from this.
    std::lock_guard lock(state_->mutex_);
    state_->released_ = true;
  }

  std::uint32_t pid() const override { return state_->pid_; }
  // Moves the stream out, so a second call returns null.
  std::unique_ptr<platform::ReadStream> take_stdout() override { return std::move(stdout_); }
  std::unique_ptr<platform::ReadStream> take_stderr() override { return std::move(stderr_); }

  Result<std::optional<int>> try_wait() override {
    std::lock_guard lock(state_->mutex_);
    ++state_->try_wait_calls_;
    // The scripted error comes back on every call and hides the exit code; wait() and
    // wait_timeout() do not look at it.
    if (state_->try_wait_error_) return Error{*state_->try_wait_error_};
    return state_->exit_code_;
  }

  Result<int> wait() override {
    std::unique_lock lock(state_->mutex_);
    state_->changed_.wait(lock, [&] { return state_->exit_code_.has_value(); });
    return *state_->exit_code_;
  }

  Result<std::optional<int>> wait_timeout(std::chrono::milliseconds limit) override {
    std::unique_lock lock(state_->mutex_);
    // Running out of time is not an error: the result is then an empty optional.
    state_->changed_.wait_for(lock, limit, [&] { return state_->exit_code_.has_value(); });
    return state_->exit_code_;
  }

  Result<void> kill() override {
    std::lock_guard lock(state_->mutex_);
    state_->killed_ = true;
    // A child that had already ended keeps its own code, though killed() still turns true.
    if (!state_->exit_code_) state_->exit_code_ = state_->kill_exit_code_;
    state_->changed_.notify_all();
    return {};
  }

 private:
  std::shared_ptr<FakeChild> state_;
  std::unique_ptr<platform::ReadStream> stdout_;
  std::unique_ptr<platform::ReadStream> stderr_;
};

Result<std::unique_ptr<platform::ChildProcess>> FakeProcessLauncher::launch(
    const platform::LaunchSpec& spec) {
  std::lock_guard lock(mutex_);
  // Recorded before the outcome is known, so launches() also holds the ones that fail, while
  // children() does not.
  launches_.push_back(spec);
  std::shared_ptr<FakeChild> child;
  if (!queue_.empty()) {
    auto next = std::move(queue_.front());
    queue_.pop_front();
    if (auto* message = std::get_if<std::string>(&next)) return Error{*message};
    child = std::get<std::shared_ptr<FakeChild>>(std::move(next));
  } else {
    child = make_child(FakeChildScript{});
  }
  children_.push_back(child);
  return std::unique_ptr<platform::ChildProcess>(std::make_unique<FakeChildProcess>(child));
}

std::shared_ptr<FakeChild> FakeProcessLauncher::make_child(FakeChildScript script) {
  auto child = std::make_shared<FakeChild>();
  // Numbered when scripted, not when launched: two expect() calls on a new launcher give 4000 and
  // 4001, and a failed launch uses no number.
  child->pid_ = next_pid_++;
  child->exit_code_ = script.exit_code;
  child->kill_exit_code_ = script.kill_exit_code;
  child->stdout_bytes_ = std::move(script.stdout_bytes);
  child->stderr_bytes_ = std::move(script.stderr_bytes);
  child->try_wait_error_ = std::move(script.try_wait_error);
  child->output_held_open_ = script.output_held_open;
  return child;
}

std::shared_ptr<FakeChild> FakeProcessLauncher::expect(FakeChildScript script) {
  std::lock_guard lock(mutex_);
  auto child = make_child(std::move(script));
  queue_.push_back(child);
  return child;
}

void FakeProcessLauncher::fail_next(std::string message) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(message));
}

std::vector<platform::LaunchSpec> FakeProcessLauncher::launches() const {
  std::lock_guard lock(mutex_);
  return launches_;
}

std::vector<std::shared_ptr<FakeChild>> FakeProcessLauncher::children() const {
  std::lock_guard lock(mutex_);
  return children_;
}

FakeToolRunner::FakeToolRunner()
    : answer_([](const platform::ToolCommand&) -> Result<platform::ToolOutput> {
        return platform::ToolOutput{};
      }) {}

Result<platform::ToolOutput> FakeToolRunner::run(const platform::ToolCommand& command) {
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    runs_.push_back(command);
    answer = answer_;
  }
  // Called on a copy and without the lock, so the answer may itself use this runner, and runs on
  // several threads can be inside it at once.
  return answer(command);
}

bool FakeToolRunner::has_windows_tools() const {
  std::lock_guard lock(mutex_);
  return windows_tools_;
}

void FakeToolRunner::answer(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void FakeToolRunner::set_has_windows_tools(bool present) {
  std::lock_guard lock(mutex_);
  windows_tools_ = present;
}

std::vector<platform::ToolCommand> FakeToolRunner::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

std::vector<std::string> FakeToolRunner::command_lines() const {
  std::vector<std::string> lines;
  // runs() takes the mutex and returns a copy; holding the lock here too would deadlock, as
  // std::mutex is not recursive.
  for (const platform::ToolCommand& run : runs()) {
    lines.push_back(platform::windows_command_line(run.program, run.arguments, run.raw_tail));
  }
  return lines;
}

FakeElevation::FakeElevation(bool elevated, platform::ElevatedCopy origin)
    : elevated_(elevated), origin_(origin) {}

bool FakeElevation::is_elevated() {
  std::lock_guard lock(mutex_);
  return elevated_;
}

Result<void> FakeElevation::relaunch_elevated(const std::filesystem::path& executable) {
  std::lock_guard lock(mutex_);
  // Noted even when the set result is a failure; is_elevated() answers as before.
  relaunches_.push_back(executable);
  return relaunch_result_;
}

platform::ElevatedCopy FakeElevation::origin() const {
  std::lock_guard lock(mutex_);
  return origin_;
}

void FakeElevation::set_elevated(bool elevated) {
  std::lock_guard lock(mutex_);
  elevated_ = elevated;
}

void FakeElevation::set_relaunch_result(Result<void> result) {
  std::lock_guard lock(mutex_);
  relaunch_result_ = std::move(result);
}

std::vector<std::filesystem::path> FakeElevation::relaunches() const {
  std::lock_guard lock(mutex_);
  return relaunches_;
}

}  // namespace testing_support
