#pragma once

// The ASCII form of an international host name (IDNA, UTS #46
// non-transitional processing, with IDNA2008's rules for what a label may
// hold): libidn2 on both systems, so that a name has one ASCII form on each
// (the Windows tree links a static libidn2 cross-built from Debian's source;
// the system's IdnToAscii follows IDNA2003). Pure; any thread.

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// `host` is UTF-8 text (a whole name, labels joined by "."); an ASCII name
// comes back as it is. Fails with the library's reason when the name has no
// ASCII form (a disallowed character, a label of the wrong form), or when it
// holds a NUL.
Result<std::string> idna_to_ascii(std::string_view host);

}  // namespace platform
