/*
 * Answers with a constant, so nothing is probed at run time.
 */
#include "platform/system.h"

namespace platform {

// Wine hosts Windows binaries, not native Linux ones.
bool running_under_wine() { return false; }

}  // namespace platform
