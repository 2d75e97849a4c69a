#include "platform/file.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/file_identity.h"
#include "platform/os_error.h"

namespace platform {
namespace {

Result<void> fail(int code) { return Error{error_text(code)}; }

// A failure to open or look at a path: Absent when it names no file.
Error open_failure(int code, std::string text) {
  const bool absent = code == ENOENT || code == ENOTDIR;
  return Error{std::move(text), absent ? ErrorKind::Absent : ErrorKind::Failed};
}

UtcTime utc_time(const timespec& time) {
  return UtcTime(std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec));
}

// Flushes the directory entry of `path` too; a failure here does not undo the
// rename, and the content itself is already on disk, so it is not reported.
void flush_directory_of(const std::filesystem::path& path) {
  auto directory = path.parent_path();
  if (directory.empty()) directory = ".";
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// Where the file system cannot exchange two names: `to` linked at `spare`
// first, then `from` renamed over it. What `to` names between the two steps
// is not kept.
Result<std::optional<std::filesystem::path>> link_then_rename(const std::filesystem::path& from,
                                                              const std::filesystem::path& to,
                                                              const std::filesystem::path& spare) {
  (void)::unlink(spare.c_str());
  bool linked = ::link(to.c_str(), spare.c_str()) == 0;
  if (!linked && errno != ENOENT) return Error{error_text(errno)};
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int code = errno;
    if (linked) (void)::unlink(spare.c_str());
    return Error{error_text(code)};
  }
  flush_directory_of(to);
  if (!linked) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(spare);
}

}  // namespace

FileIdentity identity_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::uint64_t>(status.st_size), utc_time(status.st_mtim),
          utc_time(status.st_ctim)};
}

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const int code = errno;
    return open_failure(code, last_error_message("cannot stat " + path.string()));
  }
  return identity_of(status);
}

Result<FileContent> read_file_with_identity(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return open_failure(code, error_text(code));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    return Error{error_text(code)};
  }
  // One byte more than the size seen, so that the end shows in the same
  // call; a file that grew meanwhile is read to its new end.
  FileContent content{
      std::string(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 1, '\0'),
      identity_of(info)};
  std::string& bytes = content.bytes;
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) bytes.resize(2 * bytes.size() + 4096);
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return Error{error_text(code)};
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  bytes.resize(filled);
  return content;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto content = read_file_with_identity(path);
  if (!content) return content.error();
  return std::move(content->bytes);
}

Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return fail(code);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(code);
  }
  if (::close(fd) != 0) return fail(errno);
  return {};
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
  flush_directory_of(to);
  return {};
}

Result<std::optional<std::filesystem::path>> replace_file_keeping(
    const std::filesystem::path& from, const std::filesystem::path& to,
    const std::filesystem::path& spare) {
  // An exchange would move a folder at `to` away; a rename over one fails.
  struct stat target {};
  if (::lstat(to.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
    return Error{error_text(EISDIR)};
  // `to` can appear or go between the attempts; each way round is tried a few
  // times before the last failure is given.
  int code = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
      flush_directory_of(to);
      return std::optional<std::filesystem::path>(from);
    }
    code = errno;
    if (code == EINVAL) return link_then_rename(from, to, spare);
    if (code != ENOENT) break;
    // No file at `to` (or none at `from`): `from` goes there unless one came.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      flush_directory_of(to);
      return std::optional<std::filesystem::path>();
    }
    code = errno;
    if (code == EINVAL) return link_then_rename(from, to, spare);
    if (code != EEXIST) break;
  }
  return Error{error_text(code)};
}

}  // namespace platform
