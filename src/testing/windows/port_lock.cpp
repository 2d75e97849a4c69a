// Test-only: compiled into tessal_testing, never into the product.

#include <windows.h>

#include <string>

#include "testing/reserved_ports.h"

namespace testing_support {
namespace {

// The host's temporary folder as a Unix path: $TMPDIR (wine hands the host's
// environment on), else /tmp.
std::string host_temporary_folder() {
  std::wstring wide(MAX_PATH, L'\0');
  DWORD length = GetEnvironmentVariableW(L"TMPDIR", wide.data(), MAX_PATH);
  if (length >= MAX_PATH) {
    wide.resize(length);
    length = GetEnvironmentVariableW(L"TMPDIR", wide.data(), length);
  }
  wide.resize(length < wide.size() ? length : 0);
  if (wide.empty() || wide[0] != L'/') return "/tmp";
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size <= 0 || WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       text.data(), size, nullptr, nullptr) != size) {
    return "/tmp";
  }
  return text;
}

}  // namespace

PortRange ephemeral_port_range() { return {32768, 65535}; }

std::filesystem::path reservation_directory() {
  // Under wine: the host's folder, where the Linux tests and the tests of
  // every other prefix lock their blocks too.
  using DosFileName = WCHAR*(CDECL*)(const char*);
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const auto dos_file_name = reinterpret_cast<DosFileName>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "wine_get_dos_file_name")));
  if (dos_file_name != nullptr) {
    const std::string folder = host_temporary_folder() + "/tessal-test-ports";
    if (WCHAR* name = dos_file_name(folder.c_str())) {
      std::filesystem::path path(name);
      HeapFree(GetProcessHeap(), 0, name);
      return path;
    }
  }
  return std::filesystem::temp_directory_path() / "tessal-test-ports";
}

namespace detail {

bool lock_for_process_life(const std::filesystem::path& file) {
  // Shared opens, so that only the lock decides; not inheritable, so no child
  // keeps it.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED first_byte{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                  &first_byte)) {
    CloseHandle(handle);
    return false;
  }
  // Held, deliberately never closed: the lock ends with the process.
  return true;
}

}  // namespace detail
}  // namespace testing_support
