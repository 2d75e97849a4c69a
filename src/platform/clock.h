#pragma once

// The wall clock, at the best resolution the OS offers (nanoseconds on Linux,
// 100 ns on Windows).

#include <chrono>

namespace platform {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();

}  // namespace platform
