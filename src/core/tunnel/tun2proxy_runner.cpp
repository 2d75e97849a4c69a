/*
 * Starts the tunnel helper as a child process, waits for it to become ready and watches it until
 * it ends. start clears away the earlier helper, spawns a new one, puts it in the Runner's slot
 * and polls it; a death that looks like an adapter conflict gets one retry. Meanwhile a reader
 * thread feeds stderr into a bounded buffer, and a watchdog thread later reports an unexpected
 * exit as an event. tun2proxy_reactor restarts the helper with the parameters of the last
 * successful start. Every spawn takes a new generation number, by which late lines and exits of an
 * older child are told apart.
 */
#include "core/tunnel/tun2proxy_runner.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "core/child_threads.h"
#include "core/engine/sidecar.h"
#include "core/tunnel/hidden_console_child.h"
#include "core/tunnel/tun2proxy_internal.h"
#include "core/tunnel/wintun_adapter.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/tun_mode.h"
#include "platform/windows_tools.h"
#include "runtime/services.h"

namespace core::tun2proxy_runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long the exit path and the watchdog wait for the reader to take in the
// last lines of a child that has ended, so that the tail and the conflict test
// see everything it wrote.
constexpr auto READER_GRACE = 1s;

// Runs before each spawn, so that the conflict test never reads the lines of an earlier attempt.
void clear_stderr(Runner& runner) {
  std::lock_guard lock(runner.ring_mutex);
  runner.stderr_buffer.clear();
}

// Called only where start succeeds: after a failed start the parameters of the last good one are
// still there for the reactor.
void save_params(Runner& runner, const std::vector<std::string>& bypass, std::uint16_t proxy_port) {
  std::lock_guard lock(runner.params_mutex);
  runner.last_params_slot = StartParams{bypass, proxy_port};
}

// Launches the child and its reader thread but does not touch the slot; the caller has to pass the
// result to install_child. The steps before the launch are ordered: check the file, note the
// present adapter, undo old routes, then plan and record the new ones.
Result<Running> spawn_process(const std::shared_ptr<Runner>& runner, const base::AppHandle& app,
                              const RunnerSettings& settings, const fs::path& tun2proxy,
                              std::uint16_t proxy_port, const std::vector<std::string>& bypass) {
  // fetch_add returns the old value, hence the + 1: a counter at 4 gives generation 5. From here
  // on, lines of the earlier child no longer match. A spawn that fails further down has still used
  // up its number.
  const std::uint64_t generation = runner->GENERATION.fetch_add(1) + 1;
  const std::vector<std::string> arguments = tun2proxy_arguments(proxy_port, bypass);
  // The expected digest is this build's, whatever the file is called: the
  // helper runs with administrator rights.
  if (auto checked =
          core::sidecar::verify_file_against_baked_hash(tun2proxy, settings.digests.tun2proxy);
      !checked) {
    return Error{"tun2proxy " + checked.error().message};
  }
  // The index of an adapter that is there before the launch. ready_now compares against it, so
  // that a leftover adapter is not taken for the new child's. It must be read before the spawn;
  // when it stays empty, no index equals it.
  std::optional<std::uint32_t> earlier_index;
  if (settings.find_device) {
    if (auto device = settings.find_device(platform::windows_tools::TUN_ADAPTER_NAME)) {
      earlier_index = device->index;
    }
  }
  // The child before it has ended (stopped, or dead in the wait): what it
  // left goes first, so that this one's set-up makes and records its own.
  undo_routes_of_ended_child(*runner);
  // A failed plan does not stop the launch. HELPER_ROUTES is then left empty, since the undo just
  // above took the earlier entry out.
  if (auto routes = settings.plan_routes(bypass); !routes) {
    base::log::warn(LOG_TARGET, "[tun2proxy] {}", routes.error().message);
  } else {
    SpawnRoutes planned{std::move(*routes), routes_record_of(app), settings.undo_routes};
    std::lock_guard lock(runner->ROUTES_MUTEX);
    // On disk before the helper adds them: a crash of both leaves the record.
    record_routes(planned);
    runner->HELPER_ROUTES = std::move(planned);
  }
  auto child =
      hcc::spawn(app.services().process_launcher(), tun2proxy, arguments, settings.environment);
  if (!child) return Error{"failed to spawn tun2proxy: " + child.error().message};
  if (settings.find_device) {
    // The watch carries its generation because ready_now must ignore one that belongs to an
    // earlier spawn.
    std::lock_guard lock(runner->WATCH_MUTEX);
    runner->DEVICE_WATCH = DeviceWatch{settings.find_device, earlier_index, generation};
  }

  // Shared between the reader thread and the Running record, so a waiter can keep its own
  // reference after the slot has been emptied.
  auto reader_done = std::make_shared<ReaderDone>();
  auto tasks = std::make_shared<core::ChildThreads>(child->process());
  tasks->start(
      [stream = child->take_stderr(), reader_done, generation, runner](std::stop_token) mutable {
        if (stream) {
          hcc::PipeReader::drain_lines(std::move(stream), [&runner, generation](std::string line) {
            on_stderr_line(*runner, generation, std::move(line));
          });
        }
        // Also reached when there was no stream to read; otherwise everyone waiting for the reader
        // would sit out the full grace period.
        reader_done->finish();
      });
  return Running{app.shared_services(), std::move(*child),      generation,
                 settings.stop_wait,    std::move(reader_done), std::move(tasks)};
}

