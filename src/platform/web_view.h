#pragma once

// The desktop toolkit's primitives: the main loop, closures posted to the UI
// thread, a window holding a web view, and the tray icon (platform/tray_icon.h).
// Everything the page sees (which files, which policy, what a message means)
// is the caller's; this only draws and delivers. platform/linux/web_view.cpp
// (GTK 3 + WebKitGTK); tests and the loopback test host use fakes.
//
// Threads: create_window, the window's methods and every hook run on the UI
// thread (the one that calls run); post and quit may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace platform {

class TrayIcon;
struct TrayIconOptions;

struct WebResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
  std::string body;
};

// The reason phrase sent with a WebResponse's status.
inline const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return status >= 500 ? "Internal Server Error" : "OK";
  }
}

// A 32 x 32 (or other) image: 8-bit R, G, B, A, rows from the top.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct WindowOptions {
  std::string label;  // the name the application finds the window by
  std::string title;
  int width = 0;  // inner size at creation, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  RgbaImage icon;
  // Where the web view keeps local storage, cookies and caches between runs.
  std::filesystem::path data_dir;
  // The custom scheme the page is served from ("tessal" for tessal://localhost/).
  std::string scheme;
  std::string start_url;
  // Runs before any script of every page.
  std::string document_start_script;
  // A folder of WebKitGTK web process extensions to load into the page's
  // process (a measuring run's); empty, as in a normal start: none. The other
  // web views have none.
  std::filesystem::path web_extensions_dir;
  // Answers every request of the custom scheme (the whole URL).
  std::function<WebResponse(const std::string& url)> serve;
  // Whether the view may navigate to `url`; refused navigations do nothing.
  std::function<bool(const std::string& url)> allow_navigation;
  // A message of the page's bridge; `reply` must be called once, on the UI thread.
  std::function<void(std::string message, std::function<void(std::string reply)> reply)> on_message;
  // The user asked to close the window; the window stays unless the hook hides it.
  std::function<void()> on_close_requested;
  // The user's session ends (a logout, a shutdown, a restart): on Windows the
  // window's WM_ENDSESSION. The hook starts the program's quit; the window
  // keeps this thread's messages and posted tasks running until the quit ends
  // the loop (Desktop::quit), and only then lets the system end the process.
  // Linux announces the session's end to the process instead
  // (platform/session_end.h).
  std::function<void()> on_session_end;
};

class WebWindow {
 public:
  virtual ~WebWindow() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Gives the window the keyboard focus (and raises it).
  virtual void focus() = 0;
  virtual bool is_visible() const = 0;
  // Runs `script` in the current page; its result is ignored.
  virtual void evaluate_script(const std::string& script) = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual Result<std::unique_ptr<WebWindow>> create_window(WindowOptions options) = 0;
  virtual Result<std::unique_ptr<TrayIcon>> create_tray(TrayIconOptions options) = 0;
  // Runs `task` on the UI thread soon; safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Runs the loop on this (the UI) thread until quit; returns quit's code.
  virtual int run() = 0;
  // Ends the loop with `exit_code`; safe from any thread.
  virtual void quit(int exit_code) = 0;
};

// The toolkit of this system, started. Fails without a display.
Result<std::unique_ptr<Desktop>> make_desktop();

}  // namespace platform
