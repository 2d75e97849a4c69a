#pragma once

// Program start-up: the application identity, the real application handle and
// the first steps of a run (logging, data directory, banner).

#include <string_view>

#include "base/app_handle.h"

namespace lib::startup {

// The reverse-domain identifier that names the application-data directory.
inline constexpr std::string_view APP_IDENTIFIER = "app.tessal.desktop";
inline constexpr std::string_view APP_VERSION = "0.1.0";

// The handle over the platform's application-data directory. Events have no
// interface to go to yet and are dropped.
base::AppHandle make_app_handle();

// Runs the program; returns its exit code.
int run(int argc, char** argv);

}  // namespace lib::startup
