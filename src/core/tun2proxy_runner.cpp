/*
 * Runs the tunnel helper as a hidden child process, with one child at a time in a slot guarded by
 * HANDLE_MUTEX. A start first stops the earlier child, then finds the helper, puts wintun.dll
 * beside it where the system needs that, checks the digest, spawns and polls until the tunnel is
 * ready or the child has died. A death that looks like an adapter conflict gets one retry after
 * the old adapter is removed. Every spawn takes a new generation number, by which the stderr
 * reader, the device watch and the watchdog recognise that they belong to an older child. The
 * watchdog reports an unexpected end as an event, and the reactor starts the helper again with the
 * parameters of the last successful start.
 */
#include "core/tun2proxy_runner.h"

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
#include "core/hidden_console_child.h"
#include "core/sidecar.h"
#include "core/wintun_adapter.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/tun_mode.h"
#include "platform/windows_tools.h"
#include "runtime/services.h"

#ifndef TESSAL_TUN2PROXY_SHA256
#define TESSAL_TUN2PROXY_SHA256 ""
#endif
#ifndef TESSAL_WINTUN_SHA256
#define TESSAL_WINTUN_SHA256 ""
#endif
#ifdef TESSAL_TUNNEL_DIGESTS_REQUIRED
// The size of a string literal includes its closing zero, so a size above 1 means that the digest
// has at least one character.
static_assert(sizeof(TESSAL_TUN2PROXY_SHA256) > 1 && sizeof(TESSAL_WINTUN_SHA256) > 1,
              "A release build needs the shipped tunnel helper's and wintun.dll's digests: "
              "configure with -DTESSAL_TUN2PROXY_SHA256_X86_64=<sha256> and "
              "-DTESSAL_WINTUN_SHA256=<sha256>");
#endif

