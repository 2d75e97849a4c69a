#pragma once

// The SHA-256 of a file that is checked again and again (the engine's
// executable, tens of megabytes, before every start), remembered together with
// the identity of the file it was read from, so that it is read again only
// when that identity changes.
//
// What makes a remembered digest sound differs by system:
// - Linux: the identity is the device, inode, size, modification time and
//   change time. No program can set the change time: any write, rename over
//   the path, permission change or restored modification time sets it to the
//   present. The kernel's clock for it is coarse (a tick), so a digest is
//   remembered only when the change time lies well before the moment the
//   digest was asked for and the identity was the same after the reading:
//   a later change in the same tick cannot happen then.
// - Windows: the change time can be set by the program that writes the file,
//   so it proves nothing alone. The file is read through a handle that
//   shares only reading, and that handle is kept while the digest is
//   remembered: nobody can write, rename or delete the file meanwhile. The
//   identity (volume serial number, file index, size, last-write and change
//   times) then tells whether the path still names that same file. A file
//   that some program holds open for writing is read without a hold and not
//   remembered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "platform/clock.h"
#include "platform/sha256.h"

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

// One reading of a whole file for its digest.
struct HashedFile {
  Sha256Digest digest{};
  // The identity the file had when it was opened.
  FileIdentity identity;
  // Whether nothing can have changed the file while it was read: on Linux the
  // identity was the same afterwards; on Windows the file was held.
  bool unchanged = false;
  // The handle that keeps the file as it was read while this lives (Windows:
  // shared for reading only). Null on Linux, and on Windows when the file
  // could not be held.
  std::shared_ptr<void> hold;
};

// Reads `path` whole for its digest and identity. The errors are those of
// sha256_file.
Result<HashedFile> hash_file_with_identity(const std::filesystem::path& path);

// Digests remembered per path. Thread-safe; one caller at a time reads a file,
// so a caller that comes while another reads the same file waits and then
// finds its digest.
class FileDigests {
 public:
  // How long before `now` a file's change time must lie for its digest to be
  // remembered on a system where no hold keeps the file.
  static constexpr std::chrono::seconds SETTLED{2};

  // The digest of the file `path` names: the remembered one while the file's
  // identity is the one it was read with, otherwise read again (and
  // remembered when that is sound, see above). `now` is the present UTC time.
  Result<Sha256Digest> digest(const std::filesystem::path& path, UtcTime now);

  // How many times a file was read whole.
  std::size_t readings() const;

 private:
  struct Remembered {
    FileIdentity identity;
    Sha256Digest digest{};
    std::shared_ptr<void> hold;
  };

  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Remembered> remembered_;
  std::size_t readings_ = 0;
};

}  // namespace platform
