#include "core/engine/sidecar.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/activity/connection.h"
#include "core/child_threads.h"
#include "core/engine/sidecar_internal.h"
#include "core/engine/sidecar_log.h"
#include "core/tunnel/elevate.h"
#include "core/tunnel/hidden_console_child.h"
#include "platform/file.h"
#include "platform/http_client.h"
#include "platform/local_port.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "runtime/services.h"

namespace core::sidecar {
namespace {

using Kind = SidecarStatus::Kind;
using base::runtime::Task;

using base::utf8::path_text;

bool is_live(const SidecarStatus& status) {
  return status.is(Kind::Starting) || status.is(Kind::Running);
}

// The controller secret written into the document at `config_path`; empty
// when there is none or the file does not read as a document (the validation
// run then refuses it).
std::string document_secret(const std::filesystem::path& config_path) {
  Result<std::string> text = platform::read_file(config_path);
  if (!text) return {};
  Result<base::json::Value> document = base::json::parse(*text);
  if (!document || !document->is_object()) return {};
  const base::json::Value* node = &*document;
  for (const char* key : {"experimental", "clash_api", "secret"}) {
    if (!node->is_object() || !node->contains(key)) return {};
    node = &(*node)[key];
  }
  return node->is_string() ? node->get<std::string>() : std::string();
}

// What a finished validation run wrote, and how it ended.
struct CheckRun {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs `check -c <config>` without a window and collects both streams to
// their end (one on a thread of its own, so neither pipe can fill up). The
// run is handed to `launched` (which may end it) and, when it takes longer
// than `limit`, ended and reported.
Result<CheckRun> run_check(
    platform::ProcessLauncher& launcher, const std::filesystem::path& engine,
    const std::filesystem::path& config_path, std::chrono::milliseconds limit,
    const std::function<void(std::shared_ptr<platform::ChildProcess>)>& launched) {
  platform::LaunchSpec spec;
  spec.program = engine;
  spec.arguments = {"check", "-c", path_text(config_path)};
  spec.stdout_mode = platform::StreamMode::Pipe;
  spec.stderr_mode = platform::StreamMode::Pipe;
  spec.tree = platform::ProcessTree::Contained;
  Result<std::unique_ptr<platform::ChildProcess>> made = launcher.launch(spec);
  if (!made) return made.error();
  std::shared_ptr<platform::ChildProcess> child = std::move(*made);
  auto read_all = [](std::unique_ptr<platform::ReadStream> stream) {
    std::string text;
    if (!stream) return text;
    char buffer[hidden_console_child::PipeReader::BUFFER_SIZE];
    for (;;) {
      Result<std::size_t> got = stream->read(buffer);
      if (!got || *got == 0) break;
      text.append(buffer, *got);
    }
    return text;
  };
  CheckRun run;
  std::thread out_reader(
      [&, out = child->take_stdout()]() mutable { run.stdout_text = read_all(std::move(out)); });
  std::thread err_reader(
      [&, err = child->take_stderr()]() mutable { run.stderr_text = read_all(std::move(err)); });
  launched(child);
  Result<std::optional<int>> code = child->wait_timeout(limit);
  const bool late = code && !code->has_value();
  if (late) {
    // Ending it with its descendants closes the pipes, so the readers end.
    (void)child->kill();
    (void)child->wait_timeout(std::chrono::seconds(2));
  }
  out_reader.join();
  err_reader.join();
  if (!code) return code.error();
  if (late) {
    return Error{
        fmt::format("sing-box check did not finish within {} ms and was killed", limit.count())};
  }
  run.exit_code = **code;
  return run;
}

// The text without its colour sequences (ESC "[" ... a letter), which the
// engine writes even into a pipe; everything else, backslashes too, stays.
std::string without_colours(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b' || i + 1 >= text.size() || text[i + 1] != '[') {
      out += text[i];
      continue;
    }
    i += 2;
    while (i < text.size() &&
           !((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z'))) {
      ++i;
    }
  }
  return out;
}

std::string trimmed_lossy(std::string_view bytes) {
  std::string text = base::utf8::to_lossy(bytes);
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// The last lines an engine wrote on standard error, cleaned as the log
// classifier cleans them, for the failure text of a start whose engine ended
// before its controller answered. Fed by the engine's error reader.
class StderrTail {
 public:
  static constexpr std::size_t LINES = 8;

  void push(std::string_view line) {
    std::string cleaned = trimmed_lossy(strip_escapes(line));
    if (cleaned.empty()) return;
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(cleaned));
    if (lines_.size() > LINES) lines_.pop_front();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    closed_changed_.notify_all();
  }
  // The kept lines, oldest first, joined with line feeds, once the stream has
  // ended (an ended engine's last lines may still be in the pipe) or `limit`
  // has passed. Blocks the caller.
  std::string text(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    closed_changed_.wait_for(lock, limit, [this] { return closed_; });
    std::string joined;
    for (const std::string& line : lines_) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
    return joined;
  }

 private:
  std::mutex mutex_;
  std::condition_variable closed_changed_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// How long the failure text of an engine that ended during start waits for
// the rest of its standard error.
constexpr std::chrono::milliseconds STDERR_TAIL_WAIT{1000};

// The launched engine as the record holds it: the child together with its
// output drain, its error reader and its exit watcher, which hold only the
// child inside. Letting go of the last copy ends the three threads (and a
// child that still runs), so whoever takes the engine out of the record and
// drops it after the kill has joined them.
class ServedEngine final : public platform::ChildProcess {
 public:
  explicit ServedEngine(std::shared_ptr<platform::ChildProcess> child)
      : child_(std::move(child)), tasks_(child_) {}
  ChildThreads& tasks() { return tasks_; }

  std::uint32_t pid() const override { return child_->pid(); }
  std::unique_ptr<platform::ReadStream> take_stdout() override { return nullptr; }
  std::unique_ptr<platform::ReadStream> take_stderr() override { return nullptr; }
  Result<std::optional<int>> try_wait() override { return child_->try_wait(); }
  Result<int> wait() override { return child_->wait(); }
  Result<std::optional<int>> wait_timeout(std::chrono::milliseconds limit) override {
    return child_->wait_timeout(limit);
  }
  Result<void> kill() override { return child_->kill(); }

 private:
  std::shared_ptr<platform::ChildProcess> child_;
  ChildThreads tasks_;
};

// Waits for the engine to end, then clears the record when it still holds
// this engine. Silent when the end was ordered (a stop or restart took the
// process out of the record, marked it Stopping, or a shutdown or fast
// restart is under way); otherwise it tells the interface. The ended engine
// (with this very thread) stays in the record for the next start, stop or
// reset to let go of, since a thread cannot wait for its own end. It holds
// the application weakly, as the engine's other threads do: a running engine
// keeps nothing of an application that has gone.
void watch_exit(const base::AppHandle::Weak& weak_app, std::weak_ptr<SidecarLock> weak_lock,
                const platform::ChildProcess* served, platform::ChildProcess& child) {
  (void)child.wait();  // a failed wait counts as the end
  std::shared_ptr<SidecarLock> lock = weak_lock.lock();
  if (!lock) return;
  std::uint64_t generation = 0;
  std::optional<std::optional<Kind>> old = lock->with([&](SidecarState& record) {
    if (record.process.get() != served) return std::optional<Kind>();
    std::optional<Kind> kind = record.status.kind;
    record.status = {};
    record.pid.reset();
    record.ended = std::exchange(record.process, nullptr);
    generation = record.generation;
    return kind;
  });
  const bool ordered = lock->RESTART_IN_PROGRESS || lock->INTENTIONAL_SHUTDOWN;
  SidecarLock::EndListener listener = lock->end_listener();
  lock.reset();
  if (!old || !*old) return;
  if (**old == Kind::Stopping || ordered) return;
  base::log::error(LOG_TARGET, "sing-box process died unexpectedly — connection lost");
  const std::optional<base::AppHandle> app = weak_app.lock();
  if (!app) return;
  // The owner takes the connection down and then announces it.
  if (listener) {
    listener(*app, generation);
    return;
  }
  if (Result<void> sent = app->emit(connection::CONNECTION_STATE_EVENT, std::string("Error"));
      !sent) {
    base::log::warn(LOG_TARGET, "[sidecar] could not emit connection-state-changed: {}",
                    sent.error().message);
  }
}

// The engine with its output drain, error reader and exit watcher started,
// each on a thread of its own for the engine's whole life.
std::shared_ptr<ServedEngine> serve_engine(const base::AppHandle& app,
                                           const std::shared_ptr<SidecarLock>& lock,
                                           std::shared_ptr<platform::ChildProcess> process,
                                           const std::shared_ptr<StderrTail>& tail) {
  auto served = std::make_shared<ServedEngine>(process);
  ChildThreads& tasks = served->tasks();
  tasks.start([out = process->take_stdout()](std::stop_token) mutable {
    hidden_console_child::PipeReader::drain_lines(std::move(out), [](std::string) {});
  });
  // The lock holds this engine (and the application its lock), so its
  // threads hold both weakly.
  tasks.start([weak_app = app.weak(), tail, weak = std::weak_ptr<SidecarLock>(lock),
               err = process->take_stderr()](std::stop_token) mutable {
    hidden_console_child::PipeReader::drain_lines(std::move(err), [&](std::string line) {
      tail->push(line);
      std::shared_ptr<SidecarLock> held = weak.lock();
      if (!held) return;
      if (const std::optional<base::AppHandle> app = weak_app.lock()) {
        SidecarManager::log_singbox_stderr_line(*app, *held, line);
      }
    });
    tail->close();
  });
  tasks.start([weak_app = app.weak(), weak = std::weak_ptr<SidecarLock>(lock), raw = served.get(),
               process](std::stop_token) { watch_exit(weak_app, weak, raw, *process); });
  return served;
}

// Ends `process` with its descendants and waits briefly for it, so that its
// ports are free when the caller goes on. Nothing is reported: an engine that
// is already gone is what the caller wants. Blocks the caller.
void kill_engine(const std::shared_ptr<platform::ChildProcess>& process) {
  if (!process) return;
  if (Result<void> killed = process->kill(); !killed) {
    base::log::debug(LOG_TARGET, "[sidecar] kill of pid {}: {}", process->pid(),
                     killed.error().message);
  }
  (void)process->wait_timeout(std::chrono::seconds(2));
}

// Kills the processes on the blocking pool and lets go of them there (which
// joins an engine's threads), so that the awaiting task holds no worker.
Task<void> kill_off_workers(const base::Services& services,
                            std::vector<std::shared_ptr<platform::ChildProcess>> processes) {
  Task<bool> killing =
      services.runtime().run_blocking([processes = std::move(processes)]() mutable {
        for (const std::shared_ptr<platform::ChildProcess>& process : processes)
          kill_engine(process);
        processes.clear();
        return true;
      });
  co_await std::move(killing);
}

// An engine that ended on its own, out of the record for the caller to let go
// of outside the lock.
std::shared_ptr<platform::ChildProcess> take_ended(SidecarState& record) {
  return std::exchange(record.ended, nullptr);
}

// Takes the process out of `record` for a kill the system orders itself.
std::shared_ptr<platform::ChildProcess> take_process(SidecarLock& lock, SidecarState& record) {
  ++record.generation;
  record.pid.reset();
  record.status = {Kind::Stopping, {}};
  lock.INTENTIONAL_SHUTDOWN = true;
  return std::exchange(record.process, nullptr);
}

// Whether the engine's error lines say a listen failed on a port another
// socket holds (Go's texts for EADDRINUSE and WSAEADDRINUSE).
bool names_taken_port(std::string_view lines) {
  return lines.find("address already in use") != std::string_view::npos ||
         lines.find("Only one usage of each socket address") != std::string_view::npos;
}

}  // namespace

std::string SidecarStatus::text() const {
  switch (kind) {
    case Kind::Starting:
      return "Starting";
    case Kind::Running:
      return "Running";
    case Kind::Stopping:
      return "Stopping";
    case Kind::Stopped:
      return "Stopped";
    case Kind::Error:
      break;
  }
  return "Error(" + base::log::quoted(message) + ")";
}

Error SidecarError::binary_not_found(std::string_view location) {
  return Error{fmt::format(
      "sing-box binary not found at {}. Please place the sing-box binary in the application "
      "directory.",
      location)};
}
Error SidecarError::integrity_check_failed(std::string_view expected, std::string_view actual) {
  return Error{fmt::format(
      "SHA256 integrity check failed for sing-box binary. Expected: {}, got: {}. The binary may "
      "be corrupted or tampered with.",
      expected, actual)};
}
Error SidecarError::already_running() { return Error{"sing-box sidecar is already running"}; }
Error SidecarError::not_running() { return Error{"sing-box sidecar is not running"}; }
Error SidecarError::port_in_use(std::uint16_t port) {
  return Error{
      fmt::format("Port {} is already in use. Another instance of sing-box may be running.", port),
      ErrorKind::PortBusy};
}
Error SidecarError::health_check_failed(std::uint32_t attempts, std::string_view reason) {
  return Error{fmt::format("Health check failed after {} attempts: {}", attempts, reason)};
}
Error SidecarError::io(std::string_view text) { return Error{fmt::format("IO error: {}", text)}; }
Error SidecarError::http(std::string_view text) {
  return Error{fmt::format("HTTP request error: {}", text)};
}
Error SidecarError::poisoned() { return Error{base::POISONED_LOCK_TEXT}; }

namespace {

// The digest `actual` gives for `path` compared with `expected`.
Result<void> compare_with_baked(const std::filesystem::path& path, std::string_view expected,
                                const std::function<Result<std::string>()>& actual_digest) {
  if (expected.empty()) {
    base::log::warn(LOG_TARGET, "baked hash empty; skipping verification for {}", path_text(path));
    return {};
  }
  Result<std::string> actual = actual_digest();
  if (!actual) return Error{"integrity check failed: " + actual.error().message};
  // Accumulates every difference, so the time taken does not tell where the
  // first one is.
  bool same = actual->size() == expected.size();
  if (same) {
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      difference |= static_cast<unsigned char>((*actual)[i] ^ expected[i]);
    }
    same = difference == 0;
  }
  if (!same) {
    return Error{fmt::format("integrity check failed: expected={} got={}", expected, *actual)};
  }
  return {};
}

}  // namespace

Result<void> verify_file_against_baked_hash(const std::filesystem::path& path,
                                            std::string_view expected) {
  return compare_with_baked(path, expected,
                            [&path] { return SidecarManager::compute_file_hash(path); });
}

Result<void> verify_file_against_baked_hash(const std::filesystem::path& path,
                                            std::string_view expected,
                                            platform::FileDigests& digests) {
  return compare_with_baked(path, expected, [&]() -> Result<std::string> {
    Result<platform::Sha256Digest> digest = digests.digest(path);
    if (!digest) return SidecarError::io(digest.error().message);
    return platform::to_hex(*digest);
  });
}

void read_engine_digest_ahead(const base::AppHandle& app, SidecarLock& lock, std::uint64_t since) {
  const base::Services& services = app.services();
  if (services.shipped_files().singbox_sha256.empty()) return;
  std::optional<std::filesystem::path> engine = elevate::get_singbox_path(app);
  if (engine) lock.ENGINE_DIGESTS.read_ahead(*engine, since);
}

SidecarStatus SidecarManager::status(SidecarLock& lock) {
  return lock.with([](SidecarState& record) { return record.status; })
      .value_or(SidecarStatus::error("lock poisoned"));
}

std::optional<std::uint32_t> SidecarManager::pid(SidecarLock& lock) {
  return lock.with([](SidecarState& record) { return record.pid; }).value_or(std::nullopt);
}

std::shared_ptr<platform::ChildProcess> SidecarManager::force_reset_to_stopped(SidecarLock& lock) {
  return lock
      .with([&lock](SidecarState& record) -> std::shared_ptr<platform::ChildProcess> {
        // An engine that ended on its own is given back whatever the status.
        std::shared_ptr<platform::ChildProcess> ended = take_ended(record);
        if (record.status.is(Kind::Stopped)) return ended;
        std::shared_ptr<platform::ChildProcess> held = std::move(ended);
        if (record.process) held = take_process(lock, record);
        ++record.generation;  // a start under way no longer owns the record
        record.status = {};
        record.pid.reset();
        return held;
      })
      .value_or(nullptr);
}

void SidecarManager::end_engine(const std::shared_ptr<platform::ChildProcess>& process) {
  kill_engine(process);
}

bool SidecarManager::is_port_bindable(std::uint16_t port) {
  return platform::can_listen_on_loopback(port);
}

Result<std::string> SidecarManager::compute_file_hash(const std::filesystem::path& path) {
  Result<platform::Sha256Digest> digest = platform::sha256_file(path);
  if (!digest) return SidecarError::io(digest.error().message);
  return platform::to_hex(*digest);
}

std::optional<std::shared_ptr<platform::ChildProcess>> SidecarManager::take_for_kill(
    SidecarLock& lock) {
  return lock.with([&lock](SidecarState& record) { return take_process(lock, record); });
}

Task<Result<void>> SidecarManager::start(base::AppHandle app, std::shared_ptr<SidecarLock> lock,
                                         std::optional<std::filesystem::path> config_path,
                                         bool tun_mode) {
  const base::Services& services = app.services();
  // Found once: the file whose digest is checked is the file that runs.
  std::optional<std::filesystem::path> engine = elevate::get_singbox_path(app);
  if (!engine) co_return SidecarError::binary_not_found(ANY_CANDIDATE_LOCATION);

  const std::string& baked = services.shipped_files().singbox_sha256;
  // Read ahead by the connect, as a rule, and remembered while the file stays
  // the same.
  Result<void> verified = verify_file_against_baked_hash(*engine, baked, lock->ENGINE_DIGESTS);
  if (!verified) {
    Result<std::string> actual = compute_file_hash(*engine);
    const std::string got = actual ? *actual : std::string("(hash unavailable)");
    std::string text = fmt::format(
        "sing-box integrity check FAILED at {}: {}. Binary may be tampered with — refusing to "
        "start.",
        path_text(*engine), verified.error().message);
    base::log::error(LOG_TARGET, "{}", text);
    if (!lock->with([&](SidecarState& record) { record.status = SidecarStatus::error(text); })) {
      co_return SidecarError::poisoned();
    }
    co_return SidecarError::integrity_check_failed(baked, got);
  }

  std::optional<bool> live =
      lock->with([](SidecarState& record) { return is_live(record.status); });
  if (!live) co_return SidecarError::poisoned();
  if (*live) co_return SidecarError::already_running();

  const std::uint16_t api_port = lock->CLASH_API_PORT;
  const bool busy = co_await services.runtime().run_blocking(
      [api_port] { return platform::accepts_on_loopback(api_port); });
  if (busy) {
    base::log::error(
        LOG_TARGET, "[sidecar] clash-api port {} was free at allocation but is now busy", api_port);
    co_return SidecarError::port_in_use(api_port);
  }

  // The check is made again in the same hold as the mark, so two overlapping
  // starts cannot both pass it.
  std::uint64_t start_number = 0;
  std::optional<bool> marked = lock->with([&](SidecarState& record) {
    if (is_live(record.status)) return false;
    record.status = {Kind::Starting, {}};
    lock->INTENTIONAL_SHUTDOWN = false;
    record.tun_mode = tun_mode;
    start_number = ++record.generation;
    return true;
  });
  if (!marked) co_return SidecarError::poisoned();
  if (!*marked) co_return SidecarError::already_running();

  // Whether the record is still the one this start marked and holds no
  // engine of another start: a stop, and a start after it, may have come
  // meanwhile, and their record is theirs.
  auto still_own = [&](const SidecarState& record) {
    return record.generation == start_number && !record.process;
  };
  auto fail = [&](std::string text) -> Error {
    (void)lock->with_ignoring_poison([&](SidecarState& record) {
      if (still_own(record)) record.status = SidecarStatus::error(text);
    });
    return Error{std::move(text)};
  };
  // Whether no stop came since the mark.
  auto still_own_now = [&] {
    return lock->with([&](SidecarState& record) { return still_own(record); }).value_or(false);
  };

  std::string secret;
  if (config_path) {
    remember_engine_document(*config_path);
    platform::ProcessLauncher& launcher = services.process_launcher();
    // In the record while it runs, so that a stop (the quit) ends it.
    auto launched = [&](std::shared_ptr<platform::ChildProcess> run) {
      std::optional<bool> held = lock->with([&](SidecarState& record) {
        if (!still_own(record)) return false;
        record.check = std::move(run);
        return true;
      });
      if (!held || !*held) (void)run->kill();  // stopped before it began
    };
    const std::chrono::milliseconds limit = lock->timings().check_time_limit;
    Result<CheckRun> check = co_await services.runtime().run_blocking(
        [&launcher, &engine, &config_path, limit, &launched] {
          return run_check(launcher, *engine, *config_path, limit, launched);
        });
    (void)lock->with_ignoring_poison([&](SidecarState& record) {
      if (record.generation == start_number) record.check.reset();
    });
    if (!still_own_now()) co_return SidecarError::not_running();
    if (!check) co_return fail("Failed to run sing-box check: " + check.error().message);
    if (check->exit_code != 0) {
      std::string text =
          fmt::format("sing-box config validation failed!\nstdout: {}\nstderr: {}",
                      mask_engine_secrets(trimmed_lossy(without_colours(check->stdout_text)),
                                          lock->CLASH_API_SECRET),
                      mask_engine_secrets(trimmed_lossy(without_colours(check->stderr_text)),
                                          lock->CLASH_API_SECRET));
      base::log::error(LOG_TARGET, "{}", text);
      co_return fail(std::move(text));
    }
    secret = document_secret(*config_path);
  }

  platform::LaunchSpec spec;
  spec.program = *engine;
  spec.arguments = {"run", "-c",
                    config_path ? path_text(*config_path) : std::string(platform::null_device())};
  spec.console = platform::ConsoleMode::NoWindow;
  spec.stdout_mode = platform::StreamMode::Pipe;
  spec.stderr_mode = platform::StreamMode::Pipe;
  spec.tree = platform::ProcessTree::Contained;
  // A launch waits for the spawning thread's fork: off the workers.
  Task<Result<std::shared_ptr<platform::ChildProcess>>> launching =
      services.runtime().run_blocking([launcher = &services.process_launcher(), spec] {
        Result<std::unique_ptr<platform::ChildProcess>> made = launcher->launch(spec);
        if (!made) return Result<std::shared_ptr<platform::ChildProcess>>(made.error());
        return Result<std::shared_ptr<platform::ChildProcess>>(std::move(*made));
      });
  Result<std::shared_ptr<platform::ChildProcess>> launched = co_await std::move(launching);
  if (!launched) co_return fail("Failed to spawn sidecar: " + launched.error().message);
  auto tail = std::make_shared<StderrTail>();
  std::shared_ptr<platform::ChildProcess> process =
      serve_engine(app, lock, std::move(*launched), tail);
  const std::uint32_t pid = process->pid();
  std::shared_ptr<platform::ChildProcess> earlier;
  std::optional<bool> recorded = lock->with([&](SidecarState& record) {
    if (!still_own(record)) return false;
    earlier = take_ended(record);
    record.pid = pid;
    record.process = process;
    return true;
  });
  earlier.reset();
  // Nobody could stop this engine: it ends with its threads here.
  if (!recorded) co_return SidecarError::poisoned();
  if (!*recorded) {
    // A stop came since the mark: this engine has nobody to stop it.
    Task<void> killing = kill_off_workers(services, {std::move(process)});
    co_await std::move(killing);
    co_return SidecarError::not_running();
  }
  const auto launched_at = std::chrono::steady_clock::now();

  const EngineTimings& timings = lock->timings();
  // An engine that ends before its controller answers will never answer.
  // Set (on the blocking thread that asks, before the check returns) when
  // the engine's last words say another socket took one of its ports.
  auto port_taken = std::make_shared<std::atomic<bool>>(false);
  auto ended = [process, tail, lock, port_taken]() -> std::optional<std::string> {
    Result<std::optional<int>> exit = process->try_wait();
    if (!exit || !exit->has_value()) return std::nullopt;
    std::string reason = fmt::format("sing-box exited with code {} during start-up", **exit);
    const std::string lines =
        mask_engine_secrets(tail->text(STDERR_TAIL_WAIT), lock->CLASH_API_SECRET);
    if (!lines.empty()) reason += "; stderr tail:\n" + lines;
    if (names_taken_port(lines)) port_taken->store(true);
    return reason;
  };
  Task<Result<void>> check_task = wait_for_health_check(app, lock, timings, secret, ended);
  Result<void> healthy = co_await std::move(check_task);
  if (!healthy && port_taken->load()) healthy.error().kind = ErrorKind::PortBusy;
  if (healthy) {
    std::optional<bool> own = lock->with([&](SidecarState& record) {
      if (record.process != process) return false;
      record.status = {Kind::Running, {}};
      return true;
    });
    if (!own) co_return SidecarError::poisoned();
    // Stopped while its controller was being asked.
    if (!*own) co_return SidecarError::not_running();
    lock->CLASH_API_SECRET.set(std::move(secret));
    co_return Result<void>{};
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - launched_at).count();
  base::log::warn(LOG_TARGET, "Health check failed for pid {} after {:.1f}s, killing orphan", pid,
                  seconds);
  // Out of the record first, so that its exit watcher stays silent.
  (void)lock->with_ignoring_poison([&](SidecarState& record) {
    if (record.process == process) {
      record.process.reset();
      record.pid.reset();
    }
    // Ended on its own meanwhile: its watcher left it here.
    if (record.ended == process) record.ended.reset();
  });
  Task<void> killing = kill_off_workers(services, {std::move(process)});
  co_await std::move(killing);
  Task<bool> settle = services.clock().wait_for(timings.orphan_settle);
  (void)co_await std::move(settle);
  const std::string text = healthy.error().message;
  if (!lock->with([&](SidecarState& record) {
        if (!still_own(record)) return;
        record.status = SidecarStatus::error(text);
        record.pid.reset();
      })) {
    co_return SidecarError::poisoned();
  }
  co_return healthy.error();
}

Task<Result<void>> SidecarManager::stop(std::shared_ptr<SidecarLock> lock) {
  // No connection needs the engine's file held any more (Windows): the user
  // may replace or delete it, and the next start reads it again.
  lock->ENGINE_DIGESTS.let_go();
  using Taken =
      std::pair<std::shared_ptr<platform::ChildProcess>, std::shared_ptr<platform::ChildProcess>>;
  std::shared_ptr<platform::ChildProcess> ended;
  std::optional<Result<Taken>> taken = lock->with([&](SidecarState& record) -> Result<Taken> {
    ended = take_ended(record);
    if (!is_live(record.status)) return SidecarError::not_running();
    std::shared_ptr<platform::ChildProcess> check = std::exchange(record.check, nullptr);
    return Taken{take_process(*lock, record), std::move(check)};
  });
  if (!taken) co_return SidecarError::poisoned();
  if (!*taken) co_return taken->error();
  std::vector<std::shared_ptr<platform::ChildProcess>> processes{
      std::move((*taken)->second), std::move((*taken)->first), std::move(ended)};
  if (std::shared_ptr<const base::Services> services = lock->services()) {
    Task<void> killing = kill_off_workers(*services, std::move(processes));
    co_await std::move(killing);
  } else {
    for (const std::shared_ptr<platform::ChildProcess>& process : processes) kill_engine(process);
  }
  if (!lock->with([](SidecarState& record) { record.status = {}; })) {
    co_return SidecarError::poisoned();
  }
  co_return Result<void>{};
}

Task<Result<void>> SidecarManager::restart(base::AppHandle app, std::shared_ptr<SidecarLock> lock,
                                           std::optional<std::filesystem::path> config_path) {
  Task<Result<void>> stopping = stop(lock);
  (void)co_await std::move(stopping);  // not running, or poisoned: start anyway
  Task<bool> pause = app.services().clock().wait_for(lock->timings().restart_pause);
  (void)co_await std::move(pause);
  const bool tun_mode =
      lock->with([](SidecarState& record) { return record.tun_mode; }).value_or(false);
  Task<Result<void>> starting = start(app, lock, std::move(config_path), tun_mode);
  co_return co_await std::move(starting);
}

void SidecarManager::log_singbox_stderr_line(const base::AppHandle& app, const SidecarLock& lock,
                                             const std::string& line) {
  core::sidecar::log_singbox_stderr_line(line, app, lock.CLASH_API_SECRET);
}

}  // namespace core::sidecar
