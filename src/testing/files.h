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

// Writes `text` as write_file does, then sets the file's modification time an
// hour back: a damaged store file written a moment ago may still be in the
// middle of a rewrite from outside, and no write replaces it yet.
void write_settled_file(const std::filesystem::path& path, std::string_view text);

// The contents of the copies of `name` that the stores kept aside in `dir`,
// in name order: "<name>.corrupt-<stamp>" (files that did not read as a
// store), or those of another `kind` ("outside": versions written from
// outside that a write found in its place).
std::vector<std::string> kept_aside(const std::filesystem::path& dir, std::string_view name,
                                    std::string_view kind = "corrupt");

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
