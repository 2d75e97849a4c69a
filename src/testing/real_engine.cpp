#include "testing/real_engine.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "platform/process.h"
#include "testing/files.h"
#include "testing/standin.h"
#include "testing/wine.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace testing_support {
namespace {

constexpr const char* UNSHARE = "/usr/bin/unshare";

// The command that runs `arguments` of the engine in a network namespace of
// its own (a user namespace too when not root), or nothing.
std::vector<std::string> isolating_prefix() {
#ifdef _WIN32
  return {};
#else
  std::error_code error;
  if (!std::filesystem::exists(UNSHARE, error)) return {};
  if (::geteuid() == 0) return {UNSHARE, "--net", "--"};
  return {UNSHARE, "--map-root-user", "--net", "--"};
#endif
}

// Whether the prefix works here (user namespaces may be switched off).
bool prefix_runs(const std::vector<std::string>& prefix) {
  if (prefix.empty()) return false;
  auto launcher = platform::make_process_launcher();
  std::vector<std::string> arguments(prefix.begin() + 1, prefix.end());
  arguments.push_back("/bin/true");
  auto child =
      launcher->launch({.program = base::utf8::to_path(prefix.front()), .arguments = arguments});
  if (!child) return false;
  auto code = (*child)->wait();
  return code && *code == 0;
}

// Set by a caller that runs the whole test in a network namespace of its own
// with only a loopback device, up (the Windows tree's tests under wine).
bool isolated_by_caller() {
  const char* value = std::getenv("TESSAL_REAL_ENGINE_ISOLATED");
  return value != nullptr && std::string_view(value) == "1";
}

// What runs before the engine's own command line: nothing when the caller
// isolated this process, else the isolating prefix (with `lo_up`, a shell
// that brings the namespace's loopback device up first).
std::vector<std::string> command_prefix(bool lo_up) {
  if (isolated_by_caller()) return {};
  std::vector<std::string> command = isolating_prefix();
  if (lo_up && !command.empty()) {
    for (const char* part : {"/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""}) {
      command.push_back(part);
    }
  }
  return command;
}

// Under wine 8 a Go program cannot start without bcryptprimitives.dll in the
// system folder: the test's own copy is put there once.
void prepare_system() {
#ifdef _WIN32
  static const bool prepared = [] {
    if (!running_under_wine()) return true;
    wchar_t system_dir[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system_dir, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return false;
    const std::filesystem::path target = std::filesystem::path(system_dir) / "bcryptprimitives.dll";
    std::error_code error;
    if (std::filesystem::exists(target, error)) return true;
    return std::filesystem::copy_file(TESSAL_WINE_PRNG_DLL, target, error);
  }();
  (void)prepared;
#endif
}

}  // namespace

std::filesystem::path real_singbox() { return TESSAL_REAL_SINGBOX; }

std::filesystem::path real_tun2proxy() { return TESSAL_REAL_TUN2PROXY; }

base::ShippedFiles real_engine_shipped_files() {
  return {.executable_dir = real_singbox().parent_path(),
          .resource_dir = {},
          .singbox_sha256 = std::string(REAL_SINGBOX_SHA256)};
}

std::string start_unavailable() { return isolation_unavailable(); }

std::size_t concurrent_starts() { return isolated_by_caller() ? 1 : 4; }

std::string isolation_unavailable() {
  if (isolated_by_caller()) return {};
  static const bool runs = prefix_runs(isolating_prefix());
  if (runs) return {};
#ifdef _WIN32
  return "the engine cannot be run in a network namespace of its own on Windows";
#else
  return "unshare --net does not run here";
#endif
}

namespace {

// Starts `sing-box --disable-color <subcommand> -c <file>` on `document`
// (written into `dir` under `name`), isolated; `lo_up` brings the namespace's
// loopback device up first.
Result<std::unique_ptr<platform::ChildProcess>> launch_engine(const char* subcommand,
                                                              const base::json::Value& document,
                                                              const std::filesystem::path& dir,
                                                              const std::string& name, bool lo_up,
                                                              platform::LaunchSpec spec) {
  const std::filesystem::path file = dir / base::utf8::to_path(name);
  write_file(file, base::json::to_pretty(document));
  prepare_system();
  std::vector<std::string> command = command_prefix(lo_up);
  command.push_back(base::utf8::path_text(real_singbox()));
  for (const char* argument : {"--disable-color", subcommand, "-c"}) command.push_back(argument);
  command.push_back(base::utf8::path_text(file));
  spec.program = base::utf8::to_path(command.front());
  spec.arguments.assign(command.begin() + 1, command.end());
  // The engine is never asked when wine fails to create its process: it is
  // asked again.
  return launch_past_wine_creation_failure(*platform::make_process_launcher(), spec);
}

}  // namespace

Result<CheckOutcome> real_check(const base::json::Value& document, const std::filesystem::path& dir,
                                const std::string& name) {
  auto child = launch_engine(
      "check", document, dir, name, false,
      {.stdout_mode = platform::StreamMode::Pipe, .stderr_mode = platform::StreamMode::Pipe});
  if (!child) return child.error();
  CheckOutcome outcome;
  std::string out;
  std::thread reader([&] {
    if (auto stream = (*child)->take_stdout()) out = read_to_end(*stream);
  });
  if (auto stream = (*child)->take_stderr()) outcome.output = read_to_end(*stream);
  reader.join();
  outcome.output += out;
  auto code = (*child)->wait_timeout(std::chrono::minutes(1));
  if (!code) return code.error();
  if (!*code) {
    (void)(*child)->kill();
    return Error{"sing-box check did not end within a minute"};
  }
  outcome.exit_code = **code;
  return outcome;
}

Result<StartOutcome> real_start(base::json::Value document, const std::filesystem::path& dir,
                                const std::string& name) {
  if (!document.is_object()) document = base::json::Value::object();
  if (!document.contains("log") || !document["log"].is_object())
    document["log"] = base::json::Value::object();
  document["log"]["level"] = "info";
  // A fresh namespace's loopback device is down.
  auto child = launch_engine(
      "run", document, dir, name, true,
      {.stderr_mode = platform::StreamMode::Pipe, .tree = platform::ProcessTree::Contained});
  if (!child) return child.error();
  auto stream = (*child)->take_stderr();
  StartOutcome outcome;
  // The reader ends at the started line or at the end of the stream; a
  // watchdog ends a run that gives neither.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) (void)(*child)->kill();
  });
  char buffer[4096];
  while (stream) {
    auto got = stream->read(buffer);
    if (!got || *got == 0) break;
    outcome.output.append(buffer, *got);
    if (outcome.output.find("sing-box started") != std::string::npos) {
      outcome.started = true;
      break;
    }
  }
  done = true;
  watchdog.join();
  (void)(*child)->kill();
  (void)(*child)->wait();
  return outcome;
}

}  // namespace testing_support
