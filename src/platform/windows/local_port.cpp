#include "platform/local_port.h"

namespace platform {

// SO_REUSEADDR on Windows lets a bind take over a port that another socket
// holds: the probe binds exclusively.
const bool LISTEN_REUSES_ADDRESS = false;

}  // namespace platform
