// The GTK desktop on a real (virtual) display, with the embedded page and the
// bridge: run under Xvfb (xvfb-run); the test skips when there is no display.
#include "platform/web_view.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <malloc.h>

#include "base/json.h"
#include "host/embedded_assets.h"
#include "lib/application.h"
#include "platform/tray_icon.h"
#include "testing/temp_dir.h"

// Last: Xlib's macros (None, Status, True) would clash with names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace platform {
namespace {

struct RecordingOpener : Opener {
  std::atomic<bool> opened{false};
  Result<void> open_url(const std::string&) override {
    opened = true;
    return {};
  }
};

struct NoAutostart : Autostart {
  Result<void> enable() override { return {}; }
  Result<void> disable() override { return {}; }
  Result<bool> is_enabled() override { return false; }
};

// Why a web view cannot run in this test process, if it cannot. The page's
// messages reach this process as JavaScriptCore values, and JavaScriptCore's
// collector stops the threads of this process with a signal; ThreadSanitizer
// holds a signal back until the thread leaves the wait it is in, so the
// collector and the thread can wait for each other for ever.
const char* no_web_view_here() {
  if (std::getenv("DISPLAY") == nullptr) return "no display (run under xvfb-run)";
#if defined(__SANITIZE_THREAD__)
  return "JavaScriptCore's collector and ThreadSanitizer's held-back signals can deadlock";
#else
  return nullptr;
#endif
}

// The real tray icon, said to be shown: a bare X server has no tray host.
class ShownTray : public TrayIcon {
 public:
  explicit ShownTray(std::unique_ptr<TrayIcon> inner) : inner_(std::move(inner)) {}
  Result<void> set_image(const RgbaImage& image) override { return inner_->set_image(image); }
  Result<void> set_menu(const TrayMenu& menu) override { return inner_->set_menu(menu); }
  bool shown() const override { return true; }
  bool really_shown() const { return inner_->shown(); }

 private:
  std::unique_ptr<TrayIcon> inner_;
};

// Passes everything to the real desktop and keeps the window it made.
class WatchedDesktop : public Desktop {
 public:
  explicit WatchedDesktop(Desktop& inner) : inner_(inner) {}
  Result<std::unique_ptr<WebWindow>> create_window(WindowOptions options) override {
    auto window = inner_.create_window(std::move(options));
    if (window) this->window = window->get();
    return window;
  }
  Result<std::unique_ptr<TrayIcon>> create_tray(TrayIconOptions options) override {
    auto tray = inner_.create_tray(std::move(options));
    if (!tray) return tray.error();
    auto shown = std::make_unique<ShownTray>(std::move(*tray));
    this->tray = shown.get();
    return std::unique_ptr<TrayIcon>(std::move(shown));
  }
  void post(std::function<void()> task) override { inner_.post(std::move(task)); }
  int run() override { return inner_.run(); }
  void quit(int exit_code) override { inner_.quit(exit_code); }

  WebWindow* window = nullptr;
  ShownTray* tray = nullptr;

 private:
  Desktop& inner_;
};

// The window holding the web view (the tray menu has toplevels of its own).
GtkWindow* toplevel_titled(const char* title) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), title) == 0 && child != nullptr &&
        g_strcmp0(G_OBJECT_TYPE_NAME(child), "WebKitWebView") == 0) {
      found = GTK_WINDOW(item->data);
    }
  }
  g_list_free(windows);
  return found;
}

// A main window of the page at tessal://localhost/; the test gives what it
// serves and answers.
WindowOptions page_window(std::string title, int width, int height,
                          std::filesystem::path data_dir) {
  WindowOptions options;
  options.label = "main";
  options.title = std::move(title);
  options.width = width;
  options.height = height;
  options.data_dir = std::move(data_dir);
  options.scheme = "tessal";
  options.start_url = "tessal://localhost/";
  return options;
}

