#pragma once

// Bytes from the operating system's cryptographically secure generator
// (getrandom on Linux, BCryptGenRandom on Windows).

#include <cstddef>
#include <span>

#include "base/result.h"

namespace platform {

Result<void> random_bytes(std::span<std::byte> out);

}  // namespace platform
