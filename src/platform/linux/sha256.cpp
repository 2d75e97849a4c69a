#include "platform/sha256.h"

#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_digest.h"
#include "platform/os_error.h"

namespace platform {
namespace {

struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

Context new_context() {
  Context context(EVP_MD_CTX_new());
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  return context;
}

Sha256Digest finish(EVP_MD_CTX* context) {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest.data(), &length);
  return digest;
}

// The rest of an open file read into the hash, in large reads straight into
// it (libcrypto uses the CPU's SHA instructions where there are some): the
// hashing itself is what the engine's 31 MB cost, a mapping of the file is no
// faster.
Result<Sha256Digest> hash_open_file(int fd, const std::filesystem::path& path) {
  Context context = new_context();
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error{"reading " + path.string() + " failed"};
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  return finish(context.get());
}

UtcTime utc_time(const timespec& time) {
  return UtcTime(std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec));
}

FileIdentity identity_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::uint64_t>(status.st_size), utc_time(status.st_mtim),
          utc_time(status.st_ctim)};
}

}  // namespace

Sha256Digest sha256(std::span<const std::byte> data) {
  Context context = new_context();
  EVP_DigestUpdate(context.get(), data.data(), data.size());
  return finish(context.get());
}

Result<Sha256Digest> sha256_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"cannot open " + path.string()};
  Result<Sha256Digest> digest = hash_open_file(fd, path);
  ::close(fd);
  return digest;
}

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return Error{last_error_message("cannot stat " + path.string())};
  }
  return identity_of(status);
}

Result<HashedFile> hash_file_with_identity(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"cannot open " + path.string()};
  struct stat before {};
  struct stat after {};
  const bool stated = ::fstat(fd, &before) == 0;
  Result<Sha256Digest> digest = hash_open_file(fd, path);
  const bool stated_after = ::fstat(fd, &after) == 0;
  ::close(fd);
  if (!digest) return digest.error();
  if (!stated || !stated_after) return Error{"cannot stat " + path.string()};
  HashedFile hashed;
  hashed.digest = *digest;
  hashed.identity = identity_of(before);
  hashed.unchanged = hashed.identity == identity_of(after);
  return hashed;
}

}  // namespace platform
