#pragma once

// The Windows desktop (platform/web_view.h): one Win32 message loop on the
// thread that made it, windows holding a WebView2 view, and notification-area
// icons. What the desktop needs from outside - the WebView2 loader, how it
// tells the user of a fatal problem, whether the developer tools open - comes
// in DesktopServices, so tests run it against a stand-in loader and without
// blocking message boxes. UI thread only, except Desktop::post and quit.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/tray_icon.h"
#include "platform/web_view.h"

namespace platform::windows {

// The window class of the main window (tests find the window by it).
inline constexpr wchar_t WEB_WINDOW_CLASS[] = L"TessalWebWindow";

struct DesktopServices {
  // WebView2Loader.dll; loaded once, when the desktop is made.
  std::filesystem::path loader_path;
  // Tells the user why the program cannot go on (a message box); it returns
  // when the user has read it. Called on the UI thread.
  std::function<void(const std::string& message)> show_fatal_error;
  // The web view's developer tools (debug builds only).
  bool developer_tools = false;
};

// The services of the real program: the loader beside the executable, a
// message box, developer tools in debug builds.
DesktopServices default_desktop_services();

// Starts COM on this thread and loads the WebView2 loader. A missing or broken
// loader is told to the user (show_fatal_error), logged, and returned.
Result<std::unique_ptr<Desktop>> make_win32_desktop(DesktopServices services);

}  // namespace platform::windows
