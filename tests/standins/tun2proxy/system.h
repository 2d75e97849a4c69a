#pragma once

// What the stand-in needs of the system it runs on: its arguments as UTF-8,
// and the gentle stop it waits for (Ctrl-Break or Ctrl-C on Windows, SIGINT on
// Linux). One file per system beside this header.

#include <string>
#include <vector>

namespace standin {

// The arguments after the program, as UTF-8 (Windows hands main() the ANSI
// code page's form).
std::vector<std::string> arguments(int argc, char** argv);

// Installs the handler; call once, first thing.
void watch_for_stop();

// Whether the stop has arrived.
bool stop_requested();

}  // namespace standin
