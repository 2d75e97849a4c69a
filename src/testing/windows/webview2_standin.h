#pragma once

// The control side of the stand-in WebView2 loader (webview2_standin.cpp), a
// test-only DLL that answers CreateCoreWebView2EnvironmentWithOptions with
// fake environment, controller and web view objects. A test loads the same DLL
// and drives the fakes through these exports: what the runtime would do (a
// page request, a navigation, a message from the page) runs the handlers the
// desktop registered, and every call the desktop makes is recorded in order.
// UI thread only; the fakes complete asynchronously through thread timers, so
// the thread must run its message loop.

#include <cstddef>

namespace platform::webview2_standin {

// How the next environment request goes.
enum Mode : int {
  READY = 0,              // environment, controller and view come up
  NO_RUNTIME = 1,         // the loader finds no runtime (fails at once)
  ENVIRONMENT_FAILS = 2,  // the request is accepted, then its completion fails
};

// The exports, looked up by name with GetProcAddress.
using ResetFunction = void (*)(int mode);
// Texts are copied into `out` (up to `capacity` bytes, no terminator); the
// full length is returned.
using CallsFunction = std::size_t (*)(char* out, std::size_t capacity);
// The answer as "<status> <reason>\n<headers, one a line>\n\n<body>", or
// nothing when no filter matches the address.
using RequestFunction = std::size_t (*)(const wchar_t* uri, char* out, std::size_t capacity);
// 1 when the desktop cancelled the navigation (or handled the new window).
using NavigationFunction = int (*)(const wchar_t* uri);
using MessageFunction = void (*)(const wchar_t* source, const wchar_t* text);
using LiveObjectsFunction = int (*)();
// 1 while one of the runtime's completion handlers runs.
using InCompletionFunction = int (*)();

inline constexpr char RESET[] = "tessal_standin_reset";
inline constexpr char CALLS[] = "tessal_standin_calls";
inline constexpr char REQUEST[] = "tessal_standin_request";
inline constexpr char NAVIGATION[] = "tessal_standin_navigation";
inline constexpr char NEW_WINDOW[] = "tessal_standin_new_window";
inline constexpr char MESSAGE[] = "tessal_standin_message";
inline constexpr char LIVE_OBJECTS[] = "tessal_standin_live_objects";
inline constexpr char IN_COMPLETION[] = "tessal_standin_in_completion";

}  // namespace platform::webview2_standin
