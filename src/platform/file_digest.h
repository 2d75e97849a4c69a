#pragma once

// The SHA-256 of a file that is checked again and again (the engine's
// executable, tens of megabytes, before every start), remembered together with
// the identity of the file it was read from and a hold on it, so that it is
// read again only when a change could have happened.
//
// A digest is remembered only while a change of the file would be noticed;
// a file without such a hold is read every time. What holds it differs by
// system:
// - Linux: a read lease on the file (fcntl F_SETLEASE), taken before the
//   reading. Anyone opening the file for writing or truncating it breaks the
//   lease (given up at once, so the writer waits for nothing), and the next
//   digest reads the file again. The identity alone does not do: a write
//   through a shared writable mapping to a page that is dirty already changes
//   the file's bytes and leaves its device, inode, size and both times as
//   they were. No lease is granted while the file is open for writing
//   anywhere (a writable mapping keeps it open), to a user who neither owns
//   the file nor has CAP_LEASE, or where the file system has none: the file is
//   then read every time. The lease keeps nobody from changing the file.
// - Windows: the file is read through a handle that shares only reading, and
//   that handle is kept while the digest is remembered: nobody can write,
//   rename or delete the file meanwhile, so it is let go of as soon as no
//   connection needs it (let_go). The identity (volume serial number, file
//   index, size, last-write and change times) then tells whether the path
//   still names that same file. A file that some program holds open for
//   writing, and a file on a network share (where a held handle can vanish
//   with the connection), is read without a hold.
// On both, a path now naming another file (another identity) is read again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/result.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/sha256.h"

namespace platform {

// One reading of a whole file for its digest.
struct HashedFile {
  Sha256Digest digest{};
  // The identity the file had when it was opened.
  FileIdentity identity;
  // Whether nothing can have changed the file while it was read: on Linux the
  // identity was the same afterwards and the lease, if one was taken, held;
  // on Windows the file was held.
  bool unchanged = false;
  // What makes a change of the file noticed, or refused, while this lives
  // (Linux: the descriptor with the read lease; Windows: the handle shared
  // for reading only). Null when the file could not be held.
  std::shared_ptr<void> hold;
};

// Whether `path` lies on a network share: on Windows a UNC path, or a drive
// the system calls remote; on Linux never (its leases fail on such file
// systems).
bool on_network_share(const std::filesystem::path& path);

// Whether `hold` (a HashedFile's) still stands: on Linux its lease was not
// broken; on Windows always.
bool hold_intact(const std::shared_ptr<void>& hold);

// Whether a hold keeps others from changing the file: on Windows it does, on
// Linux it does not.
bool hold_blocks_changes();

// Reads `path` whole for its digest and identity. The errors are those of
// sha256_file.
Result<HashedFile> hash_file_with_identity(const std::filesystem::path& path);

// Digests remembered per path. Thread-safe; one caller at a time reads a file,
// so a caller that comes while another reads the same file waits and then
// finds its digest.
class FileDigests {
 public:
  // What reads a file whole: hash_file_with_identity, unless a test gates it.
  using Reader = std::function<Result<HashedFile>(const std::filesystem::path&)>;

  FileDigests() = default;
  explicit FileDigests(Reader read) : read_(std::move(read)) {}

  // Reads with `read` from the next reading on (a test that gates the
  // readings of digests it did not make).
  void use_reader(Reader read);

  // The digest of the file `path` names: the remembered one while its hold
  // stands and the file's identity is the one it was read with, otherwise
  // read again (and remembered when a hold could be taken).
  Result<Sha256Digest> digest(const std::filesystem::path& path);

  // A mark of the let_go calls so far, for a reading ahead (read_ahead).
  std::uint64_t mark() const;

  // Reads `path` ahead of a digest soon after, as digest does, for a caller
  // that took `since` (mark) when it decided to: nothing is read when a let_go
  // came after that mark, and what a let_go during the reading lets go of is
  // not kept either. Errors are dropped: the digest reads again.
  void read_ahead(const std::filesystem::path& path, std::uint64_t since);

  // Forgets the digests whose holds keep others from changing their files
  // (Windows), letting go of them, and of those of readings under way and
  // readings ahead marked before it; the next digest of such a file reads it
  // again. Returns at once, without waiting for a reading. Where a hold only
  // notices changes (Linux), nothing.
  void let_go();

  // Waits for the end of a reading under way, so that a file a let_go covers
  // is closed when this returns: the reading has let go of it, and a reading
  // ahead marked before the let_go that has not begun opens nothing. Blocks
  // the caller for at most one reading of the file.
  void wait_for_readings();

  // How many times a file was read whole.
  std::size_t readings() const;

 private:
  struct Remembered {
    FileIdentity identity;
    Sha256Digest digest{};
    std::shared_ptr<void> hold;
  };

  // The remembered digest of `path` when it still stands, otherwise the file
  // read again (and remembered when no let_go came after `since`). Called
  // with reading_ held.
  Result<Sha256Digest> find_or_read(const std::filesystem::path& path, std::uint64_t since);

  Reader read_ = hash_file_with_identity;
  // Held while a file is read, so that a second caller waits for that reading.
  std::mutex reading_;
  // Guards what follows; never held while a file is read.
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Remembered> remembered_;
  std::size_t readings_ = 0;
  std::uint64_t lets_go_ = 0;
};

}  // namespace platform
