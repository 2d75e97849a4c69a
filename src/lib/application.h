#pragma once

// The application as a whole, once start-up is past: the event bus and the
// handle, the main window showing the embedded page with the bridge, the setup
// step, the event loop and the exit handling. Used by the program and by the
// loopback test host, which swaps in fake toolkit, opener and autostart.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/app_handle.h"
#include "host/app.h"
#include "host/bridge.h"
#include "host/event_bus.h"
#include "lib/setup.h"
#include "platform/autostart.h"
#include "platform/opener.h"
#include "platform/session_end.h"
#include "platform/single_instance.h"
#include "platform/web_view.h"
#include "runtime/services.h"

namespace lib {

// The origin the page is served from, and the scheme of its address.
inline constexpr std::string_view PAGE_SCHEME = "tessal";
inline constexpr std::string_view PAGE_ORIGIN = "tessal://localhost";

// The address to load instead of the embedded page: `value` (a development
// server, from TESSAL_DEV_URL) only in a debug build and only when it is an
// http address on the loopback interface with a port; nothing otherwise.
std::optional<std::string> dev_page_url(bool debug_build, const char* value);

// The rounds a measuring run asks for in an environment variable's value: a
// whole number from 1 to 1000; 0 (no measuring) for anything else or none.
unsigned bench_rounds(const char* value);

struct ApplicationOptions {
  platform::Desktop& desktop;
  platform::Opener& opener;
  platform::Autostart& autostart;
  setup::CoreHooks hooks = setup::default_hooks();
  base::AppHandle::DataDirResolver data_dir;
  // The OS services and the runtime; their owner keeps them alive until the
  // application is gone.
  std::shared_ptr<const base::Services> services;
  // A development server to load instead of the embedded page (dev_page_url).
  std::optional<std::string> dev_url;
  // The single-instance guard: a later start asks through it for the main
  // window, which then comes to the front. Null: no one asks.
  platform::InstanceGuard* instance = nullptr;
  // Watches for the end of the user's session while the loop runs, which then
  // quits as the tray's Quit does (platform::watch_session_end in the program).
  // Null: nothing watches, and the process keeps the signals' defaults. The
  // main window's own notice (WindowOptions::on_session_end) quits either way.
  std::function<Result<std::unique_ptr<platform::SessionEndWatch>>(
      std::function<void(std::string_view what)> on_end)>
      watch_session_end;
  // A measuring run: the page reports its first contentful paint, which goes
  // to the log as "[host] first contentful paint ...". Off in a normal start.
  bool report_first_paint = false;
  // A measuring run of the Servers screen: the page runs this many rounds of
  // host/servers_screen_bench.js and reports them, which go to the log as
  // "[host] servers screen bench ...". 0, the normal start: none.
  unsigned servers_screen_rounds = 0;
  // A measuring run of connect cycles: the page runs this many cycles of
  // host/cycles_bench.js with the Logs screen open and reports its progress,
  // which goes to the log as "[host] cycle bench ...". 0, the normal start: none.
  unsigned cycles = 0;
  // With cycles: a folder of web process extensions for the main window (the
  // measuring run's, which lets it ask the page's process for a collection).
  std::filesystem::path bench_web_extensions;
};

class Application {
 public:
  explicit Application(ApplicationOptions options);

  const base::AppHandle& handle() const { return handle_; }
  host::EventBus& events() { return events_; }

  // One message of the page's bridge; `reply` gets its answer once, on any thread.
  void handle_page_message(std::string_view message, host::bridge::Reply reply);

  // Creates the main window, runs the setup step and the loop, then hides the
  // window and runs the exit handling. Returns the exit code: the loop's, or
  // 101 when the setup step fails (the message goes to standard error).
  int run();

 private:
  Result<void> open_main_window();
  // The user's session ends (`cause` says how it was told): the tray's quit.
  // UI thread.
  void end_session(std::string_view cause);
  // What takes the page's first-paint report: null unless this run measures it.
  std::function<void(host::bridge::FirstPaint)> first_paint_report() const;
  // What takes the page's Servers-screen report: null unless this run measures it.
  std::function<void(const host::bridge::ServersScreenTimes&)> servers_screen_report() const;
  // What takes the page's cycle reports: null unless this run measures them.
  std::function<void(const host::bridge::CycleProgress&)> cycles_report() const;

  ApplicationOptions options_;
  host::EventBus events_;
  base::AppHandle handle_;
  host::App app_;
};

}  // namespace lib
