#pragma once

// The end of the user's session as this system tells a running program, so
// that it can quit in order (the connection taken down, the system proxy
// given back) instead of being ended mid-way.
//
// Linux: the signals SIGTERM (a logout, a shutdown, `kill`), SIGHUP (the
// terminal or session closed) and SIGINT (Ctrl+C in a terminal). Their
// handler only writes the signal's number to a pipe; a thread of the watch
// reads it and calls the watch's handler there. A child forked by this
// process before its exec takes the signal's default action instead (it
// resets every handler before the exec anyway), and the signal mask is never
// changed, so children start with what they would have had without the watch.
//
// Windows: nothing here. The system asks the main window
// (WM_QUERYENDSESSION, WM_ENDSESSION), which calls its
// WindowOptions::on_session_end (platform/web_view.h).

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace platform {

class SessionEndWatch {
 public:
  // Puts the signals' earlier handling back and waits for a call of the
  // handler under way, so what it uses may go once this returns.
  virtual ~SessionEndWatch() = default;
};

// Calls `on_end` with what announced the end ("SIGTERM", "SIGHUP",
// "SIGINT") each time it is announced, on a thread of the watch's own, while
// the watch lives. One watch at a time per process; a second fails with
// "the session's end is watched already". Fails too when the pipe or the
// thread cannot be made.
Result<std::unique_ptr<SessionEndWatch>> watch_session_end(
    std::function<void(std::string_view what)> on_end);

}  // namespace platform
