#pragma once

// The engine operations' durations at a test's pace: every wait `interval`
// (the health check's first ones too), the pauses after a kill and inside a
// restart one millisecond. For tests only.

#include <chrono>

#include "core/engine/sidecar.h"

namespace testing_support {

inline core::sidecar::EngineTimings quick_engine_timings(std::chrono::milliseconds interval,
                                                         int health_attempts = 90) {
  core::sidecar::EngineTimings timings;
  timings.health_attempts = health_attempts;
  timings.health_first_wait = interval;
  timings.health_interval = interval;
  timings.orphan_settle = std::chrono::milliseconds(1);
  timings.restart_pause = std::chrono::milliseconds(1);
  timings.controller_interval = interval;
  return timings;
}

}  // namespace testing_support