// Puts `running` into the slot (a record still there is dropped first) and
// marks the child alive; returns its pid.
std::uint32_t install_child(Runner& runner, Running running) {
  const std::uint32_t pid = running.child.pid();
  std::optional<Running> installed(std::move(running));
  // Declared outside the locked block, so the earlier record is destroyed after HANDLE_MUTEX is
  // released. That child's watchdog takes the same mutex.
  Released earlier;
  {
    std::lock_guard lock(runner.HANDLE_MUTEX);
    // Moving from an optional leaves it engaged with a moved-from value. Only the reset empties
    // the slot, so that the swap puts the new record in and takes nothing out.
    earlier.running = std::move(runner.TUN2PROXY_HANDLE);
    runner.TUN2PROXY_HANDLE.reset();
    runner.TUN2PROXY_HANDLE.swap(installed);
    runner.ALIVE.exchange(true);
  }
  return pid;
}

// The watchdog holds the application weakly: a helper left running keeps
// nothing of an application that has gone.
void install_watchdog(std::shared_ptr<Runner> runner, const base::AppHandle& app,
                      std::uint64_t generation, std::chrono::milliseconds interval) {
  // Held while the thread is started, so the slot cannot change between the generation test and
  // the start. The watchdog's first look at the slot waits for this lock.
  std::lock_guard slot(runner->HANDLE_MUTEX);
  // Its child is gone already (or replaced): nothing to watch.
  if (!runner->TUN2PROXY_HANDLE || runner->TUN2PROXY_HANDLE->generation != generation) return;
  // Counted before the thread runs, and counted down on each way out of the lambda, so
  // running_watchdogs includes one that is just starting. A new return in there needs its own
  // fetch_sub.
  runner->WATCHDOGS.fetch_add(1);
  runner->TUN2PROXY_HANDLE->tasks->start([runner, weak_app = app.weak(), generation,
                                          interval](std::stop_token stopping) {
    std::mutex pause_mutex;
    std::condition_variable_any paused;
    // Outlives the locked block on purpose: what is moved in here is let go only after the mutex
    // is released.
    Released finished;
    int failures = 0;
    std::optional<int> exit_code;
    std::shared_ptr<ReaderDone> reader_done;
    for (;;) {
      {
        std::lock_guard lock(runner->HANDLE_MUTEX);
        // An empty slot, or one that holds a newer child: not this
        // watchdog's business any more.
        if (!runner->TUN2PROXY_HANDLE || runner->TUN2PROXY_HANDLE->generation != generation) {
          runner->WATCHDOGS.fetch_sub(1);
          return;
        }
        // Three outcomes: a value with an exit code (ended), a value without one (still running)
        // and an error. Only errors in a row add up: with a limit of 3, error, error, running,
        // error leaves the count at 1.
        auto status = runner->TUN2PROXY_HANDLE->child.try_wait();
        if (status && *status) {
          exit_code = **status;
        } else if (status) {
          failures = 0;
        } else {
          ++failures;
          base::log::warn(LOG_TARGET, "[tun2proxy watchdog] try_wait error ({}/{}): {}", failures,
                          TRY_WAIT_FAILURE_LIMIT, status.error().message);
        }
        if (exit_code || failures >= TRY_WAIT_FAILURE_LIMIT) {
          reader_done = runner->TUN2PROXY_HANDLE->reader_done;
          // This thread is itself one of these tasks and cannot join itself, so they are parked in
          // ENDED_TASKS for another thread. Whatever was parked there before comes out and is let
          // go below, without the lock.
          finished.ended = std::exchange(runner->ENDED_TASKS, runner->TUN2PROXY_HANDLE->tasks);
          // The handle goes now; only the threads wait for a later join.
          runner->TUN2PROXY_HANDLE->tasks->let_go_of_child();
          runner->TUN2PROXY_HANDLE->tasks.reset();
          finished.running = std::move(runner->TUN2PROXY_HANDLE);
          runner->TUN2PROXY_HANDLE.reset();
          break;
        }
      }
      // A stop wakes it at once.
      std::unique_lock pause(pause_mutex);
      // The predicate is always false, so the wait ends by time-out or by a stop request. Both can
      // return false, and the stop_requested test tells them apart.
      if (paused.wait_for(pause, stopping, interval, [] { return false; }) ||
          stopping.stop_requested()) {
        runner->WATCHDOGS.fetch_sub(1);
        return;
      }
    }
    // Lets go of the child's record with the lock released and before any event goes out.
    finished = {};

    runner->ALIVE.exchange(false);
    if (exit_code) {
      // An exit that was asked for is no news: no warning and no event.
      if (runner->STOP_REQUESTED.load()) {
        runner->WATCHDOGS.fetch_sub(1);
        return;
      }
      reader_done->wait(READER_GRACE);
      const std::string snapshot = snapshot_stderr(*runner);
      const bool conflict = stderr_indicates_adapter_conflict(snapshot);
      base::log::warn(LOG_TARGET,
                      "[tun2proxy watchdog] UNEXPECTED exit: {} (adapter_conflict={}). Recent "
                      "stderr tail:\n{}",
                      *exit_code, conflict, stderr_tail(snapshot));
      // A new spawn raises GENERATION before it launches anything, so a mismatch means that the
      // event would speak of a child already superseded.
      if (should_emit_for_generation(*runner, generation)) {
        if (const std::optional<base::AppHandle> app = weak_app.lock()) {
          (void)app->emit(DIED_EVENT, Tun2proxyDied{conflict, std::to_string(*exit_code)});
        }
      } else {
        base::log::debug(LOG_TARGET,
                         "[tun2proxy watchdog] stale generation (my_gen={}), exit silently ignored",
                         generation);
      }
    } else {
      // No exit code is known on this path, so the event carries a fixed word in its place and
      // reports no conflict.
      base::log::warn(LOG_TARGET,
                      "[tun2proxy watchdog] {} consecutive try_wait errors — handle presumed dead",
                      TRY_WAIT_FAILURE_LIMIT);
      if (should_emit_for_generation(*runner, generation)) {
        if (const std::optional<base::AppHandle> app = weak_app.lock()) {
          (void)app->emit(DIED_EVENT, Tun2proxyDied{false, "try_wait_err_threshold"});
        }
      } else {
        base::log::debug(
            LOG_TARGET,
            "[tun2proxy watchdog] stale generation (my_gen={}), M2 threshold silently ignored",
            generation);
      }
    }
    runner->WATCHDOGS.fetch_sub(1);
  });
}

}  // namespace

