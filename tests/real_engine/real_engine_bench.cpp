// The proxy-mode connect over the real engine as the user waits for it,
// beside the engine's own start measured in the same run on the very document
// Tessal wrote, with Tessal's overhead printed:
// - every launch is a process of its own (this program started again with
//   --launch): the application as the program builds it (lib::Application,
//   its setup step and start-up clean-up, its command table) over the test
//   services with the real engine and a fake toolkit, on one data folder kept
//   from launch to launch as a user's is;
// - a connect is the page's message {"command":"connect"} handed to the main
//   window's message handler on the UI thread, as the window hands it over,
//   timed until the UI thread runs the delivery of the event
//   connection-state-changed "Connected" (what the page shows Connected on)
//   and until the reply reaches the UI thread;
// - the first connect of each launch comes a moment after the loop has
//   started (--first-after, in ms), the later ones each after a disconnect on
//   fresh ports;
// - the engine alone: `sing-box check -c` and `sing-box run -c` on the last
//   launch's document until its controller answers (polled every
//   millisecond), and the whole digest of the engine's file;
// - where the connect's time goes: marks taken by wrappers around the managed
//   engine operations and the process launcher, step by step.
// Everything runs in a network namespace of its own (testing/real_engine.h):
// needs root. With TESSAL_LOG set (info, say) the launches' log lines go to
// standard error, with their times.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "commands/connection_flow/engine_ops.h"
#include "commands/sidecar_commands.h"
#include "config/app_config.h"
#include "core/engine/sidecar.h"
#include "core/engine/sidecar_log.h"
#include "lib/application.h"
#include "lib/setup.h"
#include "platform/autostart.h"
#include "platform/http_client.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "server/server.h"
#include "testing/fake_desktop.h"
#include "testing/loopback_network.h"
#include "testing/real_engine.h"
#include "testing/reserved_ports.h"
#include "testing/servers.h"
#include "testing/temp_dir.h"
#include "testing/test_app.h"

