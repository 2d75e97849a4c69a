#pragma once

// Whether this Windows build runs under wine (false on Linux), for tests that
// must skip what wine cannot do, or cannot do in time, and say so.

namespace platform {

bool running_under_wine();

}  // namespace platform