RunnerSettings settings_of(const base::AppHandle& app) {
  if (auto settings = app.state<RunnerSettings>()) return **settings;
  return RunnerSettings{};
}

std::vector<std::string> tun2proxy_arguments(std::uint16_t proxy_port,
                                             const std::vector<std::string>& bypass) {
  std::vector<std::string> arguments = {
      "--proxy", "socks5://127.0.0.1:" + std::to_string(proxy_port), "--setup",
      "--tun",   platform::windows_tools::TUN_ADAPTER_NAME,          "--verbosity",
      "info"};
  for (const std::string& entry : bypass) {
    arguments.push_back("--bypass");
    arguments.push_back(entry);
  }
  return arguments;
}

void push_stderr_line(Runner& runner, std::string line) {
  std::lock_guard lock(runner.ring_mutex);
  auto& lines = runner.stderr_buffer;
  // The oldest line makes room for the new one, so a talkative helper cannot grow the buffer past
  // STDERR_RING_LINES.
  if (lines.size() >= STDERR_RING_LINES) lines.pop_front();
  lines.push_back(std::move(line));
}

std::string snapshot_stderr(const Runner& runner) {
  std::lock_guard lock(runner.ring_mutex);
  std::string text;
  for (const std::string& line : runner.stderr_buffer) {
    // Compares addresses, not contents: an empty first line still gets its separator, and a later
    // line with the same text as the first is not mistaken for it.
    if (&line != &runner.stderr_buffer.front()) text += '\n';
    text += line;
  }
  return text;
}

