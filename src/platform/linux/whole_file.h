#pragma once

// Reading a whole file with the system's error text, for the files of this
// folder (the stand-in settings, the kernel's tables, which report no size).

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace platform::whole_file {

// The file's bytes; nothing when it does not exist. The error is the
// system's text ("Not a directory (os error 20)").
Result<std::optional<std::string>> read(const std::filesystem::path& path);

}  // namespace platform::whole_file
