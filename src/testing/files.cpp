/*
 * Reads and writes whole files in binary mode and arranges file states for tests: an aged file, a
 * file that refuses deletion, a cap on file size. The functions keep no state and may be called in
 * any order. FileSizeLimit changes settings of the whole process and puts them back when it goes.
 */
#include "testing/files.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/utf8.h"
#ifdef _WIN32
#include <windows.h>

#include "platform/os_error.h"
#else
#include <csignal>

#include <sys/resource.h>
#endif

namespace testing_support {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  // A bare file name has an empty parent path, and there is no directory to create for it.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

Result<void> open_for_delete(const std::filesystem::path& path) {
#ifdef _WIN32
  // This asks for delete access and deletes nothing; the open fails if another handle does not
  // share deletion.
  HANDLE file =
      CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Error{platform::last_error_text()};
  CloseHandle(file);
  return {};
#else
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return Error{"no such file"};
  return {};
#endif
}

void write_settled_file(const std::filesystem::path& path, std::string_view text) {
  write_file(path, text);
  std::error_code ignored;
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1), ignored);
}

std::vector<std::string> kept_aside(const std::filesystem::path& dir, std::string_view name,
                                    std::string_view kind) {
  // For name "a.json" and kind "corrupt" the prefix is "a.json.corrupt-".
  const std::string prefix = std::string(name) + "." + std::string(kind) + "-";
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  // The error_code forms do not throw: a missing directory gives an empty list.
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    if (base::utf8::path_text(it->path().filename()).rfind(prefix, 0) == 0)
      paths.push_back(it->path());
  }
  // Directory order is unspecified, so sorting makes the result repeatable.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> contents;
  for (const auto& path : paths) contents.push_back(read_file(path));
  return contents;
}

#ifndef _WIN32
FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  soft_ = limit.rlim_cur;
  // The write fails with EFBIG instead of ending the process.
  signal_ = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered; the hard limit stays, so the destructor may raise the soft one
  // again.
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = soft_;
  // The limit goes back before the signal handler, so no write meets the low limit with the old
  // handler in place.
  setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, signal_);
}
#endif

}  // namespace testing_support
