#pragma once

// Where things are on this machine: the per-user data root, the running
// executable, the process id. One definition per OS under platform/<os>/paths.cpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// This program's arguments after its name, as UTF-8 text (Windows: its wide
// command line split as the C runtime splits it; main()'s own `argv` holds the
// ANSI code page's form, in which letters outside it are lost).
std::vector<std::string> own_arguments(int argc, char** argv);

// The environment variable `name` (ASCII) as UTF-8 text (Windows: read wide,
// for the same reason), or nothing when it is not set.
std::optional<std::string> environment_variable(std::string_view name);

// The id of this process.
std::uint32_t process_id();

// Whether a process with this id is running now. A process that exists but may
// not be inspected counts as running; 0 never does. An answer of false can be
// trusted only for that moment: the id may be given to a new process later.
bool process_exists(std::uint32_t pid);

// Waits up to `bound` for the process with this id to end: true once it has
// ended (or when none runs with the id), false when it still runs after
// `bound`; the system's reason, at once, when it may not be waited for
// (another user's process, on Windows).
Result<bool> wait_for_process_end(std::uint32_t pid, std::chrono::milliseconds bound);

}  // namespace platform
