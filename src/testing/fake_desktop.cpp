/*
 * Gives tests a desktop toolkit that shows nothing and keeps what it was asked to do. Windows and
 * trays hold their latest state behind a mutex of their own, so a test can look from another
 * thread. The desktop hands each window or tray to its caller and keeps a plain pointer to it for
 * the test. Posted tasks queue up and run in order on whichever thread is in run() or drain().
 */
#include "testing/fake_desktop.h"

namespace testing_support {

void FakeWindow::show() {
  std::lock_guard lock(mutex_);
  visible_ = true;
}

void FakeWindow::hide() {
  std::lock_guard lock(mutex_);
  visible_ = false;
}

void FakeWindow::focus() {
  std::lock_guard lock(mutex_);
  ++focus_count_;
}

bool FakeWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

void FakeWindow::evaluate_script(const std::string& script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(script);
}

int FakeWindow::focus_count() const {
  std::lock_guard lock(mutex_);
  return focus_count_;
}

std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

Result<void> FakeTray::set_image(const platform::RgbaImage& image) {
  std::lock_guard lock(mutex_);
  // A refused image leaves the last good one and the change count as they were, so a test can tell
  // a failed update from one that took effect.
  if (!image_failure_.empty()) return Error{image_failure_};
  options_.image = image;
  ++image_changes_;
  return {};
}

Result<void> FakeTray::set_menu(const platform::TrayMenu& menu) {
  std::lock_guard lock(mutex_);
  if (!menu_failure_.empty()) return Error{menu_failure_};
  options_.menu = menu;
  ++menu_changes_;
  return {};
}

bool FakeTray::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void FakeTray::set_shown(bool shown) {
  std::lock_guard lock(mutex_);
  shown_ = shown;
}

int FakeTray::menu_changes() const {
  std::lock_guard lock(mutex_);
  return menu_changes_;
}

void FakeTray::fail_images(std::string message) {
  std::lock_guard lock(mutex_);
  image_failure_ = std::move(message);
}

void FakeTray::fail_menus(std::string message) {
  std::lock_guard lock(mutex_);
  menu_failure_ = std::move(message);
}

platform::RgbaImage FakeTray::image() const {
  std::lock_guard lock(mutex_);
  return options_.image;
}

platform::TrayMenu FakeTray::menu() const {
  std::lock_guard lock(mutex_);
  return options_.menu;
}

int FakeTray::image_changes() const {
  std::lock_guard lock(mutex_);
  return image_changes_;
}

Result<std::unique_ptr<platform::WebWindow>> FakeDesktop::create_window(
    platform::WindowOptions options) {
  auto window = std::make_unique<FakeWindow>(std::move(options));
  // The caller owns the window; this pointer dangles once the caller destroys it.
  window_ = window.get();
  return std::unique_ptr<platform::WebWindow>(std::move(window));
}

Result<std::unique_ptr<platform::TrayIcon>> FakeDesktop::create_tray(
    platform::TrayIconOptions options) {
  if (!tray_failure_.empty()) return Error{tray_failure_};
  auto tray = std::make_unique<FakeTray>(std::move(options));
  tray_ = tray.get();
  return std::unique_ptr<platform::TrayIcon>(std::move(tray));
}

// Each change is told while the lock is held: once run() can see it, and so
// return and let the desktop go, whoever made it has done with the desktop.
void FakeDesktop::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  changed_.notify_all();
}

int FakeDesktop::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return !tasks_.empty() || exit_code_.has_value(); });
    // Queued tasks come before the exit code: with two tasks waiting when quit(7) is called, both
    // run, and those they post, before 7 is returned.
    if (tasks_.empty()) return *exit_code_;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Unlocked while the task runs, since it may itself call post() or quit(), which take the same
    // mutex.
    lock.unlock();
    task();
    lock.lock();
  }
}

void FakeDesktop::quit(int exit_code) {
  std::lock_guard lock(mutex_);
  exit_code_ = exit_code;
  changed_.notify_all();
}

// Pays no heed to an exit code set by quit() and leaves it for a later run().
void FakeDesktop::drain() {
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace testing_support
