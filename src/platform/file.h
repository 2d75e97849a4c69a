#pragma once

// File primitives that the portable code cannot express with std::filesystem:
// a read that never stands in a writer's way, a write that reaches the disk
// before it returns, and the replacing rename. Error messages are the system's
// own text.
//
// On Windows an open file can block a rename over it, and virus scanners and
// backup tools open files too: reads share read, write and delete access, the
// process's own reads and renames of files never overlap, and reads and
// renames retry for up to about a second while the system reports access
// denied or a sharing violation.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// The whole content of `path`. Other processes and threads may read, write,
// rename, replace or delete the file meanwhile.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates `path`, writes all of `bytes` and flushes the file to the
// disk (fsync / FlushFileBuffers) before closing it.
Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` to `to`, replacing an existing `to` in one step. On Linux the
// containing directory is flushed afterwards so that the new name survives a
// power cut; on Windows a target held open by another program is waited for
// (see above).
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
