#pragma once

// Facts fixed when the program was built (the CMake configure step): the
// version, the build profile, the source revision, the build time and the
// target. The banner and get_build_info show them.

#include <string>
#include <string_view>

#include "base/json_record.h"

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

// The reply of get_build_info: the same facts, as texts.
struct BuildInfo {
  std::string version;
  std::string branch;
  std::string commit;
  std::string dirty;
  std::string built;
  std::string os;
  std::string arch;

  static constexpr std::string_view JSON_NAME = "BuildInfo";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("version", &BuildInfo::version),
                           field("branch", &BuildInfo::branch), field("commit", &BuildInfo::commit),
                           field("dirty", &BuildInfo::dirty), field("built", &BuildInfo::built),
                           field("os", &BuildInfo::os), field("arch", &BuildInfo::arch));
  }
};

inline BuildInfo get_build_info() {
  return {std::string(VERSION), std::string(BRANCH), std::string(COMMIT), std::string(DIRTY),
          std::string(BUILT),   std::string(OS),     std::string(ARCH)};
}

}  // namespace lib::build_info