// Whether the X server has the window mapped, asked over a connection of
// this test's own: what another client (the desktop) sees, not what GTK
// believes.
bool mapped_on_the_server(GtkWindow* window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    ADD_FAILURE() << "no second connection to the display";
    return false;
  }
  XWindowAttributes attributes{};
  const Window id = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
  const bool read = XGetWindowAttributes(display, id, &attributes) != 0;
  XCloseDisplay(display);
  EXPECT_TRUE(read);
  return read && attributes.map_state != IsUnmapped;
}

// The quit hides the window once the loop has ended: it must leave the screen
// then, though no loop runs any more to send what GTK queued.
TEST(GtkWebViewTest, AWindowHiddenAfterTheLoopLeavesTheScreenAtOnce) {
  if (const char* reason = no_web_view_here()) GTEST_SKIP() << reason;
  testing_support::TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto desktop = make_desktop();
  ASSERT_TRUE(desktop) << desktop.error().message;
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "not an X display";
  WindowOptions options = page_window("Hidden after the loop", 300, 200, dir.path() / "webview");
  options.serve = [](const std::string&) {
    return WebResponse{200, {{"Content-Type", "text/html"}}, "<p>shown</p>"};
  };
  options.allow_navigation = [](const std::string&) { return true; };
  options.on_message = [](std::string, std::function<void(std::string)>) {};
  options.on_close_requested = [] {};
  auto window = (*desktop)->create_window(std::move(options));
  ASSERT_TRUE(window) << window.error().message;
  GtkWindow* toplevel = toplevel_titled("Hidden after the loop");
  ASSERT_NE(toplevel, nullptr);

  // Until the server maps it, then the loop ends.
  bool mapped = false;
  const auto started = std::chrono::steady_clock::now();
  std::function<void()> poll = [&] {
    mapped = mapped_on_the_server(toplevel);
    if (mapped || std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) {
      (*desktop)->quit(0);
      return;
    }
    g_timeout_add(
        20,
        [](gpointer next) -> gboolean {
          (*static_cast<std::function<void()>*>(next))();
          return G_SOURCE_REMOVE;
        },
        &poll);
  };
  (*desktop)->post([&] { poll(); });
  EXPECT_EQ((*desktop)->run(), 0);
  ASSERT_TRUE(mapped);

  (*window)->hide();
  EXPECT_FALSE(mapped_on_the_server(toplevel));
}

TEST(GtkWebViewTest, ShowsThePageWithTheBridgeHidesOnCloseAndQuits) {
  if (const char* reason = no_web_view_here()) GTEST_SKIP() << reason;
  testing_support::TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto real = make_desktop();
  ASSERT_TRUE(real) << real.error().message;
  WatchedDesktop desktop(**real);
  RecordingOpener opener;
  NoAutostart autostart;
  lib::Application application(
      {.desktop = desktop, .opener = opener, .autostart = autostart, .data_dir = [&] {
         return Result<std::filesystem::path>(dir.path() / "data");
       }});

  int width = 0, height = 0;
  bool visible_after_close = true;
  bool tray_really_shown = true;
  const auto started = std::chrono::steady_clock::now();
  // Until the page answers: ask it (through the bridge) to open an address,
  // which only works once the page, the bridge script and the message handler
  // are all up. Then the title bar's close button, then quit.
  std::function<void()> poll = [&] {
    GtkWindow* window = toplevel_titled("Tessal");
    const bool timed_out = std::chrono::steady_clock::now() - started > std::chrono::seconds(60);
    if (!opener.opened && !timed_out) {
      if (desktop.window != nullptr) {
        desktop.window->evaluate_script(
            "window.__TESSAL__&&window.__TESSAL__.opener.openUrl('https://example.org/ready')");
      }
      g_timeout_add(
          100,
          [](gpointer next) -> gboolean {
            (*static_cast<std::function<void()>*>(next))();
            return G_SOURCE_REMOVE;
          },
          &poll);
      return;
    }
    // Nothing shows the icon here: the program alone would quit on close.
    tray_really_shown = desktop.tray != nullptr && desktop.tray->really_shown();
    if (window != nullptr) {
      gtk_window_get_size(window, &width, &height);
      gtk_window_close(window);  // what the close button sends
      while (gtk_events_pending()) gtk_main_iteration();
      visible_after_close = gtk_widget_get_visible(GTK_WIDGET(window));
    }
    desktop.quit(0);
  };
  desktop.post([&] { poll(); });

  ::testing::internal::CaptureStderr();
  const int code = application.run();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(opener.opened);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 600);
  EXPECT_FALSE(visible_after_close);
  EXPECT_FALSE(tray_really_shown);
  EXPECT_NE(errors.find("[tessal] Cleaned up sing-box on exit\n"), std::string::npos);
}

