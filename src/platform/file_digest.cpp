#include "platform/file_digest.h"

namespace platform {

Result<Sha256Digest> FileDigests::digest(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto found = remembered_.find(path); found != remembered_.end()) {
    Result<FileIdentity> identity = file_identity(path);
    if (identity && *identity == found->second.identity && hold_intact(found->second.hold)) {
      return found->second.digest;
    }
    remembered_.erase(found);  // and with it the hold of the file it was
  }
  ++readings_;
  Result<HashedFile> hashed = read_(path);
  if (!hashed) return hashed.error();
  if (hashed->unchanged && hashed->hold) {
    remembered_[path] = Remembered{hashed->identity, hashed->digest, std::move(hashed->hold)};
  }
  return hashed->digest;
}

void FileDigests::let_go() {
  if (!hold_blocks_changes()) return;
  std::map<std::filesystem::path, Remembered> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(remembered_);
  }
}

std::size_t FileDigests::readings() const {
  std::lock_guard lock(mutex_);
  return readings_;
}

}  // namespace platform
