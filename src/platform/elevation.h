#pragma once

// Administrator rights: whether this process has them, and starting this
// program again with them (the UAC prompt on Windows). Backends in
// platform/windows/elevation.cpp and platform/linux/elevation.cpp; tests use
// testing/fake_process.h. Thread-safe.

#include <filesystem>
#include <memory>

#include "base/result.h"

namespace platform {

// Whether this process is the copy started to obtain administrator rights
// (its command line holds --elevated).
enum class ElevatedCopy { No, Yes };

class Elevation {
 public:
  virtual ~Elevation() = default;

  // Windows: the process token is elevated. Linux: the effective user is root.
  virtual bool is_elevated() = 0;

  // Starts `executable` with administrator rights and the arguments
  // "--elevated --replacing <this process's id>", without waiting for it (the
  // copy waits for this process's end before it takes the single-instance
  // guard). Windows: ShellExecuteExW with the
  // "runas" verb, which shows the UAC prompt; declining it is an error.
  // Linux: not supported, an error (nothing is started, nothing prompts).
  virtual Result<void> relaunch_elevated(const std::filesystem::path& executable) = 0;

  // Whether this process is itself such a copy. It never asks again, so a
  // copy that still lacks the rights cannot start copy after copy.
  virtual ElevatedCopy origin() const = 0;
};

// The elevation of the system this binary was built for.
std::unique_ptr<Elevation> make_elevation(ElevatedCopy origin);

}  // namespace platform
