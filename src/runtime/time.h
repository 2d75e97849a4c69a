#pragma once

// RFC 3339 text of UTC times, as every stored time is written: seconds, then a
// fraction only when it is not zero (3, 6 or 9 digits, the fewest that show
// every non-zero digit), then "+00:00", never "Z".

#include <string>

#include "platform/clock.h"

namespace base {

std::string format_rfc3339_utc(platform::UtcTime time);

// The current time in that form.
std::string now_rfc3339();

// A compact stamp for file names: 20250301T081502Z.
std::string file_stamp_utc(platform::UtcTime time);

}  // namespace base
