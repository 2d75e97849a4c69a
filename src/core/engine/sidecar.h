#pragma once

// The proxy engine (sing-box) as one child process: its record (status, pid,
// TUN flag and the retained process), the error texts of every engine
// operation, the engine's local ports and controller secret (held with the
// record, one set per application), and the operations that check, start,
// health-check, switch, stop and restart it.
// `SidecarManager` groups the operations; it holds nothing, and each one that
// needs the record is handed the managed lock. The record is touched only for
// a few field accesses under that lock, never across a wait, a child process
// or a request. Every kill goes through the process handle kept since the
// launch (a job object on Windows, the process group on Linux), never by a
// pid that may have been reused. Log target "tessal_lib::core::sidecar".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/app_handle.h"
#include "base/poison_lock.h"
#include "base/result.h"
#include "platform/file_digest.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "runtime/runtime.h"

namespace base {
class Services;
}

namespace core::sidecar {

// The controller secret of the document the running engine was started with:
// start stores it once the engine answers its health check, so a document
// that was generated but never run (or whose start failed) does not change the
// secret the controller requests send. Empty while no engine with a secret has
// run.
class ClashApiSecret {
 public:
  std::string get() const {
    std::lock_guard lock(mutex_);
    return secret_;
  }
  void set(std::string secret) {
    std::lock_guard lock(mutex_);
    secret_ = std::move(secret);
  }

 private:
  mutable std::mutex mutex_;
  std::string secret_;
};

// The engine status.
struct SidecarStatus {
  enum class Kind { Starting, Running, Stopping, Stopped, Error };
  Kind kind = Kind::Stopped;
  // The reason, for Error only.
  std::string message;

  static SidecarStatus error(std::string message) { return {Kind::Error, std::move(message)}; }
  bool is(Kind k) const { return kind == k; }
  // "Starting", "Running", "Stopping", "Stopped", or Error("...") with the
  // message quoted and escaped (\" \\ \n \r \t \0, other control characters
  // as \u{hex}), all on one line.
  std::string text() const;

  bool operator==(const SidecarStatus&) const = default;
};

// The engine process record.
struct SidecarState {
  SidecarStatus status;
  // The engine started last; empty when none is known.
  std::optional<std::uint32_t> pid;
  // The TUN flag of the last start (a restart starts again with it).
  bool tun_mode = false;
  // The launched engine, set and emptied together with `pid`. Whoever takes it
  // out of the record owns the kill; the exit watcher touches the record only
  // while it still holds the watcher's own process.
  std::shared_ptr<platform::ChildProcess> process;
  // An engine that ended on its own, left here by its exit watcher (which
  // cannot wait for its own thread) until the next start, stop or reset lets
  // go of it and so joins its threads.
  std::shared_ptr<platform::ChildProcess> ended;
  // Bumped by every start's Starting mark and every ordered kill (a stop, a
  // fast restart, a reset), never by an engine's own end: a start tells by
  // it whether the record is still the one it marked.
  std::uint64_t generation = 0;
  // The validation run (`check -c`) of the start under way, while it runs; a
  // stop ends it with the engine.
  std::shared_ptr<platform::ChildProcess> check;
};

// The durations of the engine operations, shortened by tests.
struct EngineTimings {
  // Health check after launch: attempts, the wait before each, the limit per
  // request; then the pause between killing an engine that never answered
  // and the final status. The first waits are shorter, doubling from
  // health_first_wait up to health_interval, so an engine that is up within
  // a few tens of milliseconds is seen then; those early attempts fail at
  // debug level (the engine is still starting).
  int health_attempts = 90;
  std::chrono::milliseconds health_first_wait{5};
  std::chrono::milliseconds health_interval{100};
  std::chrono::milliseconds health_request_timeout{1000};
  std::chrono::milliseconds orphan_settle{500};
  // The pause of restart between stop and start.
  std::chrono::milliseconds restart_pause{500};
  // The validation run, bounded as every tool run is: ended and reported
  // when it takes longer.
  std::chrono::milliseconds check_time_limit{20000};
  // The selector switch request.
  std::chrono::milliseconds switch_timeout{5000};
  // The controller wait: attempts, the wait before each, the limit per request.
  int controller_attempts = 30;
  std::chrono::milliseconds controller_interval{200};
  std::chrono::milliseconds controller_request_timeout{2000};
};

// The wait before health-check attempt `attempt` (the first is 1):
// health_first_wait, doubled at each attempt, never above health_interval.
std::chrono::milliseconds health_check_wait(const EngineTimings& timings, int attempt);

// The mutex around the one engine record, with the poisoned mark: a body that
// ends by an exception while holding it poisons it for good. Also carries the
// timings of the operations on the record, and the engine's values that are
// read without the mutex: its local ports, the shutdown and restart flags,
// the controller secret in use and the remembered digests. One per
// application, shared by the managed state
// (commands::sidecar_commands::SidecarState) and the tasks of a running
// engine; thread-safe.
class SidecarLock {
 public:
  explicit SidecarLock(EngineTimings timings = {}) : timings_(timings) {}

