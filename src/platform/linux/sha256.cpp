#include "platform/sha256.h"

#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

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

}  // namespace

Sha256Digest sha256(std::span<const std::byte> data) {
  Context context = new_context();
  EVP_DigestUpdate(context.get(), data.data(), data.size());
  return finish(context.get());
}

Result<Sha256Digest> sha256_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"cannot open " + path.string()};
  Context context = new_context();
  // Large reads straight into the hash (libcrypto uses the CPU's SHA
  // instructions where there are some): the hashing itself is what the
  // engine's 31 MB cost, a mapping of the file is no faster.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return Error{"reading " + path.string() + " failed"};
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return finish(context.get());
}

}  // namespace platform
