#include "platform/sha256.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include <bcrypt.h>

#include "platform/file_digest.h"
#include "platform/os_error.h"
#include "platform/windows/file_identity.h"

namespace platform {
namespace {

// Failing to hash means the system's crypto provider is missing: nothing can
// go on sensibly, so the process stops with the reason.
[[noreturn]] void die(const char* call, NTSTATUS status) {
  std::fprintf(stderr, "%s failed (status 0x%08lx)\n", call, static_cast<unsigned long>(status));
  std::abort();
}

// The algorithm provider is opened once and shared; BCrypt allows concurrent
// use of one provider handle, each hash gets its own object.
BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE PROVIDER = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    const NTSTATUS status =
        BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) die("BCryptOpenAlgorithmProvider", status);
    return handle;
  }();
  return PROVIDER;
}

class Hasher {
 public:
  Hasher() {
    const NTSTATUS status = BCryptCreateHash(provider(), &hash_, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(status)) die("BCryptCreateHash", status);
  }
  ~Hasher() { BCryptDestroyHash(hash_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const UCHAR*>(data);
    while (size > 0) {
      const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
      const NTSTATUS status = BCryptHashData(hash_, const_cast<PUCHAR>(bytes), chunk, 0);
      if (!BCRYPT_SUCCESS(status)) die("BCryptHashData", status);
      bytes += chunk;
      size -= chunk;
    }
  }

  Sha256Digest finish() {
    Sha256Digest digest{};
    const NTSTATUS status =
        BCryptFinishHash(hash_, digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (!BCRYPT_SUCCESS(status)) die("BCryptFinishHash", status);
    return digest;
  }

 private:
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

std::string display(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// `path` opened for `access`, while other programs may read, write, rename or
// delete it.
HANDLE open_shared(const std::filesystem::path& path, DWORD access, DWORD flags) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

// The rest of an open file read into the hash.
Result<Sha256Digest> hash_open_file(HANDLE file, const std::filesystem::path& path) {
  Hasher hasher;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return Error{last_error_message("reading " + display(path))};
    }
    if (got == 0) break;
    hasher.update(buffer.data(), got);
  }
  return hasher.finish();
}

// What `read` gives for `path` opened for `access` (see open_shared), or the
// failure to open it.
template <class Read>
auto read_shared(const std::filesystem::path& path, DWORD access, DWORD flags, Read read)
    -> decltype(read(HANDLE{})) {
  HANDLE file = open_shared(path, access, flags);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    const bool absent = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return Error{last_error_message("cannot open " + display(path)),
                 absent ? ErrorKind::Absent : ErrorKind::Failed};
  }
  auto result = read(file);
  CloseHandle(file);
  return result;
}

}  // namespace

Sha256Digest sha256(std::span<const std::byte> data) {
  Hasher hasher;
  hasher.update(data.data(), data.size());
  return hasher.finish();
}

Result<Sha256Digest> sha256_file(const std::filesystem::path& path) {
  return read_shared(path, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN,
                     [&path](HANDLE file) { return hash_open_file(file, path); });
}

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  return read_shared(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS,
                     [&path](HANDLE file) { return identity_of(file, path); });
}

bool on_network_share(const std::filesystem::path& path) {
  std::wstring text = path.native();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  const auto starts = [&text](const wchar_t* prefix) {
    const std::size_t length = std::wcslen(prefix);
    return text.size() >= length && _wcsnicmp(text.c_str(), prefix, length) == 0;
  };
  // \\server\share\... and \\?\UNC\server\share\...; not \\?\C:\... nor a
  // device (\\.\...).
  if (starts(L"\\\\?\\UNC\\")) return true;
  if (starts(L"\\\\") && !starts(L"\\\\?\\") && !starts(L"\\\\.\\")) return true;
  // A drive letter mapped to a share.
  std::vector<wchar_t> volume(text.size() + MAX_PATH + 1);
  if (!GetVolumePathNameW(text.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
    return false;
  }
  return GetDriveTypeW(volume.data()) == DRIVE_REMOTE;
}

Result<HashedFile> hash_file_with_identity(const std::filesystem::path& path) {
  // Shared for reading only, so that while the handle is open nobody writes,
  // renames or deletes the file; a file some program holds open for writing
  // (or deleting) refuses that, and is read without a hold. So is a file on a
  // network share, whose handle can vanish with the connection.
  const bool remote = on_network_share(path);
  HANDLE file = remote ? INVALID_HANDLE_VALUE
                       : CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  const bool held = file != INVALID_HANDLE_VALUE;
  if (!held && (remote || GetLastError() == ERROR_SHARING_VIOLATION)) {
    file = open_shared(path, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
  }
  if (file == INVALID_HANDLE_VALUE)
    return Error{last_error_message("cannot open " + display(path))};
  std::shared_ptr<void> handle(file, [](void* open) { CloseHandle(open); });
  Result<FileIdentity> identity = identity_of(file, path);
  if (!identity) return identity.error();
  Result<Sha256Digest> digest = hash_open_file(file, path);
  if (!digest) return digest.error();
  HashedFile hashed;
  hashed.digest = *digest;
  hashed.identity = *identity;
  hashed.unchanged = held;
  if (held) hashed.hold = std::move(handle);
  return hashed;
}

bool hold_intact(const std::shared_ptr<void>& hold) { return hold != nullptr; }

bool hold_blocks_changes() { return true; }

}  // namespace platform