namespace {

namespace fs = std::filesystem;
namespace sidecar = core::sidecar;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

using testing_support::NoAutostart;
using testing_support::NoOpener;

constexpr const char* SERVER_ID = "a";
constexpr const char* CONNECT = R"({"kind":"invoke","command":"connect","args":{"serverId":"a"}})";
constexpr const char* DISCONNECT = R"({"kind":"invoke","command":"disconnect","args":{}})";

// Fresh ports for the next connect, the engine's DNS servers on loopback.
void use_fresh_ports(const base::AppHandle& app) {
  const std::uint16_t port = testing_support::free_loopback_ports(1)[0];
  (void)config::app_config::modify_config(app, [&](auto& config) {
    config.tun_mode = false;
    config.proxy_port = port;
    config.dns_remote = "127.0.0.1";
    config.dns_direct = "127.0.0.1";
  });
}

// What one page call saw, in ms from the call.
struct CallTimes {
  std::optional<double> connected;  // the Connected event's delivery
  std::optional<double> reply;
  std::string reply_text;
};

// The moments the connect reached its engine steps, taken by wrappers around
// the managed engine operations.
class StepMarks {
 public:
  void mark(const std::string& name) {
    std::lock_guard lock(mutex_);
    marks_[name] = Clock::now();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    marks_.clear();
  }
  // From mark `from` (or `start`) to mark `to`, in ms; -1 when one is missing.
  double between(const std::string& from, const std::string& to) const {
    std::lock_guard lock(mutex_);
    auto a = marks_.find(from);
    auto b = marks_.find(to);
    if (a == marks_.end() || b == marks_.end()) return -1;
    return std::chrono::duration<double, std::milli>(b->second - a->second).count();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Clock::time_point> marks_;
};

// The step names, in the connect's order, and what lies between each and the
// one before it.
constexpr const char* STEPS[] = {"call",  "ports", "leftovers", "cleared", "start",
                                 "check", "run",   "started",   "reset",   "connected"};
constexpr const char* STEP_SPANS[] = {
    "call to the ports allocated (the start-up gate, the settings, the server)",
    "ports to the clean-up of leftovers (the document generated and written)",
    "the clean-up of leftovers (the engine record reset, stale engines looked for)",
    "clean-up to the engine start",
    "the start to the launch of `check -c` (the digest looked up, the controller port probed)",
    "`check -c` launched to `run -c` launched (the check's run, the Starting mark)",
    "`run -c` launched to the health check's success (the engine's start, the polls' pace)",
    "engine started to the network reset's end",
    "network reset to Connected (the system proxy, the state, the event's delivery)",
};
constexpr std::size_t SPAN_COUNT = std::size(STEP_SPANS);

void wrap_engine_ops(commands::connection_flow::EngineOps& ops, StepMarks& marks) {
  using base::runtime::Task;
  ops.allocate_ports = [real = ops.allocate_ports, &marks](base::AppHandle app, std::uint16_t socks,
                                                           std::uint16_t api) {
    auto ports = real(std::move(app), socks, api);
    marks.mark("ports");
    return ports;
  };
  ops.clear_leftovers = [real = ops.clear_leftovers, &marks](base::AppHandle app) -> Task<void> {
    marks.mark("leftovers");
    co_await real(std::move(app));
    marks.mark("cleared");
  };
  ops.start_engine = [real = ops.start_engine, &marks](base::AppHandle app, std::string path,
                                                       bool tun) -> Task<Result<void>> {
    marks.mark("start");
    Result<void> started = co_await real(std::move(app), std::move(path), tun);
    marks.mark("started");
    co_return started;
  };
  ops.network_reset = [real = ops.network_reset, &marks](base::AppHandle app, std::string label) {
    real(std::move(app), std::move(label));
    marks.mark("reset");
  };
}

// The process launcher that marks the engine's check and run as they are
// launched.
class MarkingLauncher : public platform::ProcessLauncher {
 public:
  MarkingLauncher(std::shared_ptr<platform::ProcessLauncher> real, StepMarks& marks)
      : real_(std::move(real)), marks_(marks) {}
  Result<std::unique_ptr<platform::ChildProcess>> launch(
      const platform::LaunchSpec& spec) override {
    if (!spec.arguments.empty() && (spec.arguments[0] == "check" || spec.arguments[0] == "run")) {
      marks_.mark(spec.arguments[0]);
    }
    return real_->launch(spec);
  }