  bool is_poisoned() const { return poisoned_.load(); }
  const EngineTimings& timings() const { return timings_; }

  // The engine's local ports on 127.0.0.1 that the last connect allocated:
  // the SOCKS inbound, the HTTP inbound and the controller API. They keep
  // their values after a disconnect; 1080, 1081 and 9090 until first written.
  std::atomic<std::uint16_t> ACTIVE_SOCKS_PORT{1080};
  std::atomic<std::uint16_t> ACTIVE_HTTP_PORT{1081};
  std::atomic<std::uint16_t> CLASH_API_PORT{9090};

  // Stores the three ports, in this order.
  void set_active_ports(std::uint16_t socks, std::uint16_t http, std::uint16_t clash_api) {
    ACTIVE_SOCKS_PORT = socks;
    ACTIVE_HTTP_PORT = http;
    CLASH_API_PORT = clash_api;
  }
  void set_clash_api_port(std::uint16_t port) { CLASH_API_PORT = port; }
  std::uint16_t clash_api_port() const { return CLASH_API_PORT; }
  std::uint16_t active_socks_port() const { return ACTIVE_SOCKS_PORT; }
  std::uint16_t active_http_port() const { return ACTIVE_HTTP_PORT; }

  // "http://127.0.0.1:<CLASH_API_PORT>", no trailing slash.
  std::string clash_api_base() const;

  // Set just before every kill of the engine that the system orders itself;
  // cleared by start when it marks the engine Starting.
  std::atomic<bool> INTENTIONAL_SHUTDOWN{false};
  // True for exactly the duration of a fast restart (see RestartGuard).
  std::atomic<bool> RESTART_IN_PROGRESS{false};

  // The controller secret of the running engine's document (see
  // ClashApiSecret).
  ClashApiSecret CLASH_API_SECRET;

  // The digests of the engine executables that start has checked, remembered
  // while a change of each file would be noticed (platform::FileDigests: on
  // Linux while a read lease on it stands, on Windows while the file is held
  // shared for reading only, which stop lets go of).
  platform::FileDigests ENGINE_DIGESTS;

  // The runtime whose blocking pool the engine's kills run on, so that a stop
  // holds no worker while it waits for the engine's end; without one (a lock
  // of its own in a test) the stop waits on its caller. Set once by the
  // connection's owner before any engine runs.
  void use_services(std::weak_ptr<const base::Services> services) {
    std::lock_guard guard(listeners_mutex_);
    services_ = std::move(services);
  }
  std::shared_ptr<const base::Services> services() const {
    std::lock_guard guard(listeners_mutex_);
    return services_.lock();
  }

  // Told of every end of an engine that nobody ordered (no stop, shutdown or
  // fast restart under way), on its exit watcher's thread once the record has
  // let go of it, with the record's generation at that end. While a listener
  // is set it announces the end to the page itself; without one the watcher
  // emits "Error". Set once by the connection's owner.
  using EndListener = std::function<void(const base::AppHandle& app, std::uint64_t generation)>;
  void on_unexpected_end(EndListener listener) {
    std::lock_guard guard(listeners_mutex_);
    end_listener_ = std::move(listener);
  }
  EndListener end_listener() const {
    std::lock_guard guard(listeners_mutex_);
    return end_listener_;
  }

