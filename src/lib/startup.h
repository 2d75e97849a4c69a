#pragma once

// Program start-up: the application identity, the real services and
// application handle, and the first steps of a run (logging, data directory,
// banner).

#include <memory>
#include <string_view>

#include "base/app_handle.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/services.h"

namespace lib::startup {

// The reverse-domain identifier that names the application-data directory.
inline constexpr std::string_view APP_IDENTIFIER = "app.tessal.desktop";
inline constexpr std::string_view APP_VERSION = "0.1.0";

// The real services over `runtime`: the system's HTTP client and resolver,
// and the product's network policy. Fails when the resolver cannot start.
Result<std::shared_ptr<const base::Services>> make_services(base::runtime::Runtime& runtime);

// The handle over the platform's application-data directory and `services`.
// Events have no interface to go to yet and are dropped.
base::AppHandle make_app_handle(std::shared_ptr<const base::Services> services);

// Runs the program; returns its exit code.
int run(int argc, char** argv);

}  // namespace lib::startup
