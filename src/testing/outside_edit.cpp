#include "testing/outside_edit.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "testing/files.h"

namespace testing_support {

namespace fs = std::filesystem;
using config::storage::WriteStep;

InPlaceEditor::InPlaceEditor(const fs::path& path, std::string text)
    : text_(std::move(text)), out_(path, std::ios::binary | std::ios::trunc) {}

void InPlaceEditor::write_first(std::size_t bytes) {
  written_ = std::min(bytes, text_.size());
  out_.write(text_.data(), static_cast<std::streamsize>(written_));
  out_.flush();
}

void InPlaceEditor::write_rest() {
  out_.write(text_.data() + written_, static_cast<std::streamsize>(text_.size() - written_));
  out_.close();
}

const char* name_of(EditWindow window) {
  switch (window) {
    case EditWindow::AfterRead:
      return "after the read";
    case EditWindow::BeforeReplace:
      return "between the check and the replace";
    case EditWindow::AcrossReplace:
      return "across the replace";
  }
  return "";
}

const char* name_of(EditKind kind) {
  return kind == EditKind::InPlace ? "rewritten in place" : "deleted and re-created";
}

OutsideEditor::OutsideEditor() {
  config::storage::set_write_hook(
      [this](const fs::path& path, WriteStep step) { on_step(path, step); });
}

OutsideEditor::~OutsideEditor() {
  config::storage::set_write_hook(nullptr);
  if (half_done_) half_done_->write_rest();
}

void OutsideEditor::arm(fs::path path, EditWindow window, EditKind kind, Edit edit) {
  std::lock_guard lock(mutex_);
  if (half_done_) half_done_->write_rest();
  half_done_.reset();
  path_ = std::move(path);
  window_ = window;
  kind_ = kind;
  edit_ = std::move(edit);
  armed_ = true;
  written_.reset();
}

std::optional<std::string> OutsideEditor::written() {
  std::lock_guard lock(mutex_);
  return written_;
}

void OutsideEditor::on_step(const fs::path& path, WriteStep step) {
  std::lock_guard lock(mutex_);
  if (path != path_) return;
  if (half_done_ && step == WriteStep::Replaced) {
    // The rest goes into the file the replace took out of its place.
    half_done_->write_rest();
    half_done_.reset();
    written_ = version_;
    return;
  }
  if (!armed_) return;
  const WriteStep due = window_ == EditWindow::AfterRead ? WriteStep::Read : WriteStep::Checked;
  if (step != due) return;
  armed_ = false;
  version_ = edit_(read_file(path));
  if (window_ == EditWindow::AcrossReplace) {
    half_done_.emplace(path, version_);
    half_done_->write_first(version_.size() / 2);
    return;
  }
  if (kind_ == EditKind::InPlace) {
    InPlaceEditor editor(path, version_);
    editor.write_first(version_.size() / 2);
    editor.write_rest();
  } else {
    // Written beside it first, so that it is surely another file; then the
    // old one goes, and the new one takes its name.
    std::error_code unknown;
    const auto modified = fs::last_write_time(path, unknown);
    fs::path fresh = path;
    fresh += ".new";
    write_file(fresh, version_);
    std::error_code error;
    if (!unknown) fs::last_write_time(fresh, modified, error);
    fs::remove(path, error);
    fs::rename(fresh, path, error);
  }
  written_ = version_;
}

}  // namespace testing_support
