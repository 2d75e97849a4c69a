#pragma once

// Running the stand-ins of the external programs in tests: their scripts (the
// JSON file named by TESSAL_STANDIN_SCRIPT in the child's environment), their
// records, and reading a child's output to the end. For tests only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "platform/process.h"
#include "platform/tun_mode.h"
#include "runtime/services.h"
#include "testing/reserved_ports.h"

namespace testing_support {

// The environment variable through which a stand-in finds its script.
inline constexpr const char* STANDIN_SCRIPT_ENV = "TESSAL_STANDIN_SCRIPT";

// The SHA-256 of the sing-box stand-in as built, computed by the build.
extern const std::string_view SINGBOX_STANDIN_SHA256;

// Test services' shipped files: the stand-in's folder as the executable's
// directory (no resource directory) and the stand-in's digest.
base::ShippedFiles standin_shipped_files();

// The real process launcher, adding the environment entry of the current
// stand-in script (if any) to every child, for code under test that starts
// the stand-ins itself. Thread-safe.
class StandinScriptLauncher final : public platform::ProcessLauncher {
 public:
  StandinScriptLauncher() : real_(platform::make_process_launcher()) {}
  // Every later child reads `script` (written to `file`); nothing: no script.
  void set_script(const std::filesystem::path& file, const base::json::Value& script);
  void clear_script();
  Result<std::unique_ptr<platform::ChildProcess>> launch(const platform::LaunchSpec& spec) override;

 private:
  std::unique_ptr<platform::ProcessLauncher> real_;
  std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> entry_;
};

// `launcher`'s launch of `spec`, once more when wine's process creation
// failed before the program ran at all, which it does now and then on a busy
// machine ("wine client error: sendmsg: Bad file descriptor", then
// ERROR_INTERNAL_ERROR). Elsewhere, and for any other failure, a single launch.
Result<std::unique_ptr<platform::ChildProcess>> launch_past_wine_creation_failure(
    platform::ProcessLauncher& launcher, const platform::LaunchSpec& spec);

// The tun2proxy stand-in's device as the runner's device lookup
// (RunnerSettings::find_device) sees it: the stand-in's "device_file" `file`,
// while it holds the pid of a running process, is a device of that index, up
// with its routes. Any name is looked up in that one file.
std::function<std::optional<platform::tun_mode::TunnelDevice>(std::string_view)>
standin_tunnel_device(std::filesystem::path file);

// Writes `script` to `file` and returns the environment entry that names it,
// for LaunchSpec::environment.
std::pair<std::string, std::string> write_standin_script(const std::filesystem::path& file,
                                                         const base::json::Value& script);

// Every line of `file` parsed as JSON (a stand-in's runs file); an unreadable
// file gives none, a line that is not JSON gives null.
std::vector<base::json::Value> read_json_lines(const std::filesystem::path& file);

// `text` with the UTC time taken out of every tun2proxy log line head
// ("[2026-03-01T08:15:02Z INFO  tun2proxy]" becomes "[INFO  tun2proxy]"), for
// comparing a helper's words exactly.
std::string without_log_times(std::string_view text);

// Everything the stream yields until its end (or a read error).
std::string read_to_end(platform::ReadStream& stream);

// Writes "sing-box-config.json" into `dir`: the smallest document the engine
// runs, a SOCKS inbound on `socks_port`, a selector over direct and the
// controller on `controller_port` with the secret "k". Returns its path.
std::filesystem::path write_minimal_engine_config(const std::filesystem::path& dir,
                                                  std::uint16_t socks_port,
                                                  std::uint16_t controller_port);

// Copies of the sing-box stand-in that serve only a controller, each on its
// own loopback port, as engines an earlier run left behind; killed when this
// goes away.
class ControllerStandins {
 public:
  ControllerStandins(platform::ProcessLauncher& launcher, std::filesystem::path documents_dir)
      : launcher_(launcher), documents_dir_(std::move(documents_dir)) {}
  ControllerStandins(const ControllerStandins&) = delete;
  ControllerStandins& operator=(const ControllerStandins&) = delete;
  ~ControllerStandins();

  // Starts `program` with a document (written to the documents folder) whose
  // controller listens on 127.0.0.1:`port`, and waits until the machine's
  // listener table shows that very process there (a test failure is recorded
  // when it does not). Null when it cannot be started.
  platform::ChildProcess* serve(const std::filesystem::path& program, std::uint16_t port);

 private:
  platform::ProcessLauncher& launcher_;
  std::filesystem::path documents_dir_;
  std::vector<std::unique_ptr<platform::ChildProcess>> children_;
};

// Writes an engine document whose controller listens on 127.0.0.1:`port`
// (its folder made first).
void write_controller_document(const std::filesystem::path& file, std::uint16_t port);

// Whether the machine's listener table shows process `pid` on `port` within
// the usual wait.
bool listens_on(std::uint32_t pid, std::uint16_t port);

#ifndef _WIN32
// An engine whose Tessal is gone: `program run -c document` (the document
// written for `port`) started through a shell that leaves it behind, so that
// whoever adopts it is not this process; waited for until it listens. Killed
// when this goes away.
class OrphanEngine {
 public:
  OrphanEngine(platform::ProcessLauncher& launcher, const std::filesystem::path& program,
               const std::filesystem::path& document, std::uint16_t port);
  OrphanEngine(const OrphanEngine&) = delete;
  OrphanEngine& operator=(const OrphanEngine&) = delete;
  ~OrphanEngine();

  // 0 when it could not be started.
  std::uint32_t pid() const { return pid_; }
  bool ends_within(std::chrono::milliseconds limit) const;
  bool running() const { return !ends_within(std::chrono::milliseconds(0)); }

 private:
  std::uint32_t pid_ = 0;
  int pidfd_ = -1;
};
#endif

}  // namespace testing_support