  // Runs `body(record)` under the mutex; nothing when the lock is poisoned
  // (the body does not run). A void body gives true when it ran.
  template <class Body>
  auto with(Body&& body) {
    return locked(std::forward<Body>(body), false);
  }
  // The same, also when the lock is poisoned.
  template <class Body>
  auto with_ignoring_poison(Body&& body) {
    return locked(std::forward<Body>(body), true);
  }

 private:
  template <class Body>
  auto locked(Body&& body, bool ignore_poison) {
    using Returned = std::invoke_result_t<Body&, SidecarState&>;
    std::lock_guard guard(mutex_);
    const bool refuse = poisoned_.load() && !ignore_poison;
    try {
      if constexpr (std::is_void_v<Returned>) {
        if (refuse) return false;
        body(record_);
        return true;
      } else {
        if (refuse) return std::optional<Returned>();
        return std::optional<Returned>(body(record_));
      }
    } catch (...) {
      poisoned_.store(true);
      throw;
    }
  }

  EngineTimings timings_;
  mutable std::mutex listeners_mutex_;
  std::weak_ptr<const base::Services> services_;
  EndListener end_listener_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  SidecarState record_;
};

// Created by the fast restart right after it sets RESTART_IN_PROGRESS of
// `lock`; clears the flag however the restart ends (an error, an exception, a
// dropped task).
class RestartGuard {
 public:
  explicit RestartGuard(SidecarLock& lock) : lock_(lock) {}
  RestartGuard(const RestartGuard&) = delete;
  RestartGuard& operator=(const RestartGuard&) = delete;
  ~RestartGuard() { lock_.RESTART_IN_PROGRESS = false; }

 private:
  SidecarLock& lock_;
};

// The error texts of the engine operations; each crosses every boundary as
// its message.
struct SidecarError {
  static Error binary_not_found(std::string_view location);
  static Error integrity_check_failed(std::string_view expected, std::string_view actual);
  static Error already_running();
  static Error not_running();
  // Names the controller port that is actually busy.
  static Error port_in_use(std::uint16_t port);
  static Error health_check_failed(std::uint32_t attempts, std::string_view reason);
  static Error io(std::string_view text);
  static Error http(std::string_view text);
  // "poisoned lock: another task failed inside".
  static Error poisoned();
};

// The location start reports when no executable is found.
inline constexpr std::string_view ANY_CANDIDATE_LOCATION = "(any candidate location)";

// Checks `path` against `expected` (64 lower-case hex digits): success, or
// "integrity check failed: expected={} got={}" / "integrity check failed: {}"
// (a read failure, "IO error: ..."). An empty expected digest passes without
// reading the file, with the warning "baked hash empty; skipping verification
// for {}". The comparison is exact and takes the same time wherever the
// digests differ. Any thread.
Result<void> verify_file_against_baked_hash(const std::filesystem::path& path,
                                            std::string_view expected);

// The same check with the file's digest from `digests` (start gives its
// lock's ENGINE_DIGESTS), read again when the file is not the one remembered.
// The same texts.
Result<void> verify_file_against_baked_hash(const std::filesystem::path& path,
                                            std::string_view expected,
                                            platform::FileDigests& digests);

// Reads the digest of the engine that start would find into the ENGINE_DIGESTS
// of `lock`, so that a start soon after finds it there, unless those digests
// were let go of since `since` (their mark when the reading was decided on).
// Nothing without an engine or a digest to check against. Blocks the caller.
void read_engine_digest_ahead(const base::AppHandle& app, SidecarLock& lock, std::uint64_t since);

// One GET /configs of the controller at 127.0.0.1:`port`, without a proxy,
// with the secret when it is not empty: the answer's status code, or the
// client's error. Blocks the caller.
Result<int> controller_status(platform::HttpClient& client, std::uint16_t port,
                              std::chrono::milliseconds timeout, const std::string& secret);

class SidecarManager {
 public:
  // The current status; Error("lock poisoned") on a poisoned lock.
  static SidecarStatus status(SidecarLock& lock);
  // The current pid; nothing on a poisoned lock.
  static std::optional<std::uint32_t> pid(SidecarLock& lock);
  // Anything but Stopped becomes Stopped with no pid (and no process); a
  // Stopped record, or a poisoned lock, is left as it is. For the connect
  // flow, so that a record left by an engine killed from outside does not
  // block the start. Returns the process the record held (null when none),
  // taken out as for a kill the system orders itself: the caller ends it
  // (end_engine), since a live engine dropped here would run on unowned.
  static std::shared_ptr<platform::ChildProcess> force_reset_to_stopped(SidecarLock& lock);
  // Ends `process` with its descendants and waits (at most 2 s) for it, so
  // that its ports are free when the caller goes on. Blocks the caller;
  // nothing for a null process.
  static void end_engine(const std::shared_ptr<platform::ChildProcess>& process);
  // Whether a listening socket can be opened on 127.0.0.1 at `port`.
  static bool is_port_bindable(std::uint16_t port);
  // The file's SHA-256 as 64 lower-case hex digits, or "IO error: {}".
  static Result<std::string> compute_file_hash(const std::filesystem::path& path);

