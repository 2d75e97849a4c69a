// Test-only: compiled into tessal_testing, never into the product.

#include "testing/outside_file.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support::outside {

namespace fs = std::filesystem;

std::optional<OpenFile> OpenFile::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return OpenFile(fd);
}

std::optional<OpenFile> OpenFile::create_new(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  return OpenFile(fd);
}

// The source is left with -1, which its destructor skips; otherwise both objects would close the
// same descriptor.
OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Rewinds first, so it can be called again on the same file, and leaves the offset at the end of
// what it read.
std::optional<std::string> OpenFile::read_all() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) return std::nullopt;
  std::string bytes;
  char buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// ftruncate leaves the offset where it was. After reading 10 bytes, a write without the seek would
// land at offset 10, behind ten zero bytes.
bool OpenFile::truncate() { return ::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0; }

bool OpenFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A write that makes no progress counts as failure, so the loop cannot spin forever.
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool rename_over(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool rename_new(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

Replaced replace_keeping(const fs::path& from, const fs::path& to, const fs::path& /*spare*/) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The exchange leaves the displaced file under `from`, where it can still be read before it is
    // unlinked.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
      Replaced replaced{true, {}};
      auto old = OpenFile::open(from);
      replaced.old.push_back(old ? old->read_all().value_or(std::string()) : std::string());
      ::unlink(from.c_str());
      return replaced;
    }
    // ENOENT can mean that `to` is absent, so a plain rename is tried. EEXIST from that means a
    // file has appeared there since, and the exchange gets another turn.
    if (errno != ENOENT) return {};
    if (rename_new(from, to)) return Replaced{true, {}};
    if (errno != EEXIST) return {};
  }
  return {};
}

}  // namespace testing_support::outside
