#pragma once

// Random version-4 UUIDs (RFC 4122) in their 36-character lower-case
// hyphenated form, from the OS's secure generator.

#include <string>

namespace base {

std::string new_uuid_v4();

}  // namespace base
