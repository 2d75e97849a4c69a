#include "platform/sha256.h"

#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_digest.h"
#include "platform/linux/file_identity.h"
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

// The signal a lease break is announced with: a real-time one of its own,
// whose handler gives the lease up at once, so that the program opening the
// file for writing goes on without waiting for the system's break time.
int lease_signal() { return SIGRTMIN + 4; }

void give_up_broken_lease(int, siginfo_t* info, void*) {
  const int saved = errno;
  if (info != nullptr) ::fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
  errno = saved;
}

// A read lease on `fd` (opened for reading only), which the kernel breaks
// when anyone opens the file for writing or truncates it. Refused while the
// file is open for writing anywhere (a shared writable mapping keeps it so),
// to a process that neither owns the file nor has CAP_LEASE, and where the
// file system has no leases.
bool take_read_lease(int fd) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_sigaction = &give_up_broken_lease;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(lease_signal(), &action, nullptr);
  });
  return ::fcntl(fd, F_SETSIG, lease_signal()) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
}

bool lease_held(int fd) { return ::fcntl(fd, F_GETLEASE) == F_RDLCK; }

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

Result<HashedFile> hash_file_with_identity(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"cannot open " + path.string()};
  // Taken before the reading, so that a writer that comes during it breaks
  // the lease too.
  const bool leased = take_read_lease(fd);
  struct stat before {};
  struct stat after {};
  const bool stated = ::fstat(fd, &before) == 0;
  Result<Sha256Digest> digest = hash_open_file(fd, path);
  const bool stated_after = ::fstat(fd, &after) == 0;
  const bool still_leased = leased && lease_held(fd);
  if (!digest || !stated || !stated_after || !still_leased) ::close(fd);
  if (!digest) return digest.error();
  if (!stated || !stated_after) return Error{"cannot stat " + path.string()};
  HashedFile hashed;
  hashed.digest = *digest;
  hashed.identity = identity_of(before);
  hashed.unchanged = hashed.identity == identity_of(after) && (!leased || still_leased);
  if (still_leased && hashed.unchanged) {
    hashed.hold = std::shared_ptr<void>(new int(fd), [](void* held) {
      ::close(*static_cast<int*>(held));
      delete static_cast<int*>(held);
    });
  } else if (still_leased) {
    ::close(fd);
  }
  return hashed;
}

bool hold_intact(const std::shared_ptr<void>& hold) {
  return hold != nullptr && lease_held(*static_cast<const int*>(hold.get()));
}

bool hold_blocks_changes() { return false; }

bool on_network_share(const std::filesystem::path&) { return false; }

}  // namespace platform
