#pragma once

// File primitives that the portable code cannot express with std::filesystem:
// a write that reaches the disk before it returns, and the replacing rename.
// Error messages are the system's own text.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace platform {

// Creates or truncates `path`, writes all of `bytes` and flushes the file to the
// disk (fsync / FlushFileBuffers) before closing it.
Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` to `to`, replacing an existing `to` in one step. On Linux the
// containing directory is flushed afterwards so that the new name survives a
// power cut.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
