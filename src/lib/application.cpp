/*
 * Puts together the application's main window, bridge and event loop, and takes them down again in
 * a fixed order. The window's options carry callbacks: page messages go through
 * handle_page_message to the command dispatcher, and page addresses are answered from the embedded
 * assets. Replies, events, activation requests and session-end signals are posted with app_.on_ui,
 * so that the window and the tray are touched on the UI thread. The run's options decide which
 * measuring scripts are injected and which page reports are accepted. The window must exist before
 * the setup step, and both before the loop.
 */
#include "lib/application.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "base/url.h"
#include "commands/connection_flow/engine_ops.h"
#include "commands/sidecar_commands.h"
#include "host/app_config.h"
#include "host/embedded_assets.h"
#include "host/page_server.h"
#include "lib/commands.h"
#include "tray/images.h"
#include "tray/tray.h"

namespace lib {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::lib::application";

// A text shorter than the prefix is no error: substr clips to what is there, and the shorter piece
// compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The origin part ("scheme://host[:port]") of an absolute address.
std::string origin_of(std::string_view address) {
  // An address that does not parse, or has no host, gives an empty string, which open_main_window
  // takes as "no development origin".
  auto parsed = base::url::parse(address);
  if (!parsed || parsed->host.empty()) return {};
  return parsed->scheme + "://" + parsed->host_with_port();
}

}  // namespace

std::optional<std::string> dev_page_url(bool debug_build, const char* value) {
  if (!debug_build || value == nullptr || *value == '\0') return std::nullopt;
  auto url = base::url::parse(value);
  if (!url || url->scheme != "http" || !url->port) return std::nullopt;
  // The whole host is compared, so a longer name that merely begins with "localhost" does not
  // pass.
  if (url->host != "127.0.0.1" && url->host != "localhost" && url->host != "[::1]") {
    return std::nullopt;
  }
  return url->href;
}

unsigned bench_rounds(const char* value) {
  if (value == nullptr) return 0;
  const char* end = value + std::strlen(value);
  unsigned rounds = 0;
  // from_chars takes no leading space and no plus sign, and reports overflow as an error.
  // Comparing `stop` with `end` turns down trailing text: "2x" parses as 2 but stops before the x,
  // so the result is 0.
  const auto [stop, error] = std::from_chars(value, end, rounds);
  return error == std::errc{} && stop == end && rounds <= 1000 ? rounds : 0;
}

// Members are initialised in the order the class declares them: events_ is ready when handle_
// takes its emitter, and both are when app_ takes references to them. Reordering the declarations
// would break this.
Application::Application(ApplicationOptions options)
    : options_(std::move(options)),
      handle_(options_.data_dir, events_.emitter(), options_.services),
      app_(options_.desktop, events_, handle_) {
  // The engine record exists before any command can run, in its initial
  // state: Stopped, no pid, TUN flag off; then the proxy owner and the
  // connection state, all parts of the connection's owner.
  manage_command_states(handle_);
  // The exit is posted, so the engine operations may ask for it from whatever thread they run on.
  handle_.states().manage(std::make_shared<commands::connection_flow::EngineOps>(
      commands::connection_flow::make_engine_ops(
          [this](int code) { app_.on_ui([this, code] { app_.exit(code); }); })));
}

// The three report functions are built anew for each message. A null one makes the bridge answer
// that report with a "not permitted" error.
void Application::handle_page_message(std::string_view message, host::bridge::Reply reply) {
  host::bridge::handle_message(
      message,
      [this](std::string_view command, const host::bridge::Payload& payload,
             host::bridge::CommandReply done) {
        return dispatch_command(app_, command, payload, done);
      },
      {options_.opener, options_.autostart, first_paint_report(), servers_screen_report(),
       cycles_report()},
      std::move(reply));
}

