#pragma once

// An editor that changes a store file from outside at a chosen point of the
// program's next write of it, through the store's write hook (never by
// timing): after the write's read, between its check and its replace, or
// across the replace (truncated and half written before it, finished after
// it, as an editor rewriting the file in place that the rename overtakes).

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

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

}  // namespace testing_support