// A window on tessal://localhost/ with the bridge, serving `html` as its only page.
WindowOptions bridge_page_window(const testing_support::TempDir& dir, std::string title,
                                 std::string html) {
  WindowOptions options = page_window(std::move(title), 400, 300, dir.path() / "data");
  options.document_start_script = std::string(host::embedded_bridge::BRIDGE_JS);
  options.allow_navigation = [](const std::string& url) { return url == "tessal://localhost/"; };
  options.serve = [html = std::move(html)](const std::string&) {
    return WebResponse{200, {{"Content-Type", "text/html"}}, html};
  };
  return options;
}

// Runs the loop until the test quits it, or for at most two minutes: only a
// limit for a broken bridge, which never answers. The loop's exit code.
int run_with_limit(Desktop& desktop) {
  const guint limit = g_timeout_add_seconds(
      120,
      [](gpointer self) -> gboolean {
        static_cast<Desktop*>(self)->quit(1);
        return G_SOURCE_REMOVE;
      },
      &desktop);
  const int code = desktop.run();
  g_source_remove(limit);
  return code;
}

// The core's threads hand the loop their work: every task runs once, on the
// loop's thread, in the order its thread posted it, and never inside the call
// that posted it, also when the loop's own thread posts; a quit from another
// thread ends the loop with its code. No web view: this also runs under
// ThreadSanitizer.
TEST(GtkDesktopTest, TasksPostedFromOtherThreadsRunOnTheLoopInTheirOrder) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run under xvfb-run)";
  auto desktop = make_desktop();
  ASSERT_TRUE(desktop) << desktop.error().message;

  constexpr int THREADS = 4;
  constexpr int TASKS = 250;  // per thread
  const std::thread::id loop_thread = std::this_thread::get_id();
  // Touched on the loop's thread only.
  std::vector<int> next(THREADS, 0);
  std::vector<std::string> failures;
  int ran = 0;
  bool posting = false;
  std::vector<std::thread> posters;
  std::thread quitter;
  (*desktop)->post([&] {
    posting = true;
    (*desktop)->post([&] {
      if (posting) failures.push_back("a task ran inside the call that posted it");
    });
    posting = false;
    // Started from the loop, so they post while it runs.
    for (int poster = 0; poster < THREADS; ++poster) {
      posters.emplace_back([&, poster] {
        for (int n = 0; n < TASKS; ++n) {
          (*desktop)->post([&, poster, n] {
            if (std::this_thread::get_id() != loop_thread) failures.push_back("off the loop");
            if (next[poster] != n) {
              failures.push_back("thread " + std::to_string(poster) + ": task " +
                                 std::to_string(n) + " after " + std::to_string(next[poster]));
            }
            next[poster] = n + 1;
            if (++ran == THREADS * TASKS) quitter = std::thread([&] { (*desktop)->quit(7); });
          });
        }
      });
    }
  });
  const int code = run_with_limit(**desktop);
  for (std::thread& poster : posters) poster.join();
  if (quitter.joinable()) quitter.join();

  EXPECT_EQ(code, 7);
  EXPECT_EQ(ran, THREADS * TASKS);
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// Every character a reply must carry as it is, as the core's JSON writes it
// or may: quotes of each kind, backslashes, escapes, NUL written as \u0000,
// U+2028 and U+2029 both raw and escaped, non-BMP characters both raw and as a
// surrogate pair, and what would end a script or a string in one.
constexpr std::string_view AWKWARD_JSON =
    R"("q\"uote 'single' `back` ${x} \\ \\\" \\u0041 \u0000 nul \u001f \t\r\n \b\f )"
    "\xe2\x80\xa8 \xe2\x80\xa9 \\u2028 \\u2029 \xf0\x9f\x98\x80 \\ud83d\\ude00 "
    "\xf0\x90\x8d\x88 \xc3\xa9 </script> \\\"); window.hacked=1; //\"";

