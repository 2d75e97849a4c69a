#include "platform/clock.h"

#include <windows.h>

namespace platform {
namespace {

// FILETIME counts 100 ns ticks from 1601-01-01; the Unix epoch is this many
// ticks later.
constexpr std::int64_t UNIX_EPOCH_IN_FILETIME_TICKS = 116'444'736'000'000'000;

}  // namespace

UtcTime utc_now() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const std::int64_t ticks = (static_cast<std::int64_t>(now.dwHighDateTime) << 32) |
                             static_cast<std::int64_t>(now.dwLowDateTime);
  return UtcTime(std::chrono::nanoseconds((ticks - UNIX_EPOCH_IN_FILETIME_TICKS) * 100));
}

}  // namespace platform
