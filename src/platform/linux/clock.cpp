/*
 * Gives wall-clock time, which can jump when the system clock is set.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {

UtcTime utc_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return UtcTime(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace platform
