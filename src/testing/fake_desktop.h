#pragma once

// A desktop toolkit without a display, for tests and the loopback test host:
// windows and tray icons record what they are asked to do, posted tasks queue
// until run() (or drain()) runs them on the calling thread. The recorded state
// can be read from any thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/opener.h"
#include "platform/tray_icon.h"
#include "platform/web_view.h"

namespace testing_support {

// An opener that opens nothing and a launch-at-login switch that stays off,
// for applications whose tests never look at either.
struct NoOpener : platform::Opener {
  Result<void> open_url(const std::string&) override { return {}; }
};

struct NoAutostart : platform::Autostart {
  Result<void> enable() override { return {}; }
  Result<void> disable() override { return {}; }
  Result<bool> is_enabled() override { return false; }
};

class FakeWindow : public platform::WebWindow {
 public:
  explicit FakeWindow(platform::WindowOptions options) : options_(std::move(options)) {}

  void show() override;
  void hide() override;
  void focus() override;
  bool is_visible() const override;
  void evaluate_script(const std::string& script) override;

  const platform::WindowOptions& options() const { return options_; }
  int focus_count() const;
  std::vector<std::string> scripts() const;
  // What the title bar's close button does (UI thread).
  void request_close() { options_.on_close_requested(); }

 private:
  platform::WindowOptions options_;
  mutable std::mutex mutex_;
  bool visible_ = true;  // created visible, as the window record says
  int focus_count_ = 0;
  std::vector<std::string> scripts_;
};

class FakeTray : public platform::TrayIcon {
 public:
  explicit FakeTray(platform::TrayIconOptions options) : options_(std::move(options)) {}

  Result<void> set_image(const platform::RgbaImage& image) override;
  Result<void> set_menu(const platform::TrayMenu& menu) override;
  bool shown() const override;

  std::string id() const { return options_.id; }
  std::string tooltip() const { return options_.tooltip; }
  platform::RgbaImage image() const;
  platform::TrayMenu menu() const;
  int image_changes() const;
  int menu_changes() const;
  // Makes every later set_image (or set_menu) fail with `message`, changing
  // nothing; an empty message lets them succeed again.
  void fail_images(std::string message);
  void fail_menus(std::string message);
  // Whether shown() says the user sees the icon (true until set).
  void set_shown(bool shown);
  // A click on the item `id` (UI thread).
  void click(const std::string& id) { options_.on_menu_click(id); }

 private:
  platform::TrayIconOptions options_;
  mutable std::mutex mutex_;
  int image_changes_ = 0;
  int menu_changes_ = 0;
  std::string image_failure_;
  std::string menu_failure_;
  bool shown_ = true;
};

class FakeDesktop : public platform::Desktop {
 public:
  Result<std::unique_ptr<platform::WebWindow>> create_window(
      platform::WindowOptions options) override;
  Result<std::unique_ptr<platform::TrayIcon>> create_tray(
      platform::TrayIconOptions options) override;
  void post(std::function<void()> task) override;
  int run() override;
  void quit(int exit_code) override;

  // Runs the queued tasks (and those they queue) on this thread, without waiting.
  void drain();
  // Makes the next create_tray fail with `message`.
  void fail_tray(std::string message) { tray_failure_ = std::move(message); }

  // The window and tray made so far (owned by whoever asked for them).
  FakeWindow* window() const { return window_; }
  FakeTray* tray() const { return tray_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  std::string tray_failure_;
  FakeWindow* window_ = nullptr;
  FakeTray* tray_ = nullptr;
};

}  // namespace testing_support
