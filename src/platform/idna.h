#pragma once

// The ASCII form of an international host name (IDNA, UTS #46
// non-transitional processing): libidn2 on Linux, IdnToAscii on Windows. Pure;
// any thread.

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// `host` is UTF-8 text (a whole name, labels joined by "."); an ASCII name
// comes back as it is. Fails with the library's reason when the name has no
// ASCII form (a disallowed character, a label of the wrong form).
Result<std::string> idna_to_ascii(std::string_view host);

}  // namespace platform
