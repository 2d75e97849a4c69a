/*
 * Holds windows and tray icons in two maps under one mutex; lookups hand out raw pointers that
 * outlive the lock.
 */
#include "host/app.h"

namespace host {

void App::add_window(std::string label, std::unique_ptr<platform::WebWindow> window) {
  std::lock_guard lock(mutex_);
  // Reusing a label destroys the earlier window here, under the lock; pointers got for it must not
  // be used afterwards.
  windows_[std::move(label)] = std::move(window);
}

platform::WebWindow* App::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

void App::add_tray(std::string id, std::unique_ptr<platform::TrayIcon> tray) {
  std::lock_guard lock(mutex_);
  trays_[std::move(id)] = std::move(tray);
}

platform::TrayIcon* App::tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto found = trays_.find(id);
  return found == trays_.end() ? nullptr : found->second.get();
}

}  // namespace host
