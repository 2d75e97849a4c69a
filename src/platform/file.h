#pragma once

// File primitives that the portable code cannot express with std::filesystem:
// a read that never stands in a writer's way, a write that reaches the disk
// before it returns, and the replacing rename. Error messages are the system's
// own text; a read or a look at a path that names no file (nor a folder on
// its way) fails with ErrorKind::Absent, any other failure with Failed.
//
// On Windows an open file can block a rename over it, and virus scanners and
// backup tools open files too: reads share read, write and delete access, the
// process's own reads and renames of files never overlap, and reads and
// renames retry for up to about a second while the system reports access
// denied or a sharing violation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/clock.h"

namespace platform {

// What tells one file, or one state of a file, at a path from another.
struct FileIdentity {
  std::uint64_t volume = 0;  // st_dev / volume serial number
  std::uint64_t file = 0;    // st_ino / file index
  std::uint64_t size = 0;
  UtcTime modified{};  // st_mtim / LastWriteTime
  UtcTime changed{};   // st_ctim / ChangeTime

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` names now.
Result<FileIdentity> file_identity(const std::filesystem::path& path);

// The whole content of `path`. Other processes and threads may read, write,
// rename, replace or delete the file meanwhile.
Result<std::string> read_file(const std::filesystem::path& path);

// The whole content of `path`, with the identity the file had when it was
// opened, before the first byte was read: a change made after that shows in
// the identity, or (within the clock's resolution) in the bytes.
struct FileContent {
  std::string bytes;
  FileIdentity identity;
};
Result<FileContent> read_file_with_identity(const std::filesystem::path& path);

// Creates or truncates `path`, writes all of `bytes` and flushes the file to the
// disk (fsync / FlushFileBuffers) before closing it.
Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` to `to`, replacing an existing `to` in one step. On Linux the
// containing directory is flushed afterwards so that the new name survives a
// power cut; on Windows a target held open by another program is waited for
// (see above).
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// replace_file, keeping the file that `to` named until then, whatever it was
// by that moment: its path is returned (nothing when `to` named no file).
// Linux: `from` and `to` are exchanged in one step (renameat2 with
// RENAME_EXCHANGE), so the old file is then at `from`; where the file system
// cannot exchange, it is linked at `spare` first, then `from` renamed over
// `to`. Windows: ReplaceFileW with `spare` as its backup name. Where `to` names
// no file, `from` is renamed to it only if it still names none. A folder at
// `to` is never moved.
Result<std::optional<std::filesystem::path>> replace_file_keeping(
    const std::filesystem::path& from, const std::filesystem::path& to,
    const std::filesystem::path& spare);

}  // namespace platform
