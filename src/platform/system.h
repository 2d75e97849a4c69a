#pragma once

// Facts about the system this process runs on. One definition per OS under
// platform/<os>/system.cpp.

namespace platform {

// Whether this is a Windows program running under wine, whose consoles do not
// pass CTRL_BREAK on to a process group (tests skip what needs it).
bool running_under_wine();

}  // namespace platform
