// Round trips of one command call through the GTK host's bridge: the page in
// WebKitGTK calls invoke (the script message handler), the core answers, and
// the reply comes back as a string argument of a function call. The page
// times a batch of calls itself and reports the mean through the opener,
// which only records it.
// Needs a display: run it under xvfb-run; without one every benchmark reports
// an error.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "lib/application.h"
#include "lib/command_names.h"
#include "platform/tray_icon.h"
#include "platform/web_view.h"
#include "testing/fake_desktop.h"
#include "testing/loopback_network.h"
#include "testing/temp_dir.h"
#include "testing/test_app.h"

namespace {

constexpr int CALLS_PER_BATCH = 20;
constexpr std::string_view REPORT_PREFIX = "https://bench.invalid/";

// Keeps the last address the page asked to open.
class ReportingOpener : public platform::Opener {
 public:
  Result<void> open_url(const std::string& url) override {
    {
      std::lock_guard lock(mutex_);
      last_ = url;
    }
    changed_.notify_all();
    return {};
  }

  // Waits for an address other than `previous`; nothing after `limit`.
  std::optional<std::string> wait_for_new(const std::string& previous, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return last_ != previous; })) return std::nullopt;
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string last_;
};

using testing_support::NoAutostart;

// Passes everything to the real desktop and keeps the window it made.
class WatchedDesktop : public platform::Desktop {
 public:
  explicit WatchedDesktop(std::unique_ptr<platform::Desktop> inner) : inner_(std::move(inner)) {}
  Result<std::unique_ptr<platform::WebWindow>> create_window(
      platform::WindowOptions options) override {
    auto window = inner_->create_window(std::move(options));
    if (window) this->window = window->get();
    return window;
  }
  Result<std::unique_ptr<platform::TrayIcon>> create_tray(
      platform::TrayIconOptions options) override {
    return inner_->create_tray(std::move(options));
  }
  void post(std::function<void()> task) override { inner_->post(std::move(task)); }
  int run() override { return inner_->run(); }
  void quit(int exit_code) override { inner_->quit(exit_code); }

  platform::WebWindow* window = nullptr;

 private:
  std::unique_ptr<platform::Desktop> inner_;
};

// The application in a real window, its loop on a thread of its own, for the
// life of the process.
class GtkHost {
 public:
  static GtkHost* instance() {
    static GtkHost* host = [] {
      auto* created = new GtkHost();
      return created->start() ? created : nullptr;
    }();
    return host;
  }

  // Runs `script` in the page and returns the next address it reports.
  std::optional<std::string> evaluate(const std::string& script, std::chrono::seconds limit) {
    std::string previous;
    {
      std::lock_guard lock(mutex_);
      previous = last_report_;
    }
    desktop_->post([this, script] { desktop_->window->evaluate_script(script); });
    auto report = opener_.wait_for_new(previous, limit);
    std::lock_guard lock(mutex_);
    if (report) last_report_ = *report;
    return report;
  }

 private:
  bool start() {
    if (std::getenv("DISPLAY") == nullptr) return false;
    (void)base::log::set_filter("warn");
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    std::promise<bool> ready;
    std::thread([this, &ready] {
      auto real = platform::make_desktop();
      if (!real) {
        ready.set_value(false);
        return;
      }
      desktop_ = new WatchedDesktop(std::move(*real));
      services_ = testing_support::make_loopback_services(runtime_, network_, platform_);
      application_ = new lib::Application(
          {.desktop = *desktop_,
           .opener = opener_,
           .autostart = autostart_,
           .data_dir = [this] { return Result<std::filesystem::path>(dir_.path() / "data"); },
           .services = services_});
      desktop_->post([&ready] { ready.set_value(true); });
      application_->run();
    }).detach();
    if (!ready.get_future().get()) return false;
    // Until the page and its bridge answer.
    for (int attempt = 0; attempt < 600; ++attempt) {
      if (evaluate("window.__TESSAL__&&window.__TESSAL__.opener.openUrl('" +
                       std::string(REPORT_PREFIX) + "ready')",
                   std::chrono::seconds(1))) {
        return true;
      }
    }
    return false;
  }

  // Declared first, so it dies last (as in the program): the loopback
  // network's resolver thread still posts its last answers into it as it goes.
  base::runtime::Runtime runtime_;
  testing_support::TempDir dir_;
  ReportingOpener opener_;
  NoAutostart autostart_;
  testing_support::LoopbackNetwork network_;
  testing_support::TestPlatform platform_;
  std::shared_ptr<const base::Services> services_;
  WatchedDesktop* desktop_ = nullptr;
  lib::Application* application_ = nullptr;
  std::mutex mutex_;
  std::string last_report_;
};

void through_gtk_bridge(benchmark::State& state, std::string_view command) {
  GtkHost* host = GtkHost::instance();
  if (host == nullptr) {
    state.SkipWithError("no display or no page (run under xvfb-run)");
    return;
  }
  int batch = 0;
  for (auto _ : state) {
    // The batch number keeps every report distinct.
    const std::string script =
        "(async () => { const started = performance.now(); for (let i = 0; i < " +
        std::to_string(CALLS_PER_BATCH) + "; i++) await window.__TESSAL__.invoke('" +
        std::string(command) + "'); const mean = (performance.now() - started) / " +
        std::to_string(CALLS_PER_BATCH) + "; window.__TESSAL__.opener.openUrl('" +
        std::string(REPORT_PREFIX) + std::to_string(++batch) + "/' + mean); })()";
    auto report = host->evaluate(script, std::chrono::seconds(60));
    if (!report) {
      state.SkipWithError("the page did not report");
      break;
    }
    const double mean_ms = std::stod(report->substr(report->rfind('/') + 1));
    state.SetIterationTime(mean_ms / 1000.0);
  }
}

void BM_GtkBridgeQuickCommand(benchmark::State& state) {
  through_gtk_bridge(state, lib::command_names::GET_CONFIG);
}
void BM_GtkBridgeTaskCommand(benchmark::State& state) {
  through_gtk_bridge(state, lib::command_names::VERIFY_SIDECAR_INTEGRITY);
}

BENCHMARK(BM_GtkBridgeQuickCommand)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_GtkBridgeTaskCommand)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