// Keeps the last STDERR_TAIL_LINES lines. With a limit of 2, "a\nb\nc" becomes "b\nc"; a shorter
// snapshot comes back whole.
std::string stderr_tail(std::string_view snapshot) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = snapshot.find('\n', start);
    // On the last line end is npos; npos - start is still larger than what remains, and substr
    // cuts it to the rest of the text.
    lines.push_back(snapshot.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string tail;
  for (std::size_t i = lines.size() > STDERR_TAIL_LINES ? lines.size() - STDERR_TAIL_LINES : 0;
       i < lines.size(); ++i) {
    tail += lines[i];
    if (i + 1 < lines.size()) tail += '\n';
  }
  return tail;
}

// The first three marks must match in exact case; "already exists" is searched in a lower-cased
// copy, so it matches in any case.
bool stderr_indicates_adapter_conflict(std::string_view text) {
  if (text.find("0x000000B7") != std::string_view::npos ||
      text.find("ERROR_ALREADY_EXISTS") != std::string_view::npos ||
      text.find("WintunCreateAdapter failed") != std::string_view::npos) {
    return true;
  }
  std::string lower(text);
  // The cast through unsigned char is needed because tolower is undefined for negative char
  // values, which bytes above 127 can have.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("already exists") != std::string::npos;
}

bool should_emit_for_generation(const Runner& runner, std::uint64_t generation) {
  return runner.GENERATION.load() == generation;
}

