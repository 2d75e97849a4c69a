#pragma once

// The running application as the desktop host holds it: the toolkit, the event
// bus, the application handle, the windows by label and the tray icons by id.
// Built by lib::application before the loop runs and kept until it ends.
// Windows and tray icons are used on the UI thread only (on_ui gets there);
// the lookups themselves are safe from any thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "host/event_bus.h"
#include "platform/tray_icon.h"
#include "platform/web_view.h"

namespace host {

class App {
 public:
  App(platform::Desktop& desktop, host::EventBus& events, base::AppHandle handle)
      : desktop_(desktop), events_(events), handle_(std::move(handle)) {}

  const base::AppHandle& handle() const { return handle_; }
  host::EventBus& events() { return events_; }
  platform::Desktop& desktop() { return desktop_; }

  // Runs `task` on the UI thread; safe from any thread.
  void on_ui(std::function<void()> task) { desktop_.post(std::move(task)); }
  // Ends the event loop; the process then exits with `code`.
  void exit(int code) { desktop_.quit(code); }

  void add_window(std::string label, std::unique_ptr<platform::WebWindow> window);
  // The window with this label, or null.
  platform::WebWindow* window(std::string_view label) const;

  void add_tray(std::string id, std::unique_ptr<platform::TrayIcon> tray);
  // The tray icon with this id, or null.
  platform::TrayIcon* tray(std::string_view id) const;

 private:
  platform::Desktop& desktop_;
  host::EventBus& events_;
  base::AppHandle handle_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<platform::WebWindow>, std::less<>> windows_;
  std::map<std::string, std::unique_ptr<platform::TrayIcon>, std::less<>> trays_;
};

}  // namespace host