// The page's bridge calls the core many times at once; the replies, each with
// every awkward character and one of them large, go back in the reverse order
// and must reach the page as the core wrote them, each in its own call. A
// message without the bridge's id never reaches the core, and a reply to an id
// that is not waiting is ignored.
TEST(GtkWebViewTest, RepliesReachThePageIntactEachInItsCall) {
  if (const char* reason = no_web_view_here()) GTEST_SKIP() << reason;
  testing_support::TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto desktop = make_desktop();
  ASSERT_TRUE(desktop) << desktop.error().message;

  constexpr int CALLS = 8;
  constexpr int LARGE = 3;  // the call whose reply is some megabytes
  auto reply_text = [&](int n) {
    std::string text = "{\"ok\":{\"n\":" + std::to_string(n) + ",\"text\":\"";
    const std::string_view inner = AWKWARD_JSON.substr(1, AWKWARD_JSON.size() - 2);
    const int copies = n == LARGE ? 40000 : 1;
    for (int copy = 0; copy < copies; ++copy) text += inner;
    return text + "\"}}";
  };

  std::map<int, std::function<void(std::string)>> waiting;
  std::set<int> intact;
  std::vector<std::string> failures;
  std::vector<std::string> stray_commands;
  bool done = false;
  WindowOptions options = bridge_page_window(dir, "Replies", R"(<!doctype html><script>
      const bridge = window.__TESSAL__;
      const handler = window.webkit.messageHandlers.tessal;
      for (const bad of ["x1 ", "-1 ", "1x ", " ", ""]) {
        handler.postMessage(bad + JSON.stringify({ kind: "invoke", command: "bad", args: {} }));
      }
      handler.postMessage("999999 " + JSON.stringify({ kind: "invoke", command: "stray", args: {} }));
      const calls = [];
      for (let n = 0; n < )" + std::to_string(CALLS) + R"(; ++n) {
        calls.push(bridge.invoke("awkward", { n }).then((value) => bridge.invoke("echo", { n, value })));
      }
      Promise.all(calls).then(
        () => bridge.invoke("done", { hacked: window.hacked === 1 }),
        (error) => bridge.invoke("failed", { error: String(error) }));
    </script>)");
  options.on_message = [&](std::string message, std::function<void(std::string)> reply) {
    auto parsed = base::json::parse(message);
    if (!parsed) {
      failures.push_back("unreadable message " + message.substr(0, 200));
      return reply("{\"error\":\"unreadable\"}");
    }
    const std::string command = (*parsed)["command"].get<std::string>();
    const base::json::Value& args = (*parsed)["args"];
    if (command == "awkward") {
      waiting[args["n"].get<int>()] = std::move(reply);
      if (waiting.size() < CALLS) return;
      // Every call is in flight: the replies go back backwards.
      for (auto entry = waiting.rbegin(); entry != waiting.rend(); ++entry) {
        entry->second(reply_text(entry->first));
      }
      waiting.clear();
    } else if (command == "stray") {
      reply(reply_text(0));
    } else if (command == "echo") {
      const int n = args["n"].get<int>();
      const auto sent = base::json::parse(reply_text(n));
      if (sent && args["value"] == (*sent)["ok"]) {
        intact.insert(n);
      } else {
        failures.push_back("reply " + std::to_string(n) +
                           " changed: " + args["value"].dump().substr(0, 200));
      }
      reply("{\"ok\":null}");
    } else if (command == "done" || command == "failed") {
      if (command == "failed" || args["hacked"].get<bool>()) failures.push_back(args.dump());
      done = true;
      reply("{\"ok\":null}");
      (*desktop)->quit(0);
    } else {
      stray_commands.push_back(command);
      reply("{\"ok\":null}");
    }
  };
  auto window = (*desktop)->create_window(std::move(options));
  ASSERT_TRUE(window) << window.error().message;
  run_with_limit(**desktop);

  EXPECT_TRUE(done);
  EXPECT_EQ(intact.size(), static_cast<std::size_t>(CALLS));
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_TRUE(stray_commands.empty()) << stray_commands.front();
}

