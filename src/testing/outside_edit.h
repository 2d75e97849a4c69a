#pragma once

// An editor that changes a store file from outside at a chosen point of the
// program's next write of it, through the store's write hook (never by
// timing): after the write's read, between its check and its replace, or
// across the replace (truncated and half written before it, finished after
// it, as an editor rewriting the file in place that the rename overtakes).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/storage.h"

namespace testing_support {

// An editor rewriting a file in place: it truncates the file, writes `text` in
// two parts, and closes it.
class InPlaceEditor {
 public:
  InPlaceEditor(const std::filesystem::path& path, std::string text);
  void write_first(std::size_t bytes);
  void write_rest();

 private:
  std::string text_;
  std::size_t written_ = 0;
  std::ofstream out_;
};

enum class EditWindow { AfterRead, BeforeReplace, AcrossReplace };

enum class EditKind {
  InPlace,
  // Deleted and written again as a new file with the old one's modification
  // time: another file at the same path, which the size and time alone do
  // not tell apart when the edit keeps the size.
  Recreated,
};

const char* name_of(EditWindow window);
const char* name_of(EditKind kind);

class OutsideEditor {
 public:
  // What the editor makes of the text it finds.
  using Edit = std::function<std::string(const std::string& text)>;

  // Installs the write hook for the editor's lifetime; nothing is armed yet.
  OutsideEditor();
  ~OutsideEditor();
  OutsideEditor(const OutsideEditor&) = delete;
  OutsideEditor& operator=(const OutsideEditor&) = delete;

  // The next write of `path` meets `edit` of the file, made as `kind` in
  // `window` (AcrossReplace is made in place whatever `kind` says).
  void arm(std::filesystem::path path, EditWindow window, EditKind kind, Edit edit);

  // The version the last armed edit wrote, once it has written it whole.
  std::optional<std::string> written();

 private:
  void on_step(const std::filesystem::path& path, config::storage::WriteStep step);

  std::mutex mutex_;
  std::filesystem::path path_;
  EditWindow window_ = EditWindow::AfterRead;
  EditKind kind_ = EditKind::InPlace;
  Edit edit_;
  bool armed_ = false;
  std::optional<InPlaceEditor> half_done_;
  std::string version_;
  std::optional<std::string> written_;
};

// While it lives, a file seen whole and then missing (or damaged a moment
// after it was written to) counts as one an editor is saving for `period`
// (config::storage::detail::set_settling): however long a busy machine takes
// between a test's steps with an hour, never with zero.
class SettlingPeriod {
 public:
  explicit SettlingPeriod(std::chrono::nanoseconds period);
  ~SettlingPeriod();
  SettlingPeriod(const SettlingPeriod&) = delete;
  SettlingPeriod& operator=(const SettlingPeriod&) = delete;
};

// How an editor running free (no write hook: its timing is its own) saves a
// file it read: rewritten in place through the handle it read with; through
// a temporary renamed over the file; by deleting the file and writing a new
// one; or in place, stopping a while at a part written (0 bytes up to all).
enum class SaveStyle { InPlace, TempThenRename, DeleteAndRecreate, Partial };

const char* name_of(SaveStyle style);

// The editor's pauses: before it opens the file, and at the point where its
// save leaves the file incomplete or missing (the part written, the deleted
// file); `split` is where it cuts the text in two writes.
struct SavePace {
  std::chrono::nanoseconds start{0};
  std::chrono::nanoseconds gap{0};
  std::size_t split = 0;
};

// What one save did: whether it found the file and saved it, the bytes it
// read (and wrote back unchanged), and the versions of others that it
// removed or wrote over (written after its read: an editor saving what it
// read makes them lost, whatever the program did).
struct FreeSave {
  bool saved = false;
  std::string read;
  std::vector<std::string> overwritten;
};

// One save of `path` in `style`, made with the system's own calls; its
// pauses are spun, not slept. The file is saved as it was read: the save
// changes nothing but the moments in which the file is incomplete, missing
// or another file.
FreeSave save_freely(const std::filesystem::path& path, SaveStyle style, const SavePace& pace);

}  // namespace testing_support
