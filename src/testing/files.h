#pragma once

// Whole-file reads and writes for tests.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace testing_support {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `text` as the whole file, creating its directory first.
void write_file(const std::filesystem::path& path, std::string_view text);

// The contents of the copies of `name` that the stores moved aside in `dir`
// ("<name>.corrupt-<stamp>"), in name order.
std::vector<std::string> kept_aside(const std::filesystem::path& dir, std::string_view name);

// Opens `path` for deletion, sharing everything, and closes it again: the
// system's reason when some handle refuses that (a handle that shares no
// deletion, on Windows). Elsewhere no open handle refuses it.
Result<void> open_for_delete(const std::filesystem::path& path);

#ifndef _WIN32
// While it lives, every write of this process that would make a file longer
// than `bytes` fails (EFBIG), as writes fail on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  std::uint64_t soft_;
  void (*signal_)(int);
};
#endif

}  // namespace testing_support