// Returns the pid of the child put into the slot. Running out of polls is not a failure: a helper
// that is alive but not yet ready counts as started. The arguments are taken by value because the
// coroutine goes on using them after it has been suspended.
base::runtime::Task<Result<std::uint32_t>> start(std::shared_ptr<Runner> runner,
                                                 base::AppHandle app,
                                                 std::vector<std::string> bypass,
                                                 std::uint16_t proxy_port) {
  const RunnerSettings settings = settings_of(app);
  auto& runtime = app.services().runtime();
  // The gentle stop blocks for seconds; it runs on the blocking pool.
  auto stopping = runtime.run_blocking([runner] {
    stop(*runner);
    return true;
  });
  co_await std::move(stopping);

  // Belongs after the stop and before the spawn: while STOP_REQUESTED is set, on_stderr_line does
  // not mark the helper ready and the watchdog keeps quiet about an exit.
  runner->STOP_REQUESTED.exchange(false);
  runner->READY.exchange(false);
  clear_stderr(*runner);
  if (auto cleared = platform::tun_mode::clear_helper_leftovers(); !cleared) {
    base::log::warn(LOG_TARGET, "[tun2proxy] {}", cleared.error().message);
  } else if (*cleared > 0) {
    base::log::warn(LOG_TARGET,
                    "[tun2proxy] undid the resolv.conf mount of a helper that was killed ({})",
                    *cleared);
  }

  const std::optional<fs::path> tun2proxy = locate_tun2proxy(settings.locations);
  if (!tun2proxy) {
    co_return Error{platform::tun_mode::helper_missing_message()};
  }
  if (platform::tun_mode::needs_wintun_dll()) {
    if (auto dll =
            ensure_wintun_dll_next_to(*tun2proxy, settings.locations, settings.digests.wintun);
        !dll) {
      co_return dll.error();
    }
  }
  auto spawned = spawn_process(runner, app, settings, *tun2proxy, proxy_port, bypass);
  if (!spawned) co_return spawned.error();
  // Both are copied out first, because install_child takes the record over and the slot may be
  // emptied at any time afterwards.
  const std::uint64_t generation = spawned->generation;
  std::shared_ptr<ReaderDone> reader_done = spawned->reader_done;
  std::uint32_t pid = install_child(*runner, std::move(*spawned));

  bool started = true;
  // The longest wait is ready_polls times ready_poll; 12 polls of 100 ms, for example, make 1.2 s.
  // Each round sleeps before it looks, and HANDLE_MUTEX is taken only after the co_await, so it is
  // never held across a suspension.
  for (int poll = 0; poll < settings.ready_polls; ++poll) {
    auto pause = app.services().clock().wait_for(settings.ready_poll);
    co_await std::move(pause);
    if (ready_now(*runner)) break;
    std::lock_guard lock(runner->HANDLE_MUTEX);
    // The slot was emptied or given to a newer child during the pause; this start has then lost
    // its helper.
    if (!runner->TUN2PROXY_HANDLE || runner->TUN2PROXY_HANDLE->generation != generation) {
      started = false;
      break;
    }
    auto status = runner->TUN2PROXY_HANDLE->child.try_wait();
    // Here a single try_wait error counts as a death, unlike in the watchdog, which waits for
    // several in a row.
    if (!status || *status) {
      started = false;
      break;
    }
  }

  if (!started) {
    reader_done->wait(READER_GRACE);
    const std::string snapshot = snapshot_stderr(*runner);
    const bool conflict = stderr_indicates_adapter_conflict(snapshot);
    runner->ALIVE.exchange(false);
    Released failed;
    {
      std::lock_guard lock(runner->HANDLE_MUTEX);
      // Only this start's own child is removed; a newer one in the slot stays.
      if (runner->TUN2PROXY_HANDLE && runner->TUN2PROXY_HANDLE->generation == generation) {
        failed.running = std::move(runner->TUN2PROXY_HANDLE);
        runner->TUN2PROXY_HANDLE.reset();
      }
    }
    // Lets the dead child go outside the lock, before the adapter is removed and a second child is
    // launched.
    failed = {};
    if (!conflict) {
      co_return Error{
          "tun2proxy exited within 1.2s of spawn without adapter conflict; stderr tail:\n" +
          stderr_tail(snapshot)};
    }
    base::log::warn(LOG_TARGET,
                    "[tun2proxy] first spawn died with adapter conflict — wiping wintun and "
                    "retrying");
    auto removal = core::wintun_adapter::remove_wintun_adapter(app);
    co_await std::move(removal);
    clear_stderr(*runner);
    // The one retry. It is not polled for readiness: the pid is returned right after the launch,
    // and a second early death is left to the watchdog. spawn_process also undoes the routes
    // planned for the first attempt.
    auto again = spawn_process(runner, app, settings, *tun2proxy, proxy_port, bypass);
    if (!again) co_return again.error();
    const std::uint64_t retry_generation = again->generation;
    pid = install_child(*runner, std::move(*again));
    install_watchdog(runner, app, retry_generation, settings.watchdog_interval);
    save_params(*runner, bypass, proxy_port);
    co_return pid;
  }

  // Installed only after the polling, so during that phase start alone judges a death. A child
  // that died since the last poll and is still in the slot is found in the watchdog's first round.
  install_watchdog(runner, app, generation, settings.watchdog_interval);
  save_params(*runner, bypass, proxy_port);
  co_return pid;
}

// Runs on the reader thread, once per line. Alarming lines are logged whichever child wrote them,
// but only those of the current generation reach the buffer and the ready test.
void on_stderr_line(Runner& runner, std::uint64_t generation, std::string line) {
  const bool alarming =
      line.find("ERROR") != std::string::npos || line.find("FATAL") != std::string::npos;
  if (alarming) base::log::error(LOG_TARGET, "[tun2proxy stderr] {}", line);
  if (generation != runner.GENERATION.load()) return;
  // Tested before the line is moved into the buffer; afterwards its content is gone.
  const bool ready = line.find(READY_MARKER) != std::string::npos;
  push_stderr_line(runner, std::move(line));
  if (!ready || runner.READY.load()) return;
  // Under the lock stop clears READY with, so a stopped child's late line
  // never marks the helper ready after the stop.
  std::lock_guard lock(runner.WATCH_MUTEX);
  if (!runner.STOP_REQUESTED.load()) runner.READY.exchange(true);
}