std::function<void(host::bridge::FirstPaint)> Application::first_paint_report() const {
  if (!options_.report_first_paint) return nullptr;
  return [](host::bridge::FirstPaint paint) {
    // The page sends the paint time relative to its navigation and the navigation's own time:
    // start 250.5 and origin 1000 are logged as 250.5 and 1250.5.
    base::log::info(LOG_TARGET,
                    "[host] first contentful paint {:.1f} ms after navigation, at {:.1f} ms "
                    "since the epoch",
                    paint.start_ms, paint.origin_ms + paint.start_ms);
  };
}

std::function<void(const host::bridge::ServersScreenTimes&)> Application::servers_screen_report()
    const {
  if (options_.servers_screen_rounds == 0) return nullptr;
  return [](const host::bridge::ServersScreenTimes& times) {
    auto list = [](const std::vector<double>& values) {
      std::string text;
      // The separator depends on the text so far, so none leads the list: 20 and 31.5 become "20.0
      // 31.5". An empty list prints as nothing.
      for (double value : values) text += fmt::format("{}{:.1f}", text.empty() ? "" : " ", value);
      return text;
    };
    base::log::info(LOG_TARGET,
                    "[host] servers screen bench, {:.0f} servers: renders {} ms; keystrokes {} ms; "
                    "clears {} ms; reads {} ms",
                    times.servers, list(times.renders), list(times.keystrokes), list(times.clears),
                    list(times.reads));
  };
}

std::function<void(const host::bridge::CycleProgress&)> Application::cycles_report() const {
  if (options_.cycles == 0) return nullptr;
  return [](const host::bridge::CycleProgress& progress) {
    base::log::info(LOG_TARGET,
                    "[host] cycle bench: {:.0f} cycles done, {:.0f} calls failed, {:.0f} log "
                    "entries shown",
                    progress.cycles, progress.failures, progress.entries);
  };
}

// Fills in the options, creates the window, registers it with app_ and only then connects the
// event bus to it. When creation fails, neither registration has happened.
Result<void> Application::open_main_window() {
  platform::WindowOptions window;
  window.label = std::string(host::app_config::MAIN_WINDOW);
  window.title = std::string(host::app_config::PRODUCT_NAME);
  window.width = host::app_config::WINDOW_WIDTH;
  window.height = host::app_config::WINDOW_HEIGHT;
  window.min_width = host::app_config::WINDOW_MIN_WIDTH;
  window.min_height = host::app_config::WINDOW_MIN_HEIGHT;
  window.icon = tray::window_icon();
  // Without a data directory the field keeps its default and the window is still created.
  if (auto dir = handle_.app_data_dir()) window.data_dir = *dir / "webview";
  window.scheme = std::string(PAGE_SCHEME);
  window.start_url = options_.dev_url.value_or(std::string(PAGE_ORIGIN) + "/");
  window.document_start_script = std::string(host::embedded_bridge::BRIDGE_JS);
  if (options_.report_first_paint) {
    window.document_start_script.insert(0, host::bridge::REPORT_FIRST_PAINT_SCRIPT);
  }
  // Flags go in at the front and measuring scripts at the back, with the bridge script between
  // them. Seven rounds give "window.__TESSAL_BENCH_SERVERS__ = { rounds: 7 };", then the bridge,
  // then the bench script.
  if (options_.servers_screen_rounds > 0) {
    window.document_start_script.insert(
        0, host::bridge::servers_screen_bench_flag(options_.servers_screen_rounds));
    window.document_start_script += host::embedded_bridge::SERVERS_SCREEN_BENCH_JS;
  }
  if (options_.cycles > 0) {
    window.document_start_script.insert(0, host::bridge::cycles_bench_flag(options_.cycles));
    window.document_start_script += host::embedded_bridge::CYCLES_BENCH_JS;
    window.web_extensions_dir = options_.bench_web_extensions;
  }
  window.serve = [](const std::string& url) {
    host::page_server::PageResponse page =
        host::page_server::serve(host::embedded_page::assets(), url, PAGE_ORIGIN);
    base::log::debug(LOG_TARGET, "[host] {} -> {} {}", url, page.status, page.content_type);
    return platform::WebResponse{page.status, std::move(page.headers), std::move(page.body)};
  };
  // Only the application's own origin (and a debug build's development server).
  const std::string dev_origin = options_.dev_url ? origin_of(*options_.dev_url) : "";
  window.allow_navigation = [dev_origin](const std::string& url) {
    if (starts_with(url, std::string(PAGE_ORIGIN) + "/") || url == PAGE_ORIGIN) return true;
    // Without the emptiness test, an empty origin would let through an empty address and any that
    // begins with a slash.
    if (!dev_origin.empty() && (url == dev_origin || starts_with(url, dev_origin + "/"))) {
      return true;
    }
    base::log::warn(LOG_TARGET, "[host] navigation to {} refused", url);
    return false;
  };
  // A command may finish on another thread, so its answer is posted to the UI thread before the
  // window's `reply` is called.
  window.on_message = [this](std::string message, std::function<void(std::string)> reply) {
    handle_page_message(message, [this, reply = std::move(reply)](std::string text) {
      app_.on_ui([reply, text = std::move(text)]() mutable { reply(std::move(text)); });
    });
  };
  window.on_close_requested = [this] { tray::close_main_window(app_); };
  window.on_session_end = [this] { end_session("the system's message to the window"); };

  auto created = options_.desktop.create_window(std::move(window));
  if (!created) return created.error();
  app_.add_window(std::string(host::app_config::MAIN_WINDOW), std::move(*created));
  // The script is built at once, while the event's views are valid. The window is looked up only
  // when the posted task runs, so an event that finds no window is dropped.
  events_.add_page_sink([this](std::string_view event, std::string_view payload) {
    app_.on_ui([this, script = host::bridge::event_script(event, payload)] {
      if (platform::WebWindow* main = app_.window(host::app_config::MAIN_WINDOW)) {
        main->evaluate_script(script);
      }
    });
  });
  return {};
}

