#include "platform/local_port.h"

namespace platform {

// The engine's listeners (Go's net package) set SO_REUSEADDR.
const bool LISTEN_REUSES_ADDRESS = true;

}  // namespace platform
