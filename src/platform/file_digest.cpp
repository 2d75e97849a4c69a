#include "platform/file_digest.h"

#include <optional>

namespace platform {

Result<Sha256Digest> FileDigests::digest(const std::filesystem::path& path) {
  std::lock_guard reading(reading_);
  return find_or_read(path, mark());
}

void FileDigests::read_ahead(const std::filesystem::path& path, std::uint64_t since) {
  std::lock_guard reading(reading_);
  // The connection it was read for is over.
  if (mark() != since) return;
  (void)find_or_read(path, since);
}

Result<Sha256Digest> FileDigests::find_or_read(const std::filesystem::path& path,
                                               std::uint64_t since) {
  std::optional<Remembered> found;
  {
    std::lock_guard lock(mutex_);
    if (auto entry = remembered_.find(path); entry != remembered_.end()) found = entry->second;
  }
  if (found) {
    Result<FileIdentity> identity = file_identity(path);
    if (identity && *identity == found->identity && hold_intact(found->hold)) {
      return found->digest;
    }
    std::lock_guard lock(mutex_);
    // And with it the hold of the file it was, unless a let_go took it first.
    if (auto entry = remembered_.find(path);
        entry != remembered_.end() && entry->second.hold == found->hold) {
      remembered_.erase(entry);
    }
  }
  {
    std::lock_guard lock(mutex_);
    ++readings_;
  }
  Result<HashedFile> hashed = read_(path);
  if (!hashed) return hashed.error();
  if (hashed->unchanged && hashed->hold) {
    std::lock_guard lock(mutex_);
    // A let_go since the mark lets go of this hold too (as it leaves here).
    if (lets_go_ == since) {
      remembered_[path] = Remembered{hashed->identity, hashed->digest, std::move(hashed->hold)};
    }
  }
  return hashed->digest;
}

std::uint64_t FileDigests::mark() const {
  std::lock_guard lock(mutex_);
  return lets_go_;
}

void FileDigests::let_go() {
  if (!hold_blocks_changes()) return;
  std::map<std::filesystem::path, Remembered> held;
  {
    std::lock_guard lock(mutex_);
    ++lets_go_;
    held.swap(remembered_);
  }
}

void FileDigests::use_reader(Reader read) {
  std::lock_guard reading(reading_);
  read_ = std::move(read);
}

void FileDigests::wait_for_readings() {
  // Each reading holds reading_ from before its file is opened until after it
  // is closed.
  std::lock_guard reading(reading_);
}

std::size_t FileDigests::readings() const {
  std::lock_guard lock(mutex_);
  return readings_;
}

}  // namespace platform
