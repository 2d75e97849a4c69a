#pragma once

// Another program's file calls, made with the system's own functions: never
// through this program's platform layer, whose gates and retries another
// program does not share. For the outside editors of the tests and the
// store hammer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support::outside {

// A file opened for reading and writing, sharing everything with other
// openers (Windows), as an editor opens the file it rewrites in place.
class OpenFile {
 public:
  // An existing file; nothing when there is none or it cannot be opened.
  static std::optional<OpenFile> open(const std::filesystem::path& path);
  // A new file; nothing when one is there already.
  static std::optional<OpenFile> create_new(const std::filesystem::path& path);

  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&&) = delete;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  // The whole content, from its start.
  std::optional<std::string> read_all();
  // Empties the file; the writes that follow start at its beginning.
  bool truncate();
  // Appends at the end of what this handle wrote since the truncation.
  bool write(std::string_view bytes);

 private:
#ifdef _WIN32
  explicit OpenFile(void* handle) : handle_(handle) {}
  void* handle_;
#else
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd_;
#endif
};

// Renames `from` to `to`, replacing a file at `to`.
bool rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` only while `to` names no file.
bool rename_new(const std::filesystem::path& from, const std::filesystem::path& to);

// What replace_keeping did: nothing (`done` false); or `from` is at `to` now,
// and `old` holds the bytes of the files it took out of that place (none
// when `to` named no file; two when another took the name while the first
// was being moved away, Windows).
struct Replaced {
  bool done = false;
  std::vector<std::string> old;
};

// Puts `from` at `to` in one step as an editor that saves through a
// temporary does (Linux: the two exchanged; Windows: ReplaceFileW with a
// backup at `spare`), reading what it replaced before it removes that.
Replaced replace_keeping(const std::filesystem::path& from, const std::filesystem::path& to,
                         const std::filesystem::path& spare);

}  // namespace testing_support::outside
