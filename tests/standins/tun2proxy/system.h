#pragma once

// What the stand-in needs of the system it runs on: the gentle stop it waits
// for (Ctrl-Break or Ctrl-C on Windows, SIGINT on Linux). One file per system
// beside this header.

namespace standin {

// Installs the handler; call once, first thing.
void watch_for_stop();

// Whether the stop has arrived.
bool stop_requested();

}  // namespace standin
