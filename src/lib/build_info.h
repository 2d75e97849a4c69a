#pragma once

// Facts fixed when the program was built (the CMake configure step): the
// version, the build profile, the source revision, the build time and the
// target. The banner and get_build_info show them.

#include <string_view>

namespace lib::build_info {

extern const std::string_view VERSION;  // "0.2.0"
extern const std::string_view PROFILE;  // "PROD" in release builds, "DEV" otherwise
extern const bool DEBUG_BUILD;
extern const std::string_view BRANCH;
extern const std::string_view COMMIT;
extern const std::string_view DIRTY;  // "dirty" or "clean"
extern const std::string_view BUILT;  // UTC, RFC 3339
extern const std::string_view OS;     // "windows", "linux"
extern const std::string_view ARCH;   // "x86_64"

}  // namespace lib::build_info
