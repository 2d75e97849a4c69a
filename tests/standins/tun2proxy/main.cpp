// A stand-in for tun2proxy, built for tests only. It takes exactly the command
// line Tessal starts the tunnel helper with, writes tun2proxy 0.8.7's log
// lines ("[<UTC time> LEVEL target] text"), brings up its "device" (a file, as
// below) and ends on the gentle stop (Ctrl-Break on Windows, SIGINT on Linux)
// with tun2proxy's closing lines. Like tun2proxy it writes its "Beginning #"
// line only when a first connection enters the tunnel, which here is only
// when the script says so. It creates no device and changes nothing on the
// machine.
//
// What a test needs beyond that comes from the JSON file named by the
// environment variable TESSAL_STANDIN_SCRIPT, from its object "tun2proxy":
//   "stderr": [text | {"hex": "..."}]  written first (before tun2proxy's two
//                                      start lines), verbatim, in order
//   "device_file": PATH                once the device is up, PATH holds the
//                                      stand-in's pid; removed when it ends
//   "ready": false                     the device never comes up (a session
//                                      line may come all the same)
//   "ready_after_ms": N                the device comes up N ms after the start
//   "session_after_ms": N              a first connection enters the tunnel N ms
//                                      after the start (once the device is up):
//                                      the "Beginning #" line
//   "conflict_runs": N                 runs 1 to N fail at once as if the adapter
//                                      already existed, with exit code 1 (the run
//                                      number is counted in "runs_file")
//   "exit_after_ms": N                 end on its own N ms after the start ...
//   "exit_when_file": PATH             end on its own once PATH exists (checked
//                                      after its scripted steps) ...
//   "exit_code": C                     ... with exit code C (default 1)
//   "ignore_stop": true                carry on after the gentle stop
//   "stop_exit_code": C                exit code after the gentle stop (default 0)
//   "stdout_bytes": N                  write N bytes to standard output first
//   "runs_file": PATH                  append one line {"pid":..,"args":[..]} per run
// Exit code 2: the command line is not the one tun2proxy is started with;
// 3: the script cannot be read.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/paths.h"
#include "system.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* READY_LINE = "Beginning #0 TCP 10.0.0.33:49152 -> 10.0.0.1:443";
constexpr const char* CONFLICT_LINE =
    "WintunCreateAdapter failed: Cannot create a file when that file already exists. (os error "
    "183)";

