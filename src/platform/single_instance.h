#pragma once

// The single-instance guard: a named mutex in the machine-wide namespace on
// Windows ("Global\<name>"), an exclusive lock on a per-user file on Linux
// ($XDG_RUNTIME_DIR/<name>.lock, else /tmp/<name>-<uid>.lock). The guard is
// held while its object lives.

#include <memory>
#include <string_view>

#include "base/result.h"

namespace platform {

class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};

// The guard when this process is the first instance; null when another
// instance holds it; an error when the guard cannot be made at all.
Result<std::unique_ptr<InstanceGuard>> acquire_single_instance(std::string_view name);

}  // namespace platform
