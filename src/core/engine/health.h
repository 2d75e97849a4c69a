#pragma once

// The wait for the running engine's controller API: the switch flow calls it
// after a restart of the engine. Talks only to 127.0.0.1 at the engine
// record's CLASH_API_PORT, read at every attempt, never through a proxy. Any thread of the runtime.

#include <memory>

#include "base/app_handle.h"
#include "core/engine/sidecar.h"
#include "runtime/runtime.h"

namespace core::health {

// Asks GET /configs with the running document's secret, each attempt after
// its pause (so even the first one waits), until an answer with a 2xx
// status: true. False once every attempt has failed (30 x (200 ms + 2 s) at
// most with the default timings). Logs nothing.
base::runtime::Task<bool> check_clash_api(base::AppHandle app,
                                          std::shared_ptr<const sidecar::SidecarLock> lock,
                                          sidecar::EngineTimings timings = {});

}  // namespace core::health
