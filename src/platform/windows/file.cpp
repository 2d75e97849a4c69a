#include "platform/file.h"

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "base/utf8.h"
#include "platform/os_error.h"
#include "platform/windows/file_identity.h"

namespace platform {
namespace {

Error fail(DWORD code) { return Error{error_text(static_cast<int>(code))}; }

// A failure to open a path: Absent when it names no file.
Error open_failure(DWORD code) {
  const bool absent = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error{error_text(static_cast<int>(code)), absent ? ErrorKind::Absent : ErrorKind::Failed};
}

// WriteFile and ReadFile take a DWORD length; larger buffers go in pieces.
constexpr std::size_t MAX_CHUNK = 1u << 30;

// How long a read or a rename waits for another program to let go of a file.
constexpr std::chrono::milliseconds SHARING_WAIT{1000};

// Another opener's sharing mode, or a file about to be deleted, stands in the
// way: these pass once the other handle is closed.
bool is_transient(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_LOCK_VIOLATION;
}

// Runs `attempt` (which returns 0 or the error code) until it succeeds, fails
// with an error that is not transient, or the wait is over; short sleeps grow
// between attempts.
template <class Attempt>
DWORD retry_while_shared(Attempt&& attempt) {
  const auto deadline = std::chrono::steady_clock::now() + SHARING_WAIT;
  DWORD pause_ms = 1;
  while (true) {
    const DWORD code = attempt();
    if (code == 0 || !is_transient(code) || std::chrono::steady_clock::now() >= deadline) {
      return code;
    }
    Sleep(pause_ms);
    pause_ms = std::min<DWORD>(pause_ms * 2, 50);
  }
}

// Whatever sharing a reader allows, a rename over a file that is open can be
// refused (wine refuses it always). Within this process reads hold this gate
// shared from opening to closing, and each rename attempt holds it
// exclusively, so the process's own readers never make its renames fail;
// other programs are waited for by the retries.
SRWLOCK file_gate = SRWLOCK_INIT;

struct SharedGate {
  SharedGate() { AcquireSRWLockShared(&file_gate); }
  ~SharedGate() { ReleaseSRWLockShared(&file_gate); }
  SharedGate(const SharedGate&) = delete;
  SharedGate& operator=(const SharedGate&) = delete;
};

struct ExclusiveGate {
  ExclusiveGate() { AcquireSRWLockExclusive(&file_gate); }
  ~ExclusiveGate() { ReleaseSRWLockExclusive(&file_gate); }
  ExclusiveGate(const ExclusiveGate&) = delete;
  ExclusiveGate& operator=(const ExclusiveGate&) = delete;
};

// The content of an open file, read to its end.
Result<std::string> read_open_file(HANDLE file) {
  // One byte more than the size seen, so that the end shows in the same call;
  // a file that grew meanwhile is read to its new end.
  LARGE_INTEGER size{};
  const std::size_t seen =
      GetFileSizeEx(file, &size) && size.QuadPart > 0 ? static_cast<std::size_t>(size.QuadPart) : 0;
  std::string content(seen + 1, '\0');
  std::size_t filled = 0;
  while (true) {
    if (filled == content.size()) content.resize(2 * content.size() + 4096);
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min(content.size() - filled, MAX_CHUNK));
    if (!ReadFile(file, content.data() + filled, chunk, &got, nullptr)) return fail(GetLastError());
    if (got == 0) break;
    filled += got;
  }
  content.resize(filled);
  return content;
}

// A FILETIME count (100 ns since 1601) as UTC time.
UtcTime utc_time(std::uint64_t ticks) {
  constexpr std::uint64_t UNIX_EPOCH = 116444736000000000ULL;
  return UtcTime(std::chrono::nanoseconds((static_cast<std::int64_t>(ticks - UNIX_EPOCH)) * 100));
}

std::uint64_t joined(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

}  // namespace

Result<FileIdentity> identity_of(HANDLE file, const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION information{};
  FILE_BASIC_INFO times{};
  if (!GetFileInformationByHandle(file, &information) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof(times))) {
    return Error{
        last_error_message("cannot read the attributes of " + base::utf8::path_text(path))};
  }
  return FileIdentity{information.dwVolumeSerialNumber,
                      joined(information.nFileIndexHigh, information.nFileIndexLow),
                      joined(information.nFileSizeHigh, information.nFileSizeLow),
                      utc_time(joined(information.ftLastWriteTime.dwHighDateTime,
                                      information.ftLastWriteTime.dwLowDateTime)),
                      utc_time(static_cast<std::uint64_t>(times.ChangeTime.QuadPart))};
}

Result<FileContent> read_file_with_identity(const std::filesystem::path& path) {
  Result<FileContent> content = Error{};
  const DWORD opened = retry_while_shared([&]() -> DWORD {
    SharedGate gate;
    HANDLE file = CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    Result<FileIdentity> identity = identity_of(file, path);
    Result<std::string> bytes =
        identity ? read_open_file(file) : Result<std::string>(identity.error());
    CloseHandle(file);
    if (!bytes) {
      content = bytes.error();
    } else {
      content = FileContent{std::move(*bytes), *identity};
    }
    return 0;
  });
  if (opened != 0) return open_failure(opened);
  return content;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto content = read_file_with_identity(path);
  if (!content) return content.error();
  return std::move(content->bytes);
}

Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(GetLastError());
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min(left, MAX_CHUNK));
    if (!WriteFile(file, data, chunk, &written, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(file);
      return fail(code);
    }
    data += written;
    left -= written;
  }
  if (!FlushFileBuffers(file)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    return fail(code);
  }
  if (!CloseHandle(file)) return fail(GetLastError());
  return {};
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk.
  const DWORD code = retry_while_shared([&]() -> DWORD {
    ExclusiveGate gate;
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : GetLastError();
  });
  if (code != 0) return fail(code);
  return {};
}

Result<std::optional<std::filesystem::path>> replace_file_keeping(
    const std::filesystem::path& from, const std::filesystem::path& to,
    const std::filesystem::path& spare) {
  // A directory in the target's place stays there: Windows' ReplaceFileW
  // refuses one, wine's would move it to `spare`.
  const DWORD attributes = GetFileAttributesW(to.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(ERROR_ACCESS_DENIED);
  }
  // A file that appears at `to`, or goes, between the two ways of putting
  // `from` there is tried again a few times before the failure is given.
  DWORD code = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    bool kept = false;
    code = retry_while_shared([&]() -> DWORD {
      ExclusiveGate gate;
      if (ReplaceFileW(to.c_str(), from.c_str(), spare.c_str(),
                       REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                       nullptr)) {
        kept = true;
        return 0;
      }
      DWORD failure = GetLastError();
      // Another program holds the old file without delete sharing: both
      // files keep their names, as with a sharing violation.
      if (failure == ERROR_UNABLE_TO_REMOVE_REPLACED) return ERROR_SHARING_VIOLATION;
      // The old file is at `spare` already, `from` still at its name: the
      // move is made here, and undone when it fails.
      if (failure == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
          kept = true;
          return 0;
        }
        failure = GetLastError();
        (void)MoveFileExW(spare.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
        return failure;
      }
      if (failure != ERROR_FILE_NOT_FOUND) return failure;
      // No file at `to` (or none at `from`): `from` goes there unless one came.
      return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : GetLastError();
    });
    if (code == 0) {
      return kept ? std::optional<std::filesystem::path>(spare)
                  : std::optional<std::filesystem::path>();
    }
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) break;
  }
  return fail(code);
}

}  // namespace platform
