#pragma once

// Where things are on this machine: the per-user data root, the running
// executable, the process id. One definition per OS under platform/<os>/paths.cpp.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace platform {

// The per-user application-data root: APPDATA on Windows; XDG_CONFIG_HOME, or
// ~/.config when it is unset or not absolute, on Linux.
Result<std::filesystem::path> user_data_root();

// The root joined with the application identifier (a reverse-domain name).
// Nothing is created.
Result<std::filesystem::path> app_data_dir(std::string_view app_identifier);

// The absolute path of the running executable.
Result<std::filesystem::path> current_exe();

// The name of the null device as a file argument for a child: "NUL" on
// Windows, "/dev/null" elsewhere.
std::string_view null_device();

// The id of this process.
std::uint32_t process_id();

// Whether a process with this id is running now. A process that exists but may
// not be inspected counts as running; 0 never does. An answer of false can be
// trusted only for that moment: the id may be given to a new process later.
bool process_exists(std::uint32_t pid);

}  // namespace platform
