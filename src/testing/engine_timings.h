#pragma once

// The engine operations' durations at a test's pace: every wait `interval`
// (the health check's first ones too), the pauses after a kill and inside a
// restart one millisecond. The health check asks `health_attempts` times, by
// default as often as a minute holds intervals (90 at least): however short
// the interval, an engine that starts slowly on a busy machine is still
// waited for. For tests only.

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/engine/sidecar.h"

namespace testing_support {

inline core::sidecar::EngineTimings quick_engine_timings(
    std::chrono::milliseconds interval, std::optional<int> health_attempts = std::nullopt) {
  core::sidecar::EngineTimings timings;
  const auto per_minute = static_cast<int>(std::chrono::milliseconds(std::chrono::minutes(1)) /
                                           std::max(interval, std::chrono::milliseconds(1)));
  timings.health_attempts = health_attempts.value_or(std::max(90, per_minute));
  timings.health_first_wait = interval;
  timings.health_interval = interval;
  timings.orphan_settle = std::chrono::milliseconds(1);
  timings.restart_pause = std::chrono::milliseconds(1);
  timings.controller_interval = interval;
  return timings;
}

}  // namespace testing_support
