// Test-only: compiled into tessal_testing, never into the product.

#include "testing/outside_file.h"

#include <windows.h>

namespace testing_support::outside {

namespace fs = std::filesystem;

namespace {

// Shares reading, writing and deletion, so an open handle doesn't stop others from changing,
// renaming or deleting the file.
HANDLE open_with(const fs::path& path, DWORD disposition) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::optional<OpenFile> OpenFile::open(const fs::path& path) {
  HANDLE handle = open_with(path, OPEN_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  return OpenFile(handle);
}

// CREATE_NEW fails when the file exists, so nullopt covers that case as well as any other failure.
std::optional<OpenFile> OpenFile::create_new(const fs::path& path) {
  HANDLE handle = open_with(path, CREATE_NEW);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  return OpenFile(handle);
}

OpenFile::OpenFile(OpenFile&& other) noexcept : handle_(other.handle_) {
  // The source gives up its handle, so only one destructor closes it.
  other.handle_ = INVALID_HANDLE_VALUE;
}

OpenFile::~OpenFile() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

// Reads from the start wherever the position was, and leaves it at the end. An empty file gives an
// empty string, not nullopt.
std::optional<std::string> OpenFile::read_all() {
  if (SetFilePointer(handle_, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[1 << 16];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return bytes;
}

// SetEndOfFile cuts at the current position, so the move to 0 has to come first; a following
// write() starts there.
bool OpenFile::truncate() {
  return SetFilePointer(handle_, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
         SetEndOfFile(handle_);
}

bool OpenFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // A write may take only part of the bytes, and the loop goes on with the rest. Zero written
    // counts as failure, or the loop would not end.
    if (!WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

bool rename_over(const fs::path& from, const fs::path& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool rename_new(const fs::path& from, const fs::path& to) {
  return MoveFileExW(from.c_str(), to.c_str(), 0) != 0;
}

// ReplaceFileW needs an existing `to`, rename_new() a missing one. Another program can create or
// remove the file between the two, so they take turns for up to eight rounds. On success, old
// holds the displaced contents, oldest first.
Replaced replace_keeping(const fs::path& from, const fs::path& to, const fs::path& spare) {
  auto bytes_of = [](const fs::path& path) {
    auto file = OpenFile::open(path);
    return file ? file->read_all().value_or(std::string()) : std::string();
  };
  auto take_spare = [&](Replaced replaced) {
    replaced.done = true;
    // Goes in front because the file at `spare` was displaced first, and is read before it is
    // deleted.
    replaced.old.insert(replaced.old.begin(), bytes_of(spare));
    DeleteFileW(spare.c_str());
    return replaced;
  };
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (ReplaceFileW(to.c_str(), from.c_str(), spare.c_str(), 0, nullptr, nullptr)) {
      return take_spare({});
    }
    const DWORD failure = GetLastError();
    if (failure == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
      // The old file is at `spare`; another took its name meanwhile, and an
      // editor that saves writes over it.
      Replaced replaced;
      replaced.old.push_back(bytes_of(to));
      if (!rename_over(from, to)) return {};
      return take_spare(std::move(replaced));
    }
    if (failure != ERROR_FILE_NOT_FOUND) return {};
    if (rename_new(from, to)) return Replaced{true, {}};
    // Only a `to` that has appeared meanwhile is worth another round.
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) return {};
  }
  return {};
}

}  // namespace testing_support::outside
