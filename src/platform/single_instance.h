#pragma once

// The single-instance guard: a named mutex in the machine-wide namespace on
// Windows ("Global\<name>"), an exclusive lock on a per-user file on Linux
// ($XDG_RUNTIME_DIR/<name>.lock, else /tmp/<name>-<uid>.lock). The guard is
// held while its object lives.
//
// A later start asks the holder to show itself: on Windows through the event
// "Global\<name>-activate" (the asker lets the holder take the foreground), on
// Linux through a socket beside the lock file (<name>.sock), answered only
// for the same user.

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace platform {

class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  // Runs `handler`, on a thread of the guard's own, each time a later start
  // asks this instance to show itself; an empty handler stops that. Returns
  // once a call of the previous handler has ended, so what it used may go.
  virtual void on_activate(std::function<void()> handler) = 0;
};

// What a start found of the guard.
struct InstanceCheck {
  // The guard, when this process is the first instance; null otherwise.
  std::unique_ptr<InstanceGuard> guard;
  // Without the guard: whether the system refused it to this process (on
  // Windows the mutex of an elevated first instance, or of another user's
  // instance, denies access) rather than another instance holding it. Either
  // way another instance runs, or still runs.
  bool refused = false;
};

// The guard when this process is the first instance; without it when another
// instance holds it or it is refused to this process; an error when the guard
// cannot be made at all.
Result<InstanceCheck> acquire_single_instance(std::string_view name);

// Asks the instance that holds the guard `name` to show itself. Fails when
// none listens.
Result<void> activate_running_instance(std::string_view name);

}  // namespace platform
