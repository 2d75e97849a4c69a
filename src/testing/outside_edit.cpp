/*
 * Plays another program that edits a file while the code under test saves it. OutsideEditor hangs
 * on the storage write hook and makes one armed edit at a chosen step of a save, either whole or
 * split around the replace. save_freely() instead runs at its own pace, writes back what it read
 * in one of several styles, and reports which other versions it displaced, so that a test can
 * account for each of them.
 */
#include "testing/outside_edit.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "base/utf8.h"
#include "testing/files.h"
#include "testing/outside_file.h"

namespace testing_support {

namespace fs = std::filesystem;
using config::storage::WriteStep;

// Opening truncates the file, so it is already empty before write_first() runs.
InPlaceEditor::InPlaceEditor(const fs::path& path, std::string text)
    : text_(std::move(text)), out_(path, std::ios::binary | std::ios::trunc) {}

void InPlaceEditor::write_first(std::size_t bytes) {
  written_ = std::min(bytes, text_.size());
  out_.write(text_.data(), static_cast<std::streamsize>(written_));
  // Flushed so that others who read the file now see the first part.
  out_.flush();
}

void InPlaceEditor::write_rest() {
  // Goes through the stream opened at the start, so it follows that file even if the path has
  // since come to name another.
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
  // An edit still split at this point is completed, so the file is not left with half its text.
  if (half_done_) half_done_->write_rest();
}

void OutsideEditor::arm(fs::path path, EditWindow window, EditKind kind, Edit edit) {
  std::lock_guard lock(mutex_);
  // Finishes a split edit left from an earlier arming before its state is replaced.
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
  // Tested before `armed_`, which the first half of a split edit has already cleared.
  if (half_done_ && step == WriteStep::Replaced) {
    // The rest goes into the file the replace took out of its place.
    half_done_->write_rest();
    half_done_.reset();
    written_ = version_;
    return;
  }
  if (!armed_) return;
  // AcrossReplace starts at the same step as BeforeReplace; it differs in holding back its second
  // half until the Replaced step.
  const WriteStep due = window_ == EditWindow::AfterRead ? WriteStep::Read : WriteStep::Checked;
  if (step != due) return;
  // Cleared before the edit, so each arm() yields one edit however many saves follow.
  armed_ = false;
  version_ = edit_(read_file(path));
  if (window_ == EditWindow::AcrossReplace) {
    half_done_.emplace(path, version_);
    // Of 11 bytes, 5 are written now and 6 after the replace. written() stays empty until then,
    // and `kind_` plays no part.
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
    // The new file is given the old one's modification time, so that timestamp does not give the
    // change away. If it cannot be read, the new file keeps its own.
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

SettlingPeriod::SettlingPeriod(std::chrono::nanoseconds period) {
  config::storage::detail::set_settling(period);
}

SettlingPeriod::~SettlingPeriod() {
  config::storage::detail::set_settling(config::storage::detail::SETTLING);
}

const char* name_of(SaveStyle style) {
  switch (style) {
    case SaveStyle::InPlace:
      return "in place";
    case SaveStyle::TempThenRename:
      return "temporary renamed over it";
    case SaveStyle::DeleteAndRecreate:
      return "deleted and written anew";
    case SaveStyle::Partial:
      return "partly written for a while";
  }
  return "";
}

namespace {

// Yields in a loop rather than sleeping, since a sleep could far overshoot pauses as short as 20
// microseconds.
void spin(std::chrono::nanoseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

fs::path beside(const fs::path& path, const char* suffix) {
  fs::path name = path;
  name += base::utf8::to_path(suffix);
  return name;
}

// Writes `text` in two parts through `file`, pausing `gap` between them.
bool write_in_two(outside::OpenFile& file, const std::string& text, std::size_t split,
                  std::chrono::nanoseconds gap) {
  // A split beyond the end is clamped: 100 for a text of 40 bytes puts all 40 in the first part,
  // and the empty second write succeeds.
  const std::size_t cut = std::min(split, text.size());
  if (!file.write(std::string_view(text).substr(0, cut))) return false;
  spin(gap);
  return file.write(std::string_view(text).substr(cut));
}

// Puts `text` at `path` through a temporary renamed over it; the versions
// that took out of its place other than `text`.
std::optional<std::vector<std::string>> put_through_temporary(const fs::path& path,
                                                              const std::string& text) {
  const fs::path temporary = beside(path, ".editor-tmp");
  std::error_code error;
  // A leftover temporary would make create_new() fail, as it refuses a name that exists.
  fs::remove(temporary, error);
  {
    auto file = outside::OpenFile::create_new(temporary);
    if (!file || !file->write(text)) return std::nullopt;
  }
  outside::Replaced replaced =
      outside::replace_keeping(temporary, path, beside(path, ".editor-old"));
  if (!replaced.done) {
    fs::remove(temporary, error);
    return std::nullopt;
  }
  std::vector<std::string> others;
  for (std::string& old : replaced.old) {
    // A displaced version equal to `text` is left out, because its content is still at the path.
    if (old != text) others.push_back(std::move(old));
  }
  return others;
}

}  // namespace

// Returns early on failure with what is known so far: `read` is filled before the first write, and
// `saved` is set only from the outcome of writing.
FreeSave save_freely(const fs::path& path, SaveStyle style, const SavePace& pace) {
  constexpr std::chrono::microseconds BETWEEN_WRITES{20};
  spin(pace.start);
  FreeSave save;
  std::optional<outside::OpenFile> file = outside::OpenFile::open(path);
  if (!file) return save;
  std::optional<std::string> read = file->read_all();
  if (!read) return save;
  save.read = std::move(*read);
  // Refers into the result, so `save.read` must stay unchanged until the writing is done.
  const std::string& text = save.read;
  switch (style) {
    case SaveStyle::InPlace:
    case SaveStyle::Partial: {
      // Only ever the file it read: when another has taken its name, the
      // writes go into the one taken away.
      if (!file->truncate()) return save;
      // Both styles truncate and write in two parts. They differ in how long the file stays
      // partial: pace.gap for Partial, 20 microseconds for InPlace.
      const auto gap =
          style == SaveStyle::Partial ? pace.gap : std::chrono::nanoseconds(BETWEEN_WRITES);
      save.saved = write_in_two(*file, text, pace.split, gap);
      return save;
    }
    case SaveStyle::TempThenRename: {
      file.reset();
      auto others = put_through_temporary(path, text);
      if (!others) return save;
      save.overwritten = std::move(*others);
      save.saved = true;
      return save;
    }
    case SaveStyle::DeleteAndRecreate: {
      file.reset();
      // Deleted by moving it away first, so that what the deletion removed
      // can be told apart from what was read.
      const fs::path gone = beside(path, ".editor-gone");
      if (!outside::rename_over(path, gone)) return save;
      {
        std::optional<std::string> removed;
        if (auto old = outside::OpenFile::open(gone)) removed = old->read_all();
        // Differs from `text` when someone saved between the read above and the move.
        if (removed && *removed != text) save.overwritten.push_back(std::move(*removed));
      }
      std::error_code error;
      fs::remove(gone, error);
      // During this pause nothing of this editor's is at the path, which leaves others room to
      // create a file there.
      spin(pace.gap);
      if (auto fresh = outside::OpenFile::create_new(path)) {
        save.saved = write_in_two(*fresh, text, pace.split, BETWEEN_WRITES);
        return save;
      }
      // Another file took the name meanwhile: the editor writes over it.
      auto others = put_through_temporary(path, text);
      if (others) {
        // Appended, since the version moved away earlier may already be listed: one save can
        // displace two.
        save.overwritten.insert(save.overwritten.end(), others->begin(), others->end());
      }
      save.saved = others.has_value();
      return save;
    }
  }
  return save;
}

}  // namespace testing_support