int Application::run() {
  Result<void> ready = open_main_window();
  // Setup is skipped when the window failed. Either error ends the run here with 101, before the
  // loop and the exit handling.
  if (ready) ready = setup::setup_app(app_, options_.hooks);
  if (!ready) {
    std::fprintf(stderr, "error while running the application: %s\n",
                 ready.error().message.c_str());
    return 101;
  }
  if (options_.instance != nullptr) {
    options_.instance->on_activate([this] {
      app_.on_ui([this] {
        base::log::info(LOG_TARGET, "[host] a second start asked for the window");
        tray::show_main_window(app_);
      });
    });
  }
  // Declared outside the block so that the watch lasts through the exit handling below.
  std::unique_ptr<platform::SessionEndWatch> session_watch;
  if (options_.watch_session_end) {
    auto watch = options_.watch_session_end([this](std::string_view what) {
      // The cause is copied into a string because the view need not outlast the call, while the
      // task runs later.
      app_.on_ui([this, cause = std::string(what)] { end_session(cause); });
    });
    if (watch) {
      session_watch = std::move(*watch);
    } else {
      // Failing to watch is not fatal: the run goes on, and the window's own session notice still
      // quits.
      base::log::warn(LOG_TARGET, "[host] the end of the session is not watched: {}",
                      watch.error().message);
    }
  }
  const int code = options_.desktop.run();
  // The window goes first, at once: nothing after the loop is the user's to
  // wait for on screen.
  if (platform::WebWindow* main = app_.window(host::app_config::MAIN_WINDOW)) main->hide();
  // Waits out a request being handled, which must not reach a gone application.
  if (options_.instance != nullptr) options_.instance->on_activate(nullptr);
  setup::cleanup_on_exit(handle_, options_.hooks);
  // Only now: a second signal during the exit handling must not end it half-way.
  session_watch.reset();
  return code;
}

// Asks for a quit instead of leaving the process, so run() returns from its loop and still does
// the exit handling.
void Application::end_session(std::string_view cause) {
  base::log::info(LOG_TARGET, "[host] the session ends ({}): quitting", cause);
  tray::request_quit(app_);
}

}  // namespace lib