namespace core::tun2proxy_runner {
namespace {

namespace fs = std::filesystem;
namespace hcc = core::hidden_console_child;
using namespace std::chrono_literals;

constexpr std::string_view LOG_TARGET = "tessal_lib::core::tun2proxy_runner";

// Tried in this order within a directory; the first file that exists is taken.
constexpr const char* TUN2PROXY_NAMES[] = {"tun2proxy.exe", "tun2proxy-x86_64-pc-windows-gnu.exe",
                                           "tun2proxy-i686-pc-windows-gnu.exe",
                                           "tun2proxy-bin.exe"};

// How long the exit path and the watchdog wait for the reader to take in the
// last lines of a child that has ended, so that the tail and the conflict test
// see everything it wrote.
constexpr auto READER_GRACE = 1s;

// Set once a spawn's stderr reader has reached the end of the stream.
class ReaderDone {
 public:
  // The flag is set under the lock, so a waiter cannot miss the change between testing it and
  // going to sleep.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }
  // Returns at once when the reader finished earlier, otherwise at the latest after the limit. It
  // doesn't tell which of the two happened, so callers go on with whatever lines have arrived.
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// The running child together with the generation of its spawn, so that a
// watchdog never acts on a child it was not installed for.
struct Running {
  // Keeps the launcher the child's gentle stop needs alive.
  std::shared_ptr<const base::Services> services;
  hcc::HiddenConsoleChild child;
  std::uint64_t generation = 0;
  // How long the child may take to exit after Ctrl-Break before it is ended by force.
  // spawn_process fills it from the settings.
  std::chrono::milliseconds stop_wait{4000};
  std::shared_ptr<ReaderDone> reader_done;
  // The child's stderr reader and its watchdog. Letting go of the record
  // joins them (and kills a child that still runs), so a record is never
  // dropped under HANDLE_MUTEX, which the watchdog takes.
  std::shared_ptr<core::ChildThreads> tasks;
};

// TUN2PROXY_HANDLE: the lock around the one running child.
std::mutex HANDLE_MUTEX;
std::optional<Running> TUN2PROXY_HANDLE;
// Under HANDLE_MUTEX: the threads of a child whose watchdog saw it end, left
// here because the watchdog (one of them) cannot wait for itself; the next
// start or stop joins them.
std::shared_ptr<core::ChildThreads> ENDED_TASKS;

// What a caller took out of the slots, let go of once the lock is released.
struct Released {
  std::optional<Running> running;
  std::shared_ptr<core::ChildThreads> ended;
};

// This mutex guards stderr_buffer. Both are function-local statics, built on first use, so they
// are ready whichever thread or initialiser comes first.
std::mutex& ring_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::deque<std::string>& stderr_buffer() {
  static std::deque<std::string> lines;
  return lines;
}

std::mutex& params_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<StartParams>& last_params_slot() {
  static std::optional<StartParams> slot;
  return slot;
}

// The number of watchdog threads at work: raised before the thread starts and lowered on each path
// by which it ends.
std::atomic<std::size_t> WATCHDOGS{0};

// How the latest spawn's device is found, and the index a device of that name
// had before it (not the spawn's own). Emptied by stop under its lock, so
// ready_now never sets READY after a stop cleared it.
struct DeviceWatch {
  std::function<std::optional<platform::tun_mode::TunnelDevice>(std::string_view)> find;
  // Empty when no such device existed before the spawn; any index then counts as new.
  std::optional<std::uint32_t> earlier_index;
  std::uint64_t generation = 0;
};
std::mutex WATCH_MUTEX;
std::optional<DeviceWatch> DEVICE_WATCH;

void clear_stderr() {
  std::lock_guard lock(ring_mutex());
  stderr_buffer().clear();
}

void save_params(const std::vector<std::string>& bypass, std::uint16_t proxy_port) {
  std::lock_guard lock(params_mutex());
  last_params_slot() = StartParams{bypass, proxy_port};
}

// Without RunnerSettings in the application's state the defaults apply. The result is a copy, so
// one start works with the same settings throughout, its retry included.
RunnerSettings settings_of(const base::AppHandle& app) {
  if (auto settings = app.state<RunnerSettings>()) return **settings;
  return RunnerSettings{};
}

Result<Running> spawn_process(const base::AppHandle& app, const RunnerSettings& settings,
                              const fs::path& tun2proxy, std::uint16_t proxy_port,
                              const std::vector<std::string>& bypass) {
  // fetch_add returns the old value, so with GENERATION at 4 this spawn becomes 5. The number is
  // taken before anything can fail: even a spawn that fails makes the earlier child's reader and
  // watchdog stale.
  const std::uint64_t generation = GENERATION.fetch_add(1) + 1;
  const std::vector<std::string> arguments = tun2proxy_arguments(proxy_port, bypass);
  // The expected digest is this build's, whatever the file is called: the
  // helper runs with administrator rights.
  if (auto checked =
          core::sidecar::verify_file_against_baked_hash(tun2proxy, settings.digests.tun2proxy);
      !checked) {
    return Error{"tun2proxy " + checked.error().message};
  }
  // Looked up before the spawn, because afterwards the device found could be the new child's own,
  // and ready_now would then wait for yet another one.
  std::optional<std::uint32_t> earlier_index;
  if (settings.find_device) {
    if (auto device = settings.find_device(platform::windows_tools::TUN_ADAPTER_NAME)) {
      earlier_index = device->index;
    }
  }
  auto child =
      hcc::spawn(app.services().process_launcher(), tun2proxy, arguments, settings.environment);
  if (!child) return Error{"failed to spawn tun2proxy: " + child.error().message};
  // Set only once the child exists. After a failed spawn an older watch may remain, but its
  // generation no longer matches and ready_now ignores it.
  if (settings.find_device) {
    std::lock_guard lock(WATCH_MUTEX);
    DEVICE_WATCH = DeviceWatch{settings.find_device, earlier_index, generation};
  }

  auto reader_done = std::make_shared<ReaderDone>();
  auto tasks = std::make_shared<core::ChildThreads>(child->process());
  // One thread reads stderr to its end. The lambda is mutable because it gives the stream away,
  // and each line carries the generation of its spawn, so late lines of an old child can be told
  // apart.
  tasks->start([stream = child->take_stderr(), reader_done, generation](std::stop_token) mutable {
    if (stream) {
      hcc::PipeReader::drain_lines(std::move(stream), [generation](std::string line) {
        on_stderr_line(generation, std::move(line));
      });
    }
    // Reached without a stream too, so that nobody waits the full grace for a reader that had
    // nothing to read.
    reader_done->finish();
  });
  return Running{app.shared_services(), std::move(*child),      generation,
                 settings.stop_wait,    std::move(reader_done), std::move(tasks)};
}

// Puts `running` into the slot (a record still there is dropped first) and
// marks the child alive; returns its pid.
std::uint32_t install_child(Running running) {
  // Read first, since the record is moved from on the next line.
  const std::uint32_t pid = running.child.pid();
  std::optional<Running> installed(std::move(running));
  // Declared outside the locked block, so an earlier record is destroyed after the lock is
  // released. Destroying it joins its watchdog, which may itself be waiting for HANDLE_MUTEX;
  // under the lock both would wait forever.
  Released earlier;
  {
    std::lock_guard lock(HANDLE_MUTEX);
    earlier.running = std::move(TUN2PROXY_HANDLE);
    TUN2PROXY_HANDLE.reset();
    TUN2PROXY_HANDLE.swap(installed);
    ALIVE.exchange(true);
  }
  return pid;
}

void install_watchdog(base::AppHandle app, std::uint64_t generation,
                      std::chrono::milliseconds interval) {
  // Held until the thread has been started and stored. The new watchdog takes the same lock first,
  // so it cannot look at the slot before this function is done with it.
  std::lock_guard slot(HANDLE_MUTEX);
  // Its child is gone already (or replaced): nothing to watch.
  if (!TUN2PROXY_HANDLE || TUN2PROXY_HANDLE->generation != generation) return;
  WATCHDOGS.fetch_add(1);
  TUN2PROXY_HANDLE->tasks->start([app = std::move(app), generation,
                                  interval](std::stop_token stopping) {
    std::mutex pause_mutex;
    std::condition_variable_any paused;
    Released finished;
    // Counts consecutive failures only: an answer that the child still runs sets it back to 0, so
    // scattered errors don't add up to the limit.
    int failures = 0;
    std::optional<int> exit_code;
    std::shared_ptr<ReaderDone> reader_done;
    for (;;) {
      {
        std::lock_guard lock(HANDLE_MUTEX);
        // An empty slot, or one that holds a newer child: not this
        // watchdog's business any more.
        if (!TUN2PROXY_HANDLE || TUN2PROXY_HANDLE->generation != generation) {
          WATCHDOGS.fetch_sub(1);
          return;
        }
        // There are three answers: an error, an empty value while the child runs, and the exit
        // code once it has ended.
        auto status = TUN2PROXY_HANDLE->child.try_wait();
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
          reader_done = TUN2PROXY_HANDLE->reader_done;
          // This watchdog's own threads go into ENDED_TASKS, and whatever an earlier child left
          // there comes out. The earlier threads are joined below, after the lock is released.
          finished.ended = std::exchange(ENDED_TASKS, TUN2PROXY_HANDLE->tasks);
          // The handle goes now; only the threads wait for a later join.
          TUN2PROXY_HANDLE->tasks->let_go_of_child();
          // The record must not hold the threads when it is dropped below, or this thread would
          // try to join itself.
          TUN2PROXY_HANDLE->tasks.reset();
          finished.running = std::move(TUN2PROXY_HANDLE);
          TUN2PROXY_HANDLE.reset();
          break;
        }
      }
      // A stop wakes it at once.
      std::unique_lock pause(pause_mutex);
      // The predicate is constantly false, so the wait lasts for the interval unless a stop is
      // requested. It returns false in both cases, and stop_requested then tells which one it was.
      if (paused.wait_for(pause, stopping, interval, [] { return false; }) ||
          stopping.stop_requested()) {
        WATCHDOGS.fetch_sub(1);
        return;
      }
    }
    // Drops the ended child's record and joins an earlier child's threads, outside the lock
    // because a join may take time.
    finished = {};

    ALIVE.exchange(false);
    if (exit_code) {
      // stop sets this flag before it takes HANDLE_MUTEX. A watchdog that sees the exit in between
      // and empties the slot first therefore still knows that the end was wanted, and sends no
      // event.
      if (STOP_REQUESTED.load()) {
        WATCHDOGS.fetch_sub(1);
        return;
      }
      reader_done->wait(READER_GRACE);
      const std::string snapshot = snapshot_stderr();
      const bool conflict = stderr_indicates_adapter_conflict(snapshot);
      base::log::warn(LOG_TARGET,
                      "[tun2proxy watchdog] UNEXPECTED exit: {} (adapter_conflict={}). Recent "
                      "stderr tail:\n{}",
                      *exit_code, conflict, stderr_tail(snapshot));
      // Asked only now because a newer spawn may have begun during the wait for the reader; its
      // owner must not be told that the helper died.
      if (should_emit_for_generation(generation)) {
        (void)app.emit(DIED_EVENT, base::json::Value{{"adapter_conflict", conflict},
                                                     {"exit_status", std::to_string(*exit_code)}});
      } else {
        base::log::debug(LOG_TARGET,
                         "[tun2proxy watchdog] stale generation (my_gen={}), exit silently ignored",
                         generation);
      }
    } else {
      // No exit code is known here, so the event carries a fixed text as its status and reports no
      // conflict, without looking at stderr.
      base::log::warn(LOG_TARGET,
                      "[tun2proxy watchdog] {} consecutive try_wait errors — handle presumed dead",
                      TRY_WAIT_FAILURE_LIMIT);
      if (should_emit_for_generation(generation)) {
        (void)app.emit(DIED_EVENT, base::json::Value{{"adapter_conflict", false},
                                                     {"exit_status", "try_wait_err_threshold"}});
      } else {
        base::log::debug(
            LOG_TARGET,
            "[tun2proxy watchdog] stale generation (my_gen={}), M2 threshold silently ignored",
            generation);
      }
    }
    WATCHDOGS.fetch_sub(1);
  });
}

// Ctrl-Break, then the wait, then the forced end when either fails.
void graceful_stop_or_kill(Running& running) {
  // Three cases lead to the forced end: the signal could not be sent, the wait itself failed, or
  // the time ran out with the child still running.
  hcc::HiddenConsoleChild& child = running.child;
  bool force = false;
  if (auto sent = child.send_ctrl_break(); !sent) {
    base::log::warn(LOG_TARGET,
                    "[tun2proxy] GenerateConsoleCtrlEvent(CTRL_BREAK, pid={}) failed ({}); falling "
                    "back to TerminateProcess (this WILL leak a wintun handle)",
                    child.pid(), sent.error().message);
    force = true;
  } else if (auto exited = child.wait_timeout(running.stop_wait); !exited) {
    base::log::warn(LOG_TARGET, "[tun2proxy] wait_timeout failed for pid={}: {}; forcing kill",
                    child.pid(), exited.error().message);
    force = true;
  } else if (!*exited) {
    // The division drops the fraction: 4000 ms is logged as 4 s, 1500 ms as 1 s.
    base::log::warn(LOG_TARGET,
                    "[tun2proxy] pid={} did not exit within {} s after CTRL_BREAK — forcing kill "
                    "(this WILL leak a wintun handle)",
                    child.pid(), running.stop_wait.count() / 1000);
    force = true;
  }
  if (force) {
    // Best effort: the record is dropped whatever these answer.
    (void)child.terminate_force();
    (void)child.wait();
  }
}

}  // namespace

Digests baked_digests() { return Digests{TESSAL_TUN2PROXY_SHA256, TESSAL_WINTUN_SHA256}; }

// Both directories are the one that holds the running executable. If its path can't be read, both
// stay empty and locate_tun2proxy finds nothing.
Locations default_locations() {
  Locations locations;
  if (auto exe = platform::current_exe(); exe && exe->has_parent_path()) {
    locations.exe_dir = exe->parent_path();
    locations.resource_dir = exe->parent_path();
  }
  return locations;
}

// Each word is an element of its own, so no quoting is needed here. The fixed part has 7 elements
// and every bypass entry adds two: two entries give 11. Entries keep their order, and duplicates
// are passed on as they are.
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

std::optional<fs::path> locate_tun2proxy(const Locations& locations) {
  // symlink_status does not follow links, so a link whose target is gone still counts as present.
  // A path that cannot be examined counts as absent.
  auto exists = [](const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
  };
  // This system's own file name last (on Windows it is one of the four).
  std::vector<std::string_view> names(std::begin(TUN2PROXY_NAMES), std::end(TUN2PROXY_NAMES));
  if (std::find(names.begin(), names.end(), platform::tun_mode::helper_file_name()) ==
      names.end()) {
    names.push_back(platform::tun_mode::helper_file_name());
  }
  // All names are tried beside the executable before the resource directory is looked at.
  if (locations.exe_dir) {
    for (std::string_view name : names) {
      if (exists(*locations.exe_dir / name)) return *locations.exe_dir / name;
    }
  }
  if (!locations.resource_dir) return std::nullopt;
  // Here the name outranks the directory: tun2proxy.exe in binaries is chosen before
  // tun2proxy-bin.exe directly in the resource directory.
  for (std::string_view name : names) {
    for (const fs::path& dir : {*locations.resource_dir, *locations.resource_dir / "binaries"}) {
      if (exists(dir / name)) return dir / name;
    }
  }
  return std::nullopt;
}

// Leaves a usable wintun.dll at the target in place, otherwise replaces it from the first
// candidate that exists, is large enough and isn't the target itself. The executable's directory
// comes before the resource directory. An error makes start give up before it spawns the helper.
Result<void> ensure_wintun_dll_next_to(const fs::path& tun2proxy, const Locations& locations,
                                       const std::string& wintun_digest) {
  if (!tun2proxy.has_parent_path()) return Error{"tun2proxy.exe has no parent dir"};
  const fs::path target = tun2proxy.parent_path() / "wintun.dll";

  std::vector<fs::path> candidates;
  if (locations.exe_dir) {
    const fs::path& exe = *locations.exe_dir;
    candidates.push_back(exe / "wintun.dll");
    candidates.push_back(exe / "resources" / "_up_" / "binaries" / "wintun.dll");
    candidates.push_back(exe / "resources" / "binaries" / "wintun.dll");
    candidates.push_back(exe / "resources" / "wintun.dll");
  }
  if (locations.resource_dir) {
    const fs::path& resources = *locations.resource_dir;
    candidates.push_back(resources / "wintun.dll");
    candidates.push_back(resources / "binaries" / "wintun.dll");
    candidates.push_back(resources / "_up_" / "binaries" / "wintun.dll");
  }

  // What is wrong with the target, when it exists but cannot be used as it is.
  std::optional<std::string> target_fault;
  std::error_code error;
  if (fs::exists(target, error)) {
    const std::uintmax_t size = fs::file_size(target, error);
    // With a digest a matching file of any size is kept, and a large file that doesn't match is
    // replaced.
    if (!wintun_digest.empty()) {
      // The digest decides, not the size.
      auto checked = core::sidecar::verify_file_against_baked_hash(target, wintun_digest);
      if (checked) return {};
      base::log::warn(LOG_TARGET,
                      "[tun2proxy] wintun.dll at target does not match its digest ({}) — will "
                      "overwrite",
                      checked.error().message);
      target_fault = checked.error().message;
    } else if (!error && size >= MIN_WINTUN_BYTES) {
      return core::sidecar::verify_file_against_baked_hash(target, wintun_digest);
    } else {
      base::log::warn(LOG_TARGET,
                      "[tun2proxy] wintun.dll at target is too small ({} bytes) — will overwrite",
                      error ? 0 : size);
    }
  }

  // Resolves the directory and not the file, since canonical needs an existing path and the DLL
  // may not be there yet. Empty when the directory can't be resolved.
  auto canonical_dll = [](const fs::path& file) -> std::optional<fs::path> {
    std::error_code failed;
    fs::path dir = fs::canonical(file.parent_path(), failed);
    if (failed) return std::nullopt;
    return dir / "wintun.dll";
  };
  const std::optional<fs::path> canonical_target = canonical_dll(target);

  for (const fs::path& candidate : candidates) {
    // The helper often lies in one of the searched directories, so a candidate can be the target
    // under another spelling. It was already found missing or unusable above and can't serve as
    // its own source.
    if (canonical_target && canonical_dll(candidate) == canonical_target) continue;
    std::error_code failed;
    if (!fs::exists(candidate, failed)) continue;
    const std::uintmax_t size = fs::file_size(candidate, failed);
    // The size floor holds for candidates even when a digest is set, so a placeholder file is
    // passed over and the search goes on.
    if (failed || size < MIN_WINTUN_BYTES) {
      base::log::warn(LOG_TARGET,
                      "[tun2proxy] candidate src too small (likely stub): {} ({} bytes) — skipping",
                      candidate.string(), failed ? 0 : size);
      continue;
    }
    // Copied beside the target, then renamed over it: on Windows a copy over
    // an existing file fails ("File exists").
    const fs::path staging = target.parent_path() / ".wintun.dll.tmp";
    // A staging file left by an interrupted run would make copy_file fail, as it doesn't overwrite
    // by default. That there is nothing to remove is no error.
    fs::remove(staging, failed);
    // Only a starting value; both branches below replace it.
    Result<void> placed = Error{""};
    if (fs::copy_file(candidate, staging, failed)) {
      placed = platform::replace_file(staging, target);
    } else {
      placed = Error{failed.message()};
    }
    if (!placed) {
      // Removes a partial copy. The failure ends the whole call, and later candidates are not
      // tried.
      fs::remove(staging, failed);
      return Error{"copy wintun.dll " + candidate.string() + " -> " + target.string() +
                   " failed: " + placed.error().message};
    }
    if ((void)fs::file_size(target, failed); failed) {
      return Error{"verify failed: " + failed.message()};
    }
    // Checked at its final place, so what is verified is the file the helper will find. A mismatch
    // ends the search with an error as well.
    if (auto checked = core::sidecar::verify_file_against_baked_hash(target, wintun_digest);
        !checked) {
      return Error{"wintun.dll " + checked.error().message};
    }
    return {};
  }
  // When the target had the wrong digest and no candidate could replace it, that mismatch is the
  // more useful message than a missing file.
  if (target_fault) return Error{"wintun.dll " + *target_fault};
  return Error{"wintun.dll not found in any of " + std::to_string(candidates.size()) +
               " bundle locations searched"};
}

// Drops the oldest line once the buffer is full, so it holds the last STDERR_RING_LINES lines at
// most.
void push_stderr_line(std::string line) {
  std::lock_guard lock(ring_mutex());
  auto& lines = stderr_buffer();
  if (lines.size() >= STDERR_RING_LINES) lines.pop_front();
  lines.push_back(std::move(line));
}

std::string snapshot_stderr() {
  std::lock_guard lock(ring_mutex());
  std::string text;
  for (const std::string& line : stderr_buffer()) {
    // Compares addresses, not text, so a later line equal to the first still gets its separator:
    // the lines a and a give two lines, not aa.
    if (&line != &stderr_buffer().front()) text += '\n';
    text += line;
  }
  return text;
}

// Keeps the last STDERR_TAIL_LINES lines. With two lines more than that, the copy begins at index
// 2; with fewer, at 0. An empty snapshot counts as one empty line and gives an empty tail.
std::string stderr_tail(std::string_view snapshot) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = snapshot.find('\n', start);
    // On the last line end is npos; the length is then larger than what is left, and substr cuts
    // it to the rest of the text.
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

// The three fixed markers must match in their exact case. Only the plain phrase is searched in
// lowered text, so Already Exists counts too.
bool stderr_indicates_adapter_conflict(std::string_view text) {
  if (text.find("0x000000B7") != std::string_view::npos ||
      text.find("ERROR_ALREADY_EXISTS") != std::string_view::npos ||
      text.find("WintunCreateAdapter failed") != std::string_view::npos) {
    return true;
  }
  std::string lower(text);
  // tolower is undefined for negative values other than EOF, and a byte above 127 may be negative
  // as a plain char; hence the unsigned parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("already exists") != std::string::npos;
}

bool should_emit_for_generation(std::uint64_t generation) {
  return GENERATION.load() == generation;
}

// Returns the pid of the running helper, or an error when it can't be found, prepared, spawned or
// kept running. Parameters are saved only on the two successful ways out, so a failed start leaves
// those of the last good one for the reactor.
base::runtime::Task<Result<std::uint32_t>> start(base::AppHandle app,
                                                 std::vector<std::string> bypass,
                                                 std::uint16_t proxy_port) {
  const RunnerSettings settings = settings_of(app);
  auto& runtime = app.services().runtime();
  // The gentle stop blocks for seconds; it runs on the blocking pool.
  auto stopping = runtime.run_blocking([] {
    stop();
    return true;
  });
  co_await std::move(stopping);

  // Only after the stop has finished, because stop sets STOP_REQUESTED itself. Left set, it would
  // keep the stderr marker from reporting readiness and silence the new watchdog.
  STOP_REQUESTED.exchange(false);
  READY.exchange(false);
  // The conflict test reads the whole buffer, so lines of the previous child must not be in it.
  clear_stderr();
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
  auto spawned = spawn_process(app, settings, *tun2proxy, proxy_port, bypass);
  if (!spawned) co_return spawned.error();
  // The generation and the reader's signal are taken out before the record moves into the slot,
  // where stop or the watchdog may remove it at any time.
  const std::uint64_t generation = spawned->generation;
  std::shared_ptr<ReaderDone> reader_done = spawned->reader_done;
  std::uint32_t pid = install_child(std::move(*spawned));

  bool started = true;
  // The loop ends in three ways: the tunnel is ready, the child is gone or replaced, or the polls
  // run out. In the last case the child still runs and the start counts as successful, though
  // READY is not set.
  for (int poll = 0; poll < settings.ready_polls; ++poll) {
    auto pause = app.services().clock().wait_for(settings.ready_poll);
    co_await std::move(pause);
    if (ready_now()) break;
    // Taken after ready_now and released at the end of each pass, so it isn't held while the
    // coroutine is suspended.
    std::lock_guard lock(HANDLE_MUTEX);
    if (!TUN2PROXY_HANDLE || TUN2PROXY_HANDLE->generation != generation) {
      started = false;
      break;
    }
    auto status = TUN2PROXY_HANDLE->child.try_wait();
    // A failed query counts as an end here at the first occurrence, unlike in the watchdog, which
    // tolerates several.
    if (!status || *status) {
      started = false;
      break;
    }
  }

  if (!started) {
    reader_done->wait(READER_GRACE);
    const std::string snapshot = snapshot_stderr();
    const bool conflict = stderr_indicates_adapter_conflict(snapshot);
    ALIVE.exchange(false);
    Released failed;
    {
      std::lock_guard lock(HANDLE_MUTEX);
      // Takes out only its own child. If a stop emptied the slot or another start filled it, the
      // record there is not this call's to drop.
      if (TUN2PROXY_HANDLE && TUN2PROXY_HANDLE->generation == generation) {
        failed.running = std::move(TUN2PROXY_HANDLE);
        TUN2PROXY_HANDLE.reset();
      }
    }
    // Lets go of the dead child and joins its reader now, outside the lock and before the adapter
    // is removed.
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
    // Otherwise the first child's conflict message would still be in the buffer and make a later,
    // unrelated exit of the second look like a conflict.
    clear_stderr();
    auto again = spawn_process(app, settings, *tun2proxy, proxy_port, bypass);
    if (!again) co_return again.error();
    const std::uint64_t retry_generation = again->generation;
    pid = install_child(std::move(*again));
    // The second child isn't polled: its pid is returned straight away, and an early death is
    // reported by the watchdog's event instead of an error from here.
    install_watchdog(app, retry_generation, settings.watchdog_interval);
    save_params(bypass, proxy_port);
    co_return pid;
  }

  // Installed only after the polling, so an early death is handled above by the retry or the error
  // and doesn't also raise an event.
  install_watchdog(app, generation, settings.watchdog_interval);
  save_params(bypass, proxy_port);
  co_return pid;
}

void on_stderr_line(std::uint64_t generation, std::string line) {
  const bool alarming =
      line.find("ERROR") != std::string::npos || line.find("FATAL") != std::string::npos;
  // Logged before the generation is compared, so errors of a replaced child still reach the log,
  // though not the buffer.
  if (alarming) base::log::error(LOG_TARGET, "[tun2proxy stderr] {}", line);
  if (generation != GENERATION.load()) return;
  // Tested before the line is moved into the buffer.
  const bool ready = line.find(READY_MARKER) != std::string::npos;
  push_stderr_line(std::move(line));
  if (!ready || READY.load()) return;
  // Under the lock stop clears READY with, so a stopped child's late line
  // never marks the helper ready after the stop.
  std::lock_guard lock(WATCH_MUTEX);
  if (!STOP_REQUESTED.load()) READY.exchange(true);
}

// Readiness has two sources: the marker in the helper's stderr, which sets READY, and the device
// itself. The second helps when the marker doesn't come. It needs a watch of the current
// generation and a child marked alive.
bool ready_now() {
  if (READY.load()) return true;
  std::lock_guard lock(WATCH_MUTEX);
  if (!DEVICE_WATCH || DEVICE_WATCH->generation != GENERATION.load() || !ALIVE.load()) {
    return false;
  }
  const auto device = DEVICE_WATCH->find(platform::windows_tools::TUN_ADAPTER_NAME);
  // A device left from before doesn't count: with an earlier index of 12, one still at 12 is
  // refused, and one at 15 is accepted once it is ready.
  if (!device || !device->ready || device->index == DEVICE_WATCH->earlier_index) return false;
  // exchange returns the old value, so the message is logged only by the call that changed it.
  if (!READY.exchange(true)) {
    base::log::info(LOG_TARGET, "[tun2proxy] {} is up with its routes (index {})",
                    platform::windows_tools::TUN_ADAPTER_NAME, device->index);
  }
  return true;
}

// Blocks until the child has exited or been ended by force, and so belongs on a blocking thread.
// Without a child it only resets the flags and joins threads left in ENDED_TASKS.
void stop() {
  // Set before the slot is emptied, for a watchdog that notices the exit first.
  STOP_REQUESTED.exchange(true);
  ALIVE.exchange(false);
  {
    std::lock_guard lock(WATCH_MUTEX);
    DEVICE_WATCH.reset();
    READY.exchange(false);
  }
  // Out of the slot first, so that its watchdog finds the slot empty and
  // stays silent; the stop itself runs without the lock.
  Released taken;
  {
    std::lock_guard lock(HANDLE_MUTEX);
    taken.running = std::move(TUN2PROXY_HANDLE);
    TUN2PROXY_HANDLE.reset();
    taken.ended = std::exchange(ENDED_TASKS, nullptr);
  }
  // Runs while the record is still held, as the stop needs the child and its launcher. The record
  // goes at the end of the function, which joins the child's threads.
  if (taken.running) graceful_stop_or_kill(*taken.running);
}

// Empty until a start has succeeded. A stop leaves the value in place, so the reactor must check
// the connection itself before it uses it.
std::optional<StartParams> last_start_params() {
  std::lock_guard lock(params_mutex());
  return last_params_slot();
}

bool is_alive() { return ALIVE.load(); }

std::size_t running_watchdogs() { return WATCHDOGS.load(); }

base::runtime::Task<void> tun2proxy_reactor(base::AppHandle app, std::string payload,
                                            ConnectedReader is_connected) {
  // A missing reader and a failed reading both count as not connected, and nothing is restarted.
  Result<bool> connected = is_connected ? is_connected(app) : Result<bool>(false);
  if (!connected || !*connected) co_return;

  std::optional<StartParams> params = last_start_params();
  if (!params) {
    base::log::warn(LOG_TARGET, "[tun2proxy reactor] no last_start_params — cannot restart");
    co_return;
  }
  base::log::warn(LOG_TARGET,
                  "[tun2proxy reactor] restarting tun2proxy (proxy_port={}, bypass={} entries, "
                  "payload={})",
                  params->proxy_port, params->bypass.size(), payload);
  auto starting = start(app, params->bypass, params->proxy_port);
  Result<std::uint32_t> started = co_await std::move(starting);
  if (started) {
    // A disconnect that began meanwhile stopped the helper before this one
    // was in the slot (or not at all): asked again now that it is, so no
    // helper outlives the connection it was restarted for.
    Result<bool> still = is_connected ? is_connected(app) : Result<bool>(false);
    // A failed reading counts as disconnected here as well, so in doubt the new helper is stopped.
    if (!still || !*still) {
      base::log::warn(LOG_TARGET,
                      "[tun2proxy reactor] disconnected during the restart; stopping pid={}",
                      *started);
      // On the blocking pool, since the stop may wait seconds for the helper to exit.
      base::runtime::Task<bool> stopping = app.services().runtime().run_blocking([] {
        stop();
        return true;
      });
      co_await std::move(stopping);
      co_return;
    }
    (void)app.emit(RESTARTED_EVENT, *started);
    co_return;
  }
  // The restart is tried once per call; the failure goes to the log and, with its message, out as
  // an event.
  base::log::error(LOG_TARGET,
                   "[tun2proxy reactor] restart FAILED: {}. Tunnel is degraded — apps will bypass "
                   "TUN.",
                   started.error().message);
  (void)app.emit(RESTART_FAILED_EVENT, started.error().message);
}

}  // namespace core::tun2proxy_runner