  // Finds the engine once, checks its digest (a failure marks the record
  // Error even while an engine runs), refuses a second start and a busy
  // controller port, validates `config_path` with `check -c`, launches that
  // same executable with `run -c` (the null device without a path) and waits
  // for its controller to answer. Success means the controller answers at
  // the lock's CLASH_API_PORT; the secret of the document then becomes its
  // CLASH_API_SECRET.
  // A failure after the Starting mark leaves Error with the returned text.
  static base::runtime::Task<Result<void>> start(base::AppHandle app,
                                                 std::shared_ptr<SidecarLock> lock,
                                                 std::optional<std::filesystem::path> config_path,
                                                 bool tun_mode);

  // Stops a Starting or Running engine: takes its process (and a validation
  // run under way) out of the record, marks it Stopping, kills it with its
  // descendants and writes Stopped.
  // "sing-box sidecar is not running" for any other status.
  static base::runtime::Task<Result<void>> stop(std::shared_ptr<SidecarLock> lock);

  // Takes the engine's process and pid out of the record, marks it Stopping
  // and sets INTENTIONAL_SHUTDOWN, for a caller that kills it itself (stop, the
  // fast restart). Nothing when the lock is poisoned; a null process when the
  // record holds none.
  static std::optional<std::shared_ptr<platform::ChildProcess>> take_for_kill(SidecarLock& lock);

  // Polls GET /configs at the CLASH_API_PORT of `lock` (read at every
  // attempt) with `secret`, after a wait before each attempt, until a 2xx
  // answer; otherwise
  // "Health check failed after {} attempts: sing-box did not respond at
  // /configs". Every other answer and every failed request is logged as a
  // warning. `ended`, when given, is asked (on a blocking thread) after each
  // attempt without a 2xx answer: a reason means the engine is gone, and the
  // check fails at once with "Health check failed after {} attempts: {}"
  // (the attempts made so far, the reason). Start's reason is "sing-box
  // exited with code {} during start-up", followed by "; stderr tail:\n" and
  // the engine's last (at most 8) non-blank standard-error lines when it wrote
  // any.
  static base::runtime::Task<Result<void>> wait_for_health_check(
      base::AppHandle app, std::shared_ptr<const SidecarLock> lock, EngineTimings timings,
      std::string secret, std::function<std::optional<std::string>()> ended = {});

  // Points the selector `proxy-out` of the running engine at `server_id`
  // through PUT /proxies/proxy-out at the controller of `lock`, with the
  // running document's secret. Errors:
  // "Failed to build HTTP client: {}", "PUT /proxies request failed: {}",
  // "PUT /proxies returned {} {}: {}" (status, phrase, body).
  static base::runtime::Task<Result<void>> switch_proxy(
      base::AppHandle app, std::shared_ptr<const SidecarLock> lock, std::string server_id,
      std::chrono::milliseconds timeout = EngineTimings{}.switch_timeout);

  // Stops the engine (whatever that answers), pauses, and starts it again
  // with `config_path` and the TUN flag of the last start (false on a
  // poisoned lock). The start's error, unchanged.
  static base::runtime::Task<Result<void>> restart(
      base::AppHandle app, std::shared_ptr<SidecarLock> lock,
      std::optional<std::filesystem::path> config_path);

  // Receives each line the engine writes on standard error and hands it to
  // the log classifier (core/engine/sidecar_log.h), masked with the
  // controller secret of `lock`.
  static void log_singbox_stderr_line(const base::AppHandle& app, const SidecarLock& lock,
                                      const std::string& line);
};

}  // namespace core::sidecar