// The bytes this process holds on its heap: the arenas' chunks in use and the
// large blocks mapped on their own.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A page that polls a large reply again and again, as the Logs screen reads
// the log, must not make this process hold a copy of every reply: once a reply
// has reached the page, what carried it is given back.
TEST(GtkWebViewTest, RepliesLeaveNoCopyBehind) {
  if (const char* reason = no_web_view_here()) GTEST_SKIP() << reason;
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the heap's figures are not the sanitizer's allocator's";
#endif
  testing_support::TempDir dir;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto desktop = make_desktop();
  ASSERT_TRUE(desktop) << desktop.error().message;

  constexpr int WARM_UP = 5;  // calls before the first reading
  constexpr int CALLS = 40;   // calls measured after it
  constexpr std::size_t REPLY_BYTES = 1 << 20;
  const std::string reply = "{\"ok\":\"" + std::string(REPLY_BYTES, 'x') + "\"}";
  std::size_t before = 0;
  std::size_t after = 0;
  int calls = 0;
  bool done = false;
  WindowOptions options = bridge_page_window(dir, "Polls",
                                             R"(<!doctype html><script>
      (async () => {
        const bridge = window.__TESSAL__;
        let length = 0;
        for (let n = 0; n < )" + std::to_string(WARM_UP + CALLS) +
                                                 R"(; ++n) {
          length = (await bridge.invoke("poll")).length;
          if (n === )" + std::to_string(WARM_UP - 1) +
                                                 R"() await bridge.invoke("warm");
        }
        await bridge.invoke("done", { length });
      })().catch((error) => window.__TESSAL__.invoke("done", { error: String(error) }));
    </script>)");
  std::string outcome;
  options.on_message = [&](std::string message, std::function<void(std::string)> answer) {
    auto parsed = base::json::parse(message);
    const std::string command = parsed ? (*parsed)["command"].get<std::string>() : "";
    if (command == "poll") {
      ++calls;
      return answer(reply);
    }
    if (command == "warm") {
      before = heap_in_use();
    } else if (command == "done") {
      after = heap_in_use();
      outcome = (*parsed)["args"].dump();
      done = true;
      (*desktop)->quit(0);
    }
    answer("{\"ok\":null}");
  };
  auto window = (*desktop)->create_window(std::move(options));
  ASSERT_TRUE(window) << window.error().message;
  run_with_limit(**desktop);

  ASSERT_TRUE(done);
  EXPECT_EQ(outcome, "{\"length\":" + std::to_string(REPLY_BYTES) + "}");
  EXPECT_EQ(calls, WARM_UP + CALLS);
  // A copy kept per reply would be CALLS MiB at the least; a quarter of that
  // leaves room for what the toolkit keeps of its own.
  const std::size_t grown = after > before ? after - before : 0;
  EXPECT_LT(grown, CALLS * REPLY_BYTES / 4)
      << "the heap grew by " << grown / 1024 << " KiB over " << CALLS << " replies of "
      << REPLY_BYTES / 1024 << " KiB";
}

}  // namespace
}  // namespace platform
