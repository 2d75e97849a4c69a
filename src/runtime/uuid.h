#pragma once

// Random version-4 UUIDs (RFC 4122) in their 36-character lower-case
// hyphenated form, from the OS's secure generator. A failure of the generator
// comes back as an error ("random source failed: {}"), never as an exception,
// so that it cannot poison a store lock whose cycle makes ids.

#include <cstddef>
#include <span>
#include <string>

#include "base/result.h"

namespace base {

// Fills its span with random bytes.
using RandomSource = Result<void> (*)(std::span<std::byte>);

Result<std::string> new_uuid_v4();
// The same from `random` (tests).
Result<std::string> new_uuid_v4(RandomSource random);

}  // namespace base
