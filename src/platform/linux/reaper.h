#pragma once

// Collecting the children this process no longer waits for itself
// (platform/linux/process.cpp).

namespace platform {

// Takes `pidfd`, the pidfd of a child of this process that has not been
// reaped, and collects the child's exit on the spawning thread once it ends,
// so that it never stays a zombie; the descriptor is closed then.
void reap_when_ended(int pidfd);

}  // namespace platform
