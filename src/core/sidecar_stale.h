#pragma once

// Removal of engines left running by an earlier run (after a crash, a forced
// end or a failed stop), which keep the local ports a new engine needs. Only a
// process listening on one of the engine's ports (compared exactly) whose
// executable is Tessal's own engine is ended; the engine Tessal runs now is
// spared, and nothing is ever ended by image name alone. Best effort: it never
// fails, and what it did is only logged. Runs in the calling task; the
// listener read and the kills block its thread, the final pause does not.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/app_handle.h"
#include "runtime/runtime.h"

namespace core::sidecar {

struct StaleEngineQuery {
  // The engine executable that Tessal runs.
  std::filesystem::path engine_path;
  // The current ports (the port statics); the defaults 1080, 1081 and 9090
  // are searched as well.
  std::uint16_t clash_api_port = 9090;
  std::uint16_t socks_port = 1080;
  std::uint16_t http_port = 1081;
  // The engine Tessal runs now, if any.
  std::optional<std::uint32_t> own_pid;
};

// The pause after a kill, so that the ended processes let go of their ports.
inline constexpr std::chrono::milliseconds STALE_KILL_PAUSE{500};

// Nothing is done while the controller port is free. Otherwise every listener
// on a candidate port owned by another process of `engine_path` is ended, and
// when any was, the task pauses STALE_KILL_PAUSE on the handle's clock.
base::runtime::Task<void> kill_stale(base::AppHandle app, StaleEngineQuery query);

}  // namespace core::sidecar