void write_stderr(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

void say(const std::string& line) { write_stderr(line + "\n"); }

// One line of tun2proxy's log: "[2026-03-01T08:15:02Z INFO  tun2proxy] text".
void log_line(const char* level, const char* target, const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  say(std::string("[") + stamp + " " + level + " " + target + "] " + text);
}

std::optional<std::string> from_hex(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  if (digits.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = digits.substr(i, 2);
    const long value = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

// The arguments tun2proxy is started with: --proxy socks5://127.0.0.1:PORT
// --setup --tun tessal-tun --verbosity info, then --bypass ENTRY pairs.
std::optional<std::string> check_command_line(const std::vector<std::string>& args) {
  const std::vector<std::string> fixed = {"--proxy",     "",    "--setup", "--tun", "tessal-tun",
                                          "--verbosity", "info"};
  if (args.size() < fixed.size())
    return "expected at least " + std::to_string(fixed.size()) + " arguments, got " +
           std::to_string(args.size());
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    if (i == 1) continue;
    if (args[i] != fixed[i])
      return "argument " + std::to_string(i + 1) + ": expected " + fixed[i] + ", got " + args[i];
  }
  const std::string prefix = "socks5://127.0.0.1:";
  const std::string& proxy = args[1];
  const std::string port = proxy.substr(std::min(prefix.size(), proxy.size()));
  if (proxy.rfind(prefix, 0) != 0 || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) == 0 ||
      std::stoi(port) > 65535) {
    return "argument 2: expected socks5://127.0.0.1:<port>, got " + proxy;
  }
  for (std::size_t i = fixed.size(); i < args.size(); i += 2) {
    if (args[i] != "--bypass" || i + 1 >= args.size()) {
      return "argument " + std::to_string(i + 1) + ": expected --bypass and an entry";
    }
  }
  return std::nullopt;
}

// The script's "tun2proxy" object, or an empty one without a script.
std::optional<base::json::Value> read_script() {
  const std::optional<std::string> path = platform::environment_variable("TESSAL_STANDIN_SCRIPT");
  if (!path || path->empty()) return base::json::Value::object();
  std::ifstream in(base::utf8::to_path(*path), std::ios::binary);
  if (!in) {
    say("tun2proxy-standin: cannot open script " + *path);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto script = base::json::parse(text.str());
  if (!script || !script->is_object()) {
    say("tun2proxy-standin: script is not a JSON object" +
        (script ? std::string() : ": " + script.error().message));
    return std::nullopt;
  }
  auto section = script->find("tun2proxy");
  if (section == script->end()) return base::json::Value::object();
  return *section;
}

// Appends this run to the runs file; returns the run's number (1 for the first).
int record_run(const std::string& path, const std::vector<std::string>& args) {
  int previous = 0;
  {
    std::ifstream in(base::utf8::to_path(path));
    std::string line;
    while (std::getline(in, line)) ++previous;
  }
  base::json::Value recorded = base::json::Value::array();
  for (const std::string& arg : args) recorded.push_back(base::utf8::to_lossy(arg));
  base::json::Value record = {{"pid", platform::process_id()}, {"args", recorded}};
  std::ofstream out(base::utf8::to_path(path), std::ios::app | std::ios::binary);
  out << base::json::to_compact(record) << "\n";
  return previous + 1;
}

// The stand-in's device: its file holds the pid while the device is up and
// goes when the stand-in ends.
class Device {
 public:
  explicit Device(const std::string& file) : file_(base::utf8::to_path(file)) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    if (up_) {
      std::error_code ignored;
      std::filesystem::remove(file_, ignored);
    }
  }
  void bring_up() {
    if (file_.empty() || up_) return;
    // Written beside and renamed, so a reader never sees half of it. A file
    // that a killed stand-in left is removed first: on Windows a rename does
    // not replace it. Neither succeeds on Windows while a test reads that
    // file, so both are tried again until the rename goes through.
    std::filesystem::path staging = file_;
    staging += ".tmp";
    std::ofstream(staging, std::ios::binary | std::ios::trunc) << platform::process_id();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::error_code ignored;
      std::error_code renamed;
      std::filesystem::remove(file_, ignored);
      std::filesystem::rename(staging, file_, renamed);
      if (!renamed || std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    up_ = true;
  }

 private:
  std::filesystem::path file_;
  bool up_ = false;
};

bool sleep_unless_stopped(Clock::time_point until, bool honour_stop) {
  while (Clock::now() < until) {
    if (honour_stop && standin::stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = Clock::now();
  standin::watch_for_stop();
  const std::vector<std::string> args = platform::own_arguments(argc, argv);

  auto script = read_script();
  if (!script) return 3;
  const base::json::Value& s = *script;

  int run = 1;
  if (auto runs_file = s.value("runs_file", std::string()); !runs_file.empty()) {
    run = record_run(runs_file, args);
  }
  if (auto fault = check_command_line(args)) {
    say("error: " + *fault);
    return 2;
  }

  if (const auto bytes = s.value("stdout_bytes", 0); bytes > 0) {
    const std::string chunk(4096, 'o');
    for (long long left = bytes; left > 0; left -= static_cast<long long>(chunk.size())) {
      std::fwrite(chunk.data(), 1, std::min<std::size_t>(chunk.size(), left), stdout);
    }
    std::fflush(stdout);
  }
  for (const auto& item : s.value("stderr", base::json::Value::array())) {
    if (item.is_string()) {
      write_stderr(item.get<std::string>());
    } else if (auto bytes = from_hex(item.value("hex", std::string()))) {
      write_stderr(*bytes);
    }
  }
  // "socks5://127.0.0.1:1080" is written as the server's address alone.
  const std::string proxy = args[1];
  const std::size_t scheme_end = proxy.find("://");
  log_line("INFO ", "tun2proxy", "tun2proxy 0.8.7 ( 2026-01-01 00:00:00) starting...");
  log_line("INFO ", "tun2proxy",
           "Proxy socks5 server: " +
               (scheme_end == std::string::npos ? proxy : proxy.substr(scheme_end + 3)));

  if (run <= s.value("conflict_runs", 0)) {
    log_line("ERROR", "tun2proxy", CONFLICT_LINE);
    return 1;
  }

  const bool honour_stop = !s.value("ignore_stop", false);
  const int stop_exit_code = s.value("stop_exit_code", 0);
  std::optional<Clock::time_point> exit_at;
  if (s.contains("exit_after_ms")) {
    exit_at = started + std::chrono::milliseconds(s.value("exit_after_ms", 0));
  }
  const int exit_code = s.value("exit_code", 1);
  auto stopping = [&] {
    log_line("INFO ", "tun2proxy_bin", "Ctrl-C received, exiting...");
    log_line("INFO ", "tun2proxy", "Shutdown received");
    log_line("INFO ", "tun2proxy_bin", "Main function exiting normally.");
    return stop_exit_code;
  };

  Device device(s.value("device_file", std::string()));
  // Which comes first is the script's order, not the clock's: a slow start
  // (a busy machine) must not swallow a step scripted before the end.
  struct Step {
    Clock::time_point at;
    bool session;  // else the device
  };
  std::vector<Step> steps;
  const auto device_at = started + std::chrono::milliseconds(s.value("ready_after_ms", 0));
  const bool device_comes_up = s.value("ready", true);
  if (device_comes_up) steps.push_back({device_at, false});
  if (s.contains("session_after_ms")) {
    const auto session_at = started + std::chrono::milliseconds(s.value("session_after_ms", 0));
    steps.push_back({device_comes_up ? std::max(device_at, session_at) : session_at, true});
  }
  for (const Step& step : steps) {
    const bool ends_first = exit_at && *exit_at < step.at;
    if (!sleep_unless_stopped(ends_first ? *exit_at : step.at, honour_stop)) return stopping();
    if (ends_first) return exit_code;
    if (step.session) {
      log_line("INFO ", "tun2proxy", READY_LINE);
    } else {
      device.bring_up();
    }
  }
  const std::filesystem::path exit_file =
      base::utf8::to_path(s.value("exit_when_file", std::string()));
  for (;;) {
    if (honour_stop && standin::stop_requested()) return stopping();
    if (exit_at && Clock::now() >= *exit_at) return exit_code;
    if (!exit_file.empty() && std::filesystem::exists(exit_file)) return exit_code;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
