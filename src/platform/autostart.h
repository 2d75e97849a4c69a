#pragma once

// Launch at login for the current user: the Run key on Windows, an XDG
// autostart entry on Linux. platform/<os>/autostart.cpp; tests use a fake.

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"

namespace platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

// Starts `executable` at login under the entry `name` (the product name).
std::unique_ptr<Autostart> make_autostart(std::string name, std::filesystem::path executable);

}  // namespace platform