// There are two ways to become ready: the reader saw the marker line and set READY, or the adapter
// look-up finds a new adapter that reports itself ready. The second needs a watch of the current
// generation and a child marked alive.
bool ready_now(Runner& runner) {
  if (runner.READY.load()) return true;
  std::lock_guard lock(runner.WATCH_MUTEX);
  if (!runner.DEVICE_WATCH || runner.DEVICE_WATCH->generation != runner.GENERATION.load() ||
      !runner.ALIVE.load()) {
    return false;
  }
  const auto device = runner.DEVICE_WATCH->find(platform::windows_tools::TUN_ADAPTER_NAME);
  // With a leftover adapter of index 12, a device of index 12 is still the old one, and index 17
  // is the new child's. Without a leftover, any index will do.
  if (!device || !device->ready || device->index == runner.DEVICE_WATCH->earlier_index) {
    return false;
  }
  // exchange returns the earlier value, so the line is logged once even if the reader set READY
  // since the first test above.
  if (!runner.READY.exchange(true)) {
    base::log::info(LOG_TARGET, "[tun2proxy] {} is up with its routes (index {})",
                    platform::windows_tools::TUN_ADAPTER_NAME, device->index);
  }
  return true;
}

// Hands out a copy made under the lock; empty until a start has succeeded.
std::optional<StartParams> last_start_params(const Runner& runner) {
  std::lock_guard lock(runner.params_mutex);
  return runner.last_params_slot;
}

bool is_alive(const Runner& runner) { return runner.ALIVE.load(); }

std::size_t running_watchdogs(const Runner& runner) { return runner.WATCHDOGS.load(); }

Result<std::shared_ptr<Runner>> runner_of(const base::AppHandle& app) {
  return app.state<Runner>();
}

// Restarts the helper, but only for a connection that is known to be up: a missing is_connected
// reader or a failed answer counts as not connected, and nothing happens.
base::runtime::Task<void> tun2proxy_reactor(std::shared_ptr<Runner> runner, base::AppHandle app,
                                            std::string payload, ConnectedReader is_connected,
                                            EndedReader has_ended) {
  Result<bool> connected = is_connected ? is_connected(app) : Result<bool>(false);
  if (!connected || !*connected) co_return;

  std::optional<StartParams> params = last_start_params(*runner);
  if (!params) {
    base::log::warn(LOG_TARGET, "[tun2proxy reactor] no last_start_params — cannot restart");
    co_return;
  }
  base::log::warn(LOG_TARGET,
                  "[tun2proxy reactor] restarting tun2proxy (proxy_port={}, bypass={} entries, "
                  "payload={})",
                  params->proxy_port, params->bypass.size(), payload);
  auto starting = start(runner, app, params->bypass, params->proxy_port);
  Result<std::uint32_t> started = co_await std::move(starting);
  if (started) {
    // A disconnect that began meanwhile stopped the helper before this one
    // was in the slot (or not at all): asked again now that it is, so no
    // helper outlives the connection it was restarted for.
    Result<bool> ended = Result<bool>(true);
    // has_ended is asked if given, otherwise the negated is_connected. The value starts as true,
    // so if neither gives an answer the new helper is stopped rather than left running.
    if (has_ended) {
      ended = has_ended(app);
    } else if (Result<bool> still = is_connected ? is_connected(app) : Result<bool>(false)) {
      ended = !*still;
    }
    if (!ended || *ended) {
      base::log::warn(LOG_TARGET,
                      "[tun2proxy reactor] disconnected during the restart; stopping pid={}",
                      *started);
      base::runtime::Task<bool> stopping = app.services().runtime().run_blocking([runner] {
        stop(*runner);
        return true;
      });
      co_await std::move(stopping);
      co_return;
    }
    (void)app.emit(RESTARTED_EVENT, *started);
    co_return;
  }
  // A failed start leaves the saved parameters untouched, so a later call can try again with the
  // same ones.
  base::log::error(LOG_TARGET,
                   "[tun2proxy reactor] restart FAILED: {}. Tunnel is degraded — apps will bypass "
                   "TUN.",
                   started.error().message);
  (void)app.emit(RESTART_FAILED_EVENT, started.error().message);
}

}  // namespace core::tun2proxy_runner