 private:
  std::shared_ptr<platform::ProcessLauncher> real_;
  StepMarks& marks_;
};

// One launch: the application built and run as the program runs it, the
// page's connects and disconnects sent from a thread of their own. Prints
// "result <name> <values>..." lines for the parent. Without `startup_read`
// start-up leaves the engine's digest unread, as before it read it.
int run_launch(const fs::path& data_dir, int later, int first_after_ms, bool startup_read) {
  const Clock::time_point launched = Clock::now();
  // TESSAL_LOG=info shows the launches' log lines with their times (on standard
  // error, through the parent); nothing otherwise (the engine's complaints
  // about the namespace's missing default interface among it).
  if (std::getenv(base::log::FILTER_ENV_VAR) != nullptr) {
    (void)base::log::init_filter_from_env();
  } else {
    (void)base::log::set_filter("off");
  }
  base::runtime::Runtime runtime;
  testing_support::LoopbackNetwork network;
  StepMarks marks;
  testing_support::TestPlatform platform;
  platform.shipped_files = testing_support::real_engine_shipped_files();
  platform.launcher = std::make_shared<MarkingLauncher>(platform.launcher, marks);
  std::shared_ptr<const base::Services> services =
      testing_support::make_loopback_services(runtime, network, platform);
  testing_support::FakeDesktop desktop;
  NoOpener opener;
  NoAutostart autostart;

  std::atomic<double> read_began{-1};
  std::atomic<double> read_ended{-1};
  lib::setup::CoreHooks hooks = lib::setup::default_hooks();
  hooks.read_engine_digest = [real = hooks.read_engine_digest, launched, &read_began, &read_ended,
                              startup_read](const base::AppHandle& app) {
    if (!startup_read) return;
    read_began = ms_since(launched);
    real(app);
    read_ended = ms_since(launched);
  };
  lib::Application application({.desktop = desktop,
                                .opener = opener,
                                .autostart = autostart,
                                .hooks = hooks,
                                .data_dir = [data_dir] { return Result<fs::path>(data_dir); },
                                .services = services});
  const base::AppHandle& handle = application.handle();
  // The user's stored server, from the first launch on.
  if (auto listed = server::get_server(handle, SERVER_ID); !listed) {
    (void)server::add_server(handle, testing_support::ss_server(SERVER_ID));
  }
  use_fresh_ports(handle);
  auto engine = handle.state<commands::sidecar_commands::SidecarState>();
  auto ops = handle.state<commands::connection_flow::EngineOps>();
  if (!engine || !ops) {
    std::fprintf(stderr, "no engine record or engine operations\n");
    return 1;
  }
  wrap_engine_ops(**ops, marks);

  std::mutex mutex;
  std::condition_variable changed;
  bool loop_running = false;
  std::optional<Clock::time_point> called;
  CallTimes times;
  application.events().add_page_sink([&](std::string_view event, std::string_view payload) {
    if (event != "connection-state-changed" || payload != "\"Connected\"") return;
    // The window delivers events on the UI thread; so is the moment taken.
    desktop.post([&] {
      std::lock_guard lock(mutex);
      if (called && !times.connected) {
        times.connected = ms_since(*called);
        marks.mark("connected");
      }
      changed.notify_all();
    });
  });
  // Hands `message` to the main window's handler on the UI thread and waits
  // for its reply and, for a connect, the Connected event.
  auto call = [&](const char* message, bool connect) {
    {
      std::lock_guard lock(mutex);
      times = {};
      called.reset();
    }
    desktop.post([&, message] {
      marks.clear();
      marks.mark("call");
      {
        std::lock_guard lock(mutex);
        called = Clock::now();
      }
      desktop.window()->options().on_message(message, [&](std::string reply) {
        std::lock_guard lock(mutex);
        times.reply = ms_since(*called);
        times.reply_text = std::move(reply);
        changed.notify_all();
      });
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] {
      return times.reply && (!connect || times.connected || times.reply_text != R"({"ok":null})");
    });
    return times;
  };

  int failures = 0;
  std::thread driver([&] {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return loop_running; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(first_after_ms));
    const double first_call = ms_since(launched);
    const std::size_t readings_before = (*engine)->ENGINE_DIGESTS.readings();
    for (int round = 0; round <= later; ++round) {
      if (round > 0) use_fresh_ports(handle);
      CallTimes connected = call(CONNECT, true);
      if (round == 0) {
        // How often the first connect read the engine's file itself.
        std::printf("result readings %zu\n",
                    (*engine)->ENGINE_DIGESTS.readings() - readings_before);
      }
      if (!connected.connected) {
        std::fprintf(stderr, "connect failed: %s\n", connected.reply_text.c_str());
        ++failures;
        break;
      }
      std::printf("result %s %.3f %.3f\n", round == 0 ? "first" : "later", *connected.connected,
                  *connected.reply);
      std::printf("result steps %s", round == 0 ? "first" : "later");
      for (std::size_t span = 0; span < SPAN_COUNT; ++span) {
        std::printf(" %.3f", marks.between(STEPS[span], STEPS[span + 1]));
      }
      std::printf("\n");
      if (round == later) {
        // The document the engine runs on, for the engine-alone rounds.
        std::error_code error;
        fs::copy_file(data_dir / base::utf8::to_path(sidecar::ENGINE_CONFIG_FILE),
                      data_dir.parent_path() / "document.json",
                      fs::copy_options::overwrite_existing, error);
        std::printf("result document %u %s\n", (*engine)->CLASH_API_PORT.load(),
                    (*engine)->CLASH_API_SECRET.get().c_str());
      }
      if (CallTimes disconnected = call(DISCONNECT, false);
          disconnected.reply_text != R"({"ok":null})") {
        std::fprintf(stderr, "disconnect failed: %s\n", disconnected.reply_text.c_str());
        ++failures;
        break;
      }
    }
    std::printf("result startup-read %.3f %.3f %.3f\n", read_began.load(), read_ended.load(),
                first_call);
    std::fflush(stdout);
    desktop.post([&] { desktop.quit(0); });
  });
  desktop.post([&] {
    std::lock_guard lock(mutex);
    loop_running = true;
    changed.notify_all();
  });
  const int code = application.run();
  driver.join();
  return failures == 0 ? code : 1;
}

// ---- the parent: launches, the engine alone, the table ----

struct Samples {
  std::vector<double> values;
  double median() const { return quantile(0.5); }
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double max() const { return *std::max_element(values.begin(), values.end()); }
  double quantile(double q) const {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const double at = q * static_cast<double>(sorted.size() - 1);
    const auto low = static_cast<std::size_t>(at);
    const std::size_t high = std::min(low + 1, sorted.size() - 1);
    return sorted[low] + (sorted[high] - sorted[low]) * (at - static_cast<double>(low));
  }
};

struct Document {
  fs::path path;
  std::uint16_t controller_port = 0;
  std::string secret;
};

void print_row(const char* name, const Samples& samples) {
  if (samples.values.empty()) {
    std::printf("| %s | - | - | - | 0 |\n", name);
    return;
  }
  std::printf("| %s | %.1f ms | %.1f - %.1f ms | %.1f - %.1f ms | %zu |\n", name, samples.median(),
              samples.quantile(0.25), samples.quantile(0.75), samples.min(), samples.max(),
              samples.values.size());
}

Samples minus(const Samples& samples, double value) {
  Samples less;
  for (double sample : samples.values) less.values.push_back(sample - value);
  return less;
}

// `rounds` rounds of the engine alone on `document`: `check -c`, then
// `run -c` until its controller answers, then the whole digest of its file.
Result<void> time_engine_alone(const Document& document, int rounds,
                               platform::ProcessLauncher& launcher, platform::HttpClient& client,
                               Samples& check, Samples& own_start, Samples& digest) {
  const std::string engine = base::utf8::path_text(testing_support::real_singbox());
  const std::string path = base::utf8::path_text(document.path);
  for (int round = 0; round < rounds; ++round) {
    Clock::time_point began = Clock::now();
    if (auto checked = real_engine::run_command({engine, "check", "-c", path}); !checked) {
      return Error{"check: " + checked.error().message};
    }
    check.values.push_back(ms_since(began));

    began = Clock::now();
    auto child = launcher.launch({.program = testing_support::real_singbox(),
                                  .arguments = {"run", "-c", path},
                                  .tree = platform::ProcessTree::Contained});
    if (!child) return Error{"run: " + child.error().message};
    for (;;) {
      Result<int> status = sidecar::controller_status(client, document.controller_port,
                                                      std::chrono::seconds(1), document.secret);
      if (status && *status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    own_start.values.push_back(ms_since(began));
    (void)(*child)->kill();
    (void)(*child)->wait();

    began = Clock::now();
    auto hashed = sidecar::SidecarManager::compute_file_hash(testing_support::real_singbox());
    if (!hashed) return Error{"digest: " + hashed.error().message};
    digest.values.push_back(ms_since(began));
  }
  return {};
}

struct Figures {
  Samples first, first_reply, later, later_reply, read_time, read_behind;
  std::vector<Samples> first_steps = std::vector<Samples>(SPAN_COUNT);
  std::vector<Samples> later_steps = std::vector<Samples>(SPAN_COUNT);
  Samples check, own_start, digest;
  std::size_t first_readings = 0;
};

// Reads one launch's "result" lines; passes the others on to standard error.
void read_launch(FILE* child, Figures& figures, Document& document) {
  char line[512];
  while (std::fgets(line, sizeof line, child) != nullptr) {
    std::istringstream words(line);
    std::string tag, name;
    words >> tag >> name;
    if (tag != "result") {
      std::fputs(line, stderr);
      continue;
    }
    if (name == "first" || name == "later") {
      double connected = 0, reply = 0;
      words >> connected >> reply;
      (name == "first" ? figures.first : figures.later).values.push_back(connected);
      (name == "first" ? figures.first_reply : figures.later_reply).values.push_back(reply);
    } else if (name == "steps") {
      std::string kind;
      words >> kind;
      std::vector<Samples>& steps = kind == "first" ? figures.first_steps : figures.later_steps;
      for (Samples& span : steps) {
        double value = -1;
        words >> value;
        if (value >= 0) span.values.push_back(value);
      }
    } else if (name == "readings") {
      std::size_t readings = 0;
      words >> readings;
      figures.first_readings += readings;
    } else if (name == "document") {
      unsigned port = 0;
      words >> port >> document.secret;
      document.controller_port = static_cast<std::uint16_t>(port);
    } else if (name == "startup-read") {
      double began = 0, ended = 0, first_call = 0;
      words >> began >> ended >> first_call;
      if (began >= 0 && ended >= 0) {
        figures.read_time.values.push_back(ended - began);
        // How long the first connect could have waited for it.
        figures.read_behind.values.push_back(std::max(0.0, ended - first_call));
      }
    }
  }
}

struct Options {
  int launches = 10;
  int later = 5;
  int engine_rounds = 3;
  int first_after_ms = 500;
  bool startup_read = true;
};

int run_bench(const Options& options) {
  // Before any thread: the engine's built-in DNS servers stay unreachable, in
  // this process and in every launch it starts.
  if (auto entered = real_engine::enter_private_network(); !entered) {
    std::fprintf(stderr, "real_engine_bench: %s\n", entered.error().message.c_str());
    return 1;
  }
  const std::string load_before = load_average();
  testing_support::TempDir dir;
  const fs::path data_dir = dir.path() / "data";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  auto launcher = platform::make_process_launcher();
  auto client = platform::make_http_client();
  if (!client) {
    std::fprintf(stderr, "real_engine_bench: no HTTP client\n");
    return 1;
  }
  Figures figures;
  Document document;
  document.path = dir.path() / "document.json";
  for (int launch = 0; launch < options.launches; ++launch) {
    const std::string command = "'" + self.string() + "' --launch '" + data_dir.string() +
                                "' --later " + std::to_string(options.later) + " --first-after " +
                                std::to_string(options.first_after_ms) +
                                (options.startup_read ? "" : " --without-startup-read 1");
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) {
      std::fprintf(stderr, "real_engine_bench: cannot start a launch\n");
      return 1;
    }
    read_launch(child, figures, document);
    if (::pclose(child) != 0 || document.controller_port == 0 || !fs::exists(document.path)) {
      std::fprintf(stderr, "real_engine_bench: launch %d failed\n", launch + 1);
      return 1;
    }
    // The engine alone after every launch, so that both see the same load.
    if (Result<void> alone = time_engine_alone(document, options.engine_rounds, *launcher, **client,
                                               figures.check, figures.own_start, figures.digest);
        !alone) {
      std::fprintf(stderr, "real_engine_bench: %s\n", alone.error().message.c_str());
      return 1;
    }
  }
  const std::string load_after = load_average();

  const double engine_own = figures.check.median() + figures.own_start.median();
  const Samples first_overhead = minus(figures.first, engine_own);
  const Samples later_overhead = minus(figures.later, engine_own);
  std::printf("load average before: %s, after: %s\n", load_before.c_str(), load_after.c_str());
  std::printf(
      "%d launches; the first connect %d ms after the loop started, start-up %s the engine's "
      "digest; %d later connects each; the engine alone %d rounds after each launch\n\n",
      options.launches, options.first_after_ms, options.startup_read ? "reads" : "does not read",
      options.later, options.engine_rounds);
  std::printf("| measurement | median | quartiles | min - max | samples |\n");
  std::printf("|---|---|---|---|---|\n");
  print_row("first connect after launch, call to Connected", figures.first);
  print_row("first connect after launch, call to reply", figures.first_reply);
  print_row("later connect, call to Connected", figures.later);
  print_row("later connect, call to reply", figures.later_reply);
  print_row("engine `check -c`", figures.check);
  print_row("engine `run -c` until its controller answers", figures.own_start);
  std::printf("| engine's own start (the two medians) | %.1f ms | | | |\n", engine_own);
  print_row("Tessal's overhead, first connect (less the own start)", first_overhead);
  print_row("Tessal's overhead, later connect (less the own start)", later_overhead);
  print_row("start-up reading of the engine's digest", figures.read_time);
  print_row("of it still running at the first connect's call", figures.read_behind);
  print_row("whole digest of the engine's file", figures.digest);
  std::printf("\nWhere the connect's time goes (medians, first connect / later connect):\n\n");
  std::printf("| step | first | later |\n|---|---|---|\n");
  for (std::size_t span = 0; span < SPAN_COUNT; ++span) {
    const Samples& first = figures.first_steps[span];
    const Samples& later = figures.later_steps[span];
    std::printf("| %s | %.1f ms | %.1f ms |\n", STEP_SPANS[span],
                first.values.empty() ? 0.0 : first.median(),
                later.values.empty() ? 0.0 : later.median());
  }
  std::printf("\nthe first connects read the engine's file %zu times in %d launches\n",
              figures.first_readings, options.launches);
  const bool met =
      first_overhead.median() < 50 && later_overhead.median() < 50 && figures.first_readings == 0;
  std::printf(
      "goal (Tessal's overhead under 50 ms for the first and the later connects, the digest off "
      "the first connect's path): %s; first %.1f ms, later %.1f ms, at load average %s before "
      "and %s after\n",
      met ? "met" : "NOT met", first_overhead.median(), later_overhead.median(),
      load_before.c_str(), load_after.c_str());
  return 0;
}

int number(const char* text) { return std::atoi(text); }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::optional<fs::path> launch;
  bool valid = (argc - 1) % 2 == 0;
  for (int i = 1; valid && i + 1 < argc; i += 2) {
    const std::string_view name(argv[i]);
    if (name == "--launch") {
      launch = fs::path(argv[i + 1]);
    } else if (name == "--launches") {
      options.launches = number(argv[i + 1]);
    } else if (name == "--later") {
      options.later = number(argv[i + 1]);
    } else if (name == "--engine-rounds") {
      options.engine_rounds = number(argv[i + 1]);
    } else if (name == "--first-after") {
      options.first_after_ms = number(argv[i + 1]);
    } else if (name == "--without-startup-read") {
      options.startup_read = number(argv[i + 1]) == 0;
    } else {
      valid = false;
    }
  }
  if (!valid || options.launches < 1 || options.later < 1 || options.engine_rounds < 1 ||
      options.first_after_ms < 0) {
    std::fprintf(stderr,
                 "usage: real_engine_bench [--launches N] [--later N] [--engine-rounds N] "
                 "[--first-after MS] [--without-startup-read 1]\n");
    return 2;
  }
  if (launch) {
    return run_launch(*launch, options.later, options.first_after_ms, options.startup_read);
  }
  return run_bench(options);
}
