// The GTK desktop on a real (virtual) display, with the embedded page and the
// bridge: run under Xvfb (xvfb-run); the test skips when there is no display.
#include "platform/web_view.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "lib/application.h"
#include "platform/tray_icon.h"
#include "testing/temp_dir.h"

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

TEST(GtkDesktopTest, ShowsThePageWithTheBridgeHidesOnCloseAndQuits) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run under xvfb-run)";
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

}  // namespace
}  // namespace platform
