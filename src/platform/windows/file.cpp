#include "platform/file.h"

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "platform/os_error.h"

namespace platform {
namespace {

Error fail(DWORD code) { return Error{error_text(static_cast<int>(code))}; }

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

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  Result<std::string> content = Error{};
  const DWORD opened = retry_while_shared([&]() -> DWORD {
    SharedGate gate;
    HANDLE file = CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    content = read_open_file(file);
    CloseHandle(file);
    return 0;
  });
  if (opened != 0) return fail(opened);
  return content;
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

}  // namespace platform
