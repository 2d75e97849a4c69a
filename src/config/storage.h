#pragma once

// Every read and write of the JSON stores. read_json turns a missing or
// unparsable file, or one that is not UTF-8 text, into the stored type's
// default; write_json writes pretty JSON to a temporary file beside the
// target, flushes it to disk and renames it over the target, so no reader
// ever meets a half-written file.
//
// A write replaces only the file it read. modify_json (and CachedStore's
// modify) read, change and write in one cycle: a file that is no longer the
// one read (another identity or stamp: device and inode or file id, size,
// modification and change time) is read again and the change applied again;
// the rename keeps what it removes, and when that is not the file read (an
// edit between the last look and the rename), it is kept aside as
// "<name>.outside-<UTC stamp>" and the change applied to it again, or, where
// that cannot be done, that version is put back. write_json writes a value
// made earlier over the file this process last read or wrote; anything else
// found in its place is kept aside as "<name>.outside-<UTC stamp>".
//
// A file that was unparsable or could not be read as text is never
// overwritten blindly: the first write after such a read moves it aside to
// "<name>.corrupt-<UTC stamp>". A write refuses instead ("Not saved: ...",
// the file left as it is) when the file changed since it read as unparsable
// (a cycle reads it again), when it read as unparsable a moment after it was
// written to (an editor may be rewriting it in place), and whenever a file
// this process had seen whole (read whole or written) reads as unparsable or
// empty: it is being rewritten from outside, and the value to write, made
// from the default, would drop the store; a read that finds it whole again
// lifts that. Such a file that is missing is the same fact (an editor that
// saves by deleting and writing anew, caught between the two): the read
// looks again for a moment (MISSING_WAIT), and while it is still missing,
// changes are refused for the settling period; only a file that was never
// seen, or has been missing for longer, reads as a first start and is
// written. A cycle refuses before it applies its change, so every change of
// the store gets the same reply. A read that cannot even look at the file
// (not because it is missing) fails with the read error.
//
// The newest OUTSIDE_COPIES_KEPT copies of a file kept aside as
// "<name>.outside-<UTC stamp>" stay, older ones are removed; each copy kept
// is told to the listener of its folder (listen_for_kept_copies).
// Text that is not UTF-8 never reaches a store: such a value fails to
// serialise. A failed write removes its temporary; temporaries that ended
// processes left beside a target are removed by its next write. Log lines go
// to the target "tessal_lib::config::storage" with the prefix "[storage]".
// Stateless apart from that record of files seen; any thread, but the writes
// of one file must not overlap (callers hold their store's lock).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/app_handle.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "platform/file.h"

namespace config::storage {

// What the log lines call a stored type, and whether they may show what its
// file holds: the head of the file and the values that the reader's error
// quotes on the CORRUPTED line. Stores whose files hold credentials (servers,
// subscriptions) specialise this with log_content = false.
template <class T>
struct StoreTraits {
  static constexpr std::string_view type_name = T::STORE_TYPE_NAME;
  static constexpr bool log_content = true;
};

template <>
struct StoreTraits<base::json::Value> {
  static constexpr std::string_view type_name = "nlohmann::json";
  static constexpr bool log_content = true;
};

// Resolves the application-data directory and creates it with its parents.
// Errors: "Failed to get app data dir: {}", "Failed to create app data dir: {}".
Result<std::filesystem::path> ensure_data_dir(const base::AppHandle& app);
Result<std::filesystem::path> ensure_data_dir(const base::AppHandle::DataDirResolver& resolve);

// `path` in the quoted form of messages: double quotes around it, backslashes,
// quotes and control characters escaped.
std::string quoted(const std::filesystem::path& path);

// The points of a write at which the hook of set_write_hook runs: a writing
// cycle has read its file (Read; a write of a value made earlier is about to
// start), the file was found as it was read and is about to be replaced
// (Checked), and it has been replaced, what it held not yet looked at
// (Replaced). Any read, a cycle's or not, that finds missing a file this
// process had seen whole runs it with Missing before it looks again.
enum class WriteStep { Read, Checked, Replaced, Missing };
using WriteHook = std::function<void(const std::filesystem::path& path, WriteStep step)>;

// Runs `hook` at each step of every write of this process from now on (an
// empty one: none): tests meet outside writers there.
void set_write_hook(WriteHook hook);

// How many copies of one store file kept aside as "<name>.outside-<UTC
// stamp>" stay: keeping one removes the oldest beyond this number.
inline constexpr std::size_t OUTSIDE_COPIES_KEPT = 5;

// How long a read that finds missing a file this process had seen whole
// looks for it to come back before it goes on without it.
inline constexpr std::chrono::milliseconds MISSING_WAIT{250};

// Told of each version of a store file kept aside as "<name>.outside-<UTC
// stamp>": the store file and the copy. It may run on any thread, inside the
// write that kept the copy (the store's lock held): it must not write that
// store itself before it returns.
using KeptCopyListener =
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& copy)>;

// Has `listener` told of the copies kept aside of the files directly in `dir`
// while the returned handle is held; the newest listener of a folder is told.
[[nodiscard]] std::shared_ptr<const void> listen_for_kept_copies(const std::filesystem::path& dir,
                                                                 KeptCopyListener listener);

namespace detail {

// What a read found at a path: no file, or the file with its identity and,
// where known, a digest of its bytes.
struct Seen {
  bool exists = false;
  platform::FileIdentity identity{};
  std::optional<std::uint64_t> digest;
};

std::uint64_t digest_of(std::string_view bytes);

// What a writing cycle's read of its file found, with the bytes it read: the
// cycle's write replaces that file and no other.
struct Basis {
  enum class State {
    Missing,
    Whole,
    Damaged,             // unparsable or not text
    ChangedFromOutside,  // damaged after this process had seen it whole
    Vanished,            // missing a moment after this process had seen it whole
  };
  State state = State::Missing;
  Seen seen;
  std::string bytes;
};

// How a write over a cycle's basis went.
struct Written {
  enum class Status {
    Done,
    // The file is not the one the cycle read: nothing was written.
    Stale,
    // The file changed between the check and the replace: the text is in
    // place, and what the replace removed was kept at `aside`.
    OverOther,
  };
  Status status = Status::Done;
  std::filesystem::path aside;
  Seen seen;         // of the file written
  std::string text;  // what was written
};

// The file's bytes with the identity it had when opened; nothing when it does
// not exist (logged; a file this process had seen whole is looked for again
// for MISSING_WAIT first); an error when it cannot be read or looked at
// (logged, and kept aside at the next write).
Result<std::optional<platform::FileContent>> read_bytes(const std::filesystem::path& path);
// The state of a cycle's basis read as missing: Vanished while the file,
// seen whole before, has been missing for less than the settling period.
Basis::State absent_state(const std::filesystem::path& path);
// The refusal ("Not saved: ...") of a change made from `basis`: a file being
// rewritten or saved from outside (changed from outside, vanished, or
// damaged a moment after it was written to); nothing when it may be written.
std::optional<Error> refusal_of(const std::filesystem::path& path, const Basis& basis);
// Whether the bytes read from `path` are UTF-8 text; when not, that is logged
// and the file is kept aside at the next write.
bool is_text(const std::filesystem::path& path, std::string_view bytes, const Seen& seen);
// Logs the ok line; a file read whole and parsed needs no keeping any more.
void read_ok(const std::filesystem::path& path, std::size_t bytes, std::string_view type_name,
             const Seen& seen);
void handle_corrupted(const std::filesystem::path& path, std::string_view text,
                      std::string_view type_name, std::string_view error, bool log_content,
                      const Seen& seen);
// The state of a cycle's basis read as damaged.
Basis::State damaged_state(const std::filesystem::path& path);
// Room to reserve for the new text of `path`: a little more than its current
// size (a rewrite is mostly the same store), or nothing.
std::size_t size_hint(const std::filesystem::path& path);
// `text` is the serialised value or the serialiser's error. Replaces what
// this process last saw at `path`; anything else found there is kept aside
// first.
Result<void> write_text(const std::filesystem::path& path, const Result<std::string>& text,
                        std::string_view type_name);
// Writes `text` over the file `basis` was read from, and over no other.
Result<Written> write_over(const std::filesystem::path& path, Result<std::string> text,
                           std::string_view type_name, const Basis& basis);
// Puts the version kept at `aside` back at `path`, in place of the file this
// process wrote there (`ours`); then `refusal`, or the error of the move.
Error put_back(const std::filesystem::path& path, const std::filesystem::path& aside,
               const Basis& ours, Error refusal);
// The refusal of a cycle whose file did not hold still.
Error kept_changing(const std::filesystem::path& path);
// The refusal of a cycle whose kept version did not read as a store.
Error changed_from_outside(const std::filesystem::path& path);
void run_hook(const std::filesystem::path& path, WriteStep step);

// How long after its last change a file read as damaged, that this process
// had not seen whole, is taken for one still being rewritten in place (its
// write refused) rather than a damaged one (kept aside and replaced); and how
// long a file seen whole, then missing, is taken for one being saved anew.
// Tests that meet such a file on a busy machine widen it with set_settling.
constexpr std::chrono::seconds SETTLING{2};
void set_settling(std::chrono::nanoseconds period);

// What a cycle's read gives: the value and where it came from.
template <class T>
struct Taken {
  T value;
  Basis basis;
};

// How often a cycle reads and applies its change again before it gives up.
constexpr int CYCLE_ATTEMPTS = 8;

// A read-change-write cycle that replaces only the file it read. `take(path)`
// reads (Result<Taken<T>>), `apply(T&)` makes the change (Result<void>),
// `save(path, T&&, const Basis&)` writes (Result<Written>), and `parse(text)`
// reads a version kept aside (std::optional<T>). A read the change may not be
// made from (refusal_of) ends the cycle before the change. A file that
// changed before the check is read again; one that changed between the check
// and the replace is kept aside and the change applied to it again, or, when
// that cannot be done, put back in place.
template <class T, class Take, class Apply, class Save, class Parse>
Result<void> run_cycle(const std::filesystem::path& path, Take&& take, Apply&& apply, Save&& save,
                       Parse&& parse) {
  std::optional<Basis> ours;  // after a write over another version, kept at `aside`
  std::filesystem::path aside;
  for (int attempt = 0; attempt < CYCLE_ATTEMPTS; ++attempt) {
    std::optional<T> value;
    Basis basis;
    const bool again = ours.has_value();
    if (!again) {
      Result<Taken<T>> taken = take(path);
      if (!taken) return taken.error();
      value.emplace(std::move(taken->value));
      basis = std::move(taken->basis);
      run_hook(path, WriteStep::Read);
      // What the change would be made to is not the store: the reply is the
      // refusal, whichever change it is (an update must not answer that the
      // record is not there).
      if (std::optional<Error> refusal = refusal_of(path, basis)) return *refusal;
    } else {
      basis = std::move(*ours);
      ours.reset();
      auto kept = platform::read_file(aside);
      if (kept) value = parse(*kept);
      if (!value) return put_back(path, aside, basis, changed_from_outside(path));
    }
    // Applied again to a version kept aside, a change that fails (or cannot
    // be written) leaves that version in place.
    if (Result<void> applied = apply(*value); !applied) {
      return again ? Result<void>(put_back(path, aside, basis, applied.error())) : applied;
    }
    Result<Written> written = save(path, std::move(*value), basis);
    if (!written) {
      return again ? Result<void>(put_back(path, aside, basis, written.error())) : written.error();
    }
    switch (written->status) {
      case Written::Status::Done:
        return {};
      case Written::Status::Stale:
        continue;
      case Written::Status::OverOther:
        aside = written->aside;
        ours = Basis{Basis::State::Whole, written->seen, std::move(written->text)};
        continue;
    }
  }
  if (ours) return put_back(path, aside, *ours, kept_changing(path));
  return kept_changing(path);
}

// The T that `text`, the whole of the file at `path`, holds, with read_json's
// log line; an unparsable text is handled as corrupted and gives nothing.
template <class T>
std::optional<T> parse_text(const std::filesystem::path& path, std::string_view text,
                            const Seen& seen) {
  constexpr bool log_content = StoreTraits<T>::log_content;
  auto value = base::json::from_text<T>(
      text, log_content ? base::json::Values::Shown : base::json::Values::Hidden);
  if (!value) {
    handle_corrupted(path, text, StoreTraits<T>::type_name, value.error().message, log_content,
                     seen);
    return std::nullopt;
  }
  read_ok(path, text.size(), StoreTraits<T>::type_name, seen);
  return std::move(*value);
}

// The T a version kept aside holds, read without a word: nothing when it is
// not a whole store.
template <class T>
std::optional<T> parse_quietly(std::string_view text) {
  if (!base::json::is_utf8(text)) return std::nullopt;
  auto value = base::json::from_text<T>(text, base::json::Values::Hidden);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A cycle's read of `path` as read_json reads it, with its basis.
template <class T>
Result<Taken<T>> take_json(const std::filesystem::path& path) {
  auto content = read_bytes(path);
  if (!content) return content.error();
  Taken<T> taken{T{}, Basis{}};
  if (!content->has_value()) {
    taken.basis.state = absent_state(path);
    return taken;
  }
  platform::FileContent& file = **content;
  taken.basis.seen = Seen{true, file.identity, std::nullopt};
  std::optional<T> value;
  if (is_text(path, file.bytes, taken.basis.seen)) {
    value = parse_text<T>(path, file.bytes, taken.basis.seen);
  }
  if (value) {
    taken.value = std::move(*value);
    taken.basis.state = Basis::State::Whole;
  } else {
    taken.basis.state = damaged_state(path);
  }
  taken.basis.bytes = std::move(file.bytes);
  return taken;
}

}  // namespace detail

// Reads one T from `path`; a missing or unparsable file, or one that is not
// UTF-8 text, gives T's default. Error: "Failed to read file: {}" when the
// file exists but can't be read (no permission, a directory in its place), or
// can't be looked at.
template <class T>
Result<T> read_json(const std::filesystem::path& path) {
  auto content = detail::read_bytes(path);
  if (!content) return content.error();
  if (!content->has_value()) return T{};
  const std::string& text = (*content)->bytes;
  const detail::Seen seen{true, (*content)->identity, detail::digest_of(text)};
  if (!detail::is_text(path, text, seen)) return T{};
  return detail::parse_text<T>(path, text, seen).value_or(T{});
}

// Writes `value` atomically to `path`, creating the parent directory first.
// It replaces the file this process last read or wrote there; anything else
// in its place (an edit from outside since) is kept aside first, as
// "<name>.outside-<UTC stamp>". Error: "Failed to serialize: {}" when a
// string in it is not UTF-8 (nothing is written).
template <class T>
Result<void> write_json(const std::filesystem::path& path, const T& value) {
  return detail::write_text(path, base::json::to_valid_pretty_text(value, detail::size_hint(path)),
                            StoreTraits<T>::type_name);
}

// Reads the T at `path` (as read_json does), applies `change` to it
// (Result<void>(T&): an error leaves the file as it is) and writes the result,
// replacing that file and no other. A file changed from outside before the
// write is read again and the change applied again; one changed between the
// last check and the replace is kept aside ("<name>.outside-<UTC stamp>") and
// the change applied to that version again. `change` may run several times,
// each time on a fresh value. Errors: those of read_json and write_json, the
// change's own, and "Not saved: ..." when the file does not hold still.
template <class T, class Change>
Result<void> modify_json(const std::filesystem::path& path, Change&& change) {
  return detail::run_cycle<T>(
      path, [](const std::filesystem::path& at) { return detail::take_json<T>(at); }, change,
      [](const std::filesystem::path& at, T&& value, const detail::Basis& basis) {
        return detail::write_over(at,
                                  base::json::to_valid_pretty_text(value, detail::size_hint(at)),
                                  StoreTraits<T>::type_name, basis);
      },
      [](std::string_view text) { return detail::parse_quietly<T>(text); });
}

// Writes `text`, serialised already (a generated document: the engine
// configuration, a diagnostics report), to `path` as write_json writes a
// store: a reader or a failed write (a full disk) never leaves a half-written
// file behind. What was there is the program's own output and is replaced.
// `label` stands for the type name in the log line. Errors as write_json's.
Result<void> write_document(const std::filesystem::path& path, std::string text,
                            std::string_view label);

namespace detail {

// Whether T's document is one list of records (T's only field), whose text
// CachedStore can change one record at a time.
template <class T>
constexpr bool is_record_list() {
  if constexpr (!base::json::JsonRecord<T>) {
    return false;
  } else {
    constexpr auto FIELDS = T::json_fields();
    if constexpr (std::tuple_size_v<std::decay_t<decltype(FIELDS)>> != 1) {
      return false;
    } else {
      using List = std::decay_t<decltype(std::declval<T&>().*(std::get<0>(FIELDS).member))>;
      if constexpr (!base::json::IsVector<List>::value) {
        return false;
      } else {
        return base::json::JsonRecord<typename List::value_type>;
      }
    }
  }
}

// Where one record of a list document stands in its pretty text: from its
// "{" to just past its "}".
struct RecordSpan {
  std::size_t begin;
  std::size_t end;
};

// The spans of the records of a list document in `text`, its pretty text. A
// record opens and closes on a line of its own at the list's item indentation;
// every other line of the text is indented differently (strings never hold a
// line break), so only records match.
// At most `limit` of them, from the first.
std::vector<RecordSpan> record_spans(std::string_view text, std::size_t limit);

}  // namespace detail

// One store file's last text that this process read or wrote, with the value
// it holds: a read that finds the same text takes a copy of that value instead
// of parsing the text again. The text is compared whole, so a file changed by
// hand or by another program is read as usual. Reads and writes behave (and
// log) as read_json and write_json; any thread.
template <class T>
class CachedStore {
 public:
  // What a writing call changed in a document that is one list of records:
  // the record at `index` replaced or removed, or one appended, the others
  // left as they were; or anything (Whole). While the kept text is the one
  // this store printed last, a single change is made in that text (the record
  // printed, and checked for UTF-8, alone) instead of printing every record
  // again; the text is the same byte for byte.
  struct Edit {
    enum class Kind { Whole, Replace, Remove, Append };
    Kind kind = Kind::Whole;
    std::size_t index = 0;
  };

  // A reader for well-formed text that gives the usual reader's value, read
  // over the value given (the file's earlier value, whose room it may reuse),
  // or false (then the usual reader reads the text); a text it reads must be
  // UTF-8.
  using FastParse = bool (*)(std::string_view text, T& value);

  explicit CachedStore(FastParse fast_parse = nullptr) : fast_parse_(fast_parse) {}

  Result<T> read(const std::filesystem::path& path) { return read(path, false, nullptr); }

  // A read-change-write cycle as modify_json's: `step(T&, Edit&)` changes
  // the value taken from the file (the kept copy is handed over instead of
  // copied) and says in the Edit what it changed; it may run again on a fresh
  // value. The value is kept as the file's content once it is written.
  template <class Step>
  Result<void> modify(const std::filesystem::path& path, Step&& step) {
    Edit edit;
    return detail::run_cycle<T>(
        path,
        [&](const std::filesystem::path& at) -> Result<detail::Taken<T>> {
          detail::Taken<T> taken{T{}, detail::Basis{}};
          auto value = read(at, true, &taken.basis);
          if (!value) return value.error();
          taken.value = std::move(*value);
          return taken;
        },
        [&](T& value) {
          edit = Edit{};
          return step(value, edit);
        },
        [&](const std::filesystem::path& at, T&& value, const detail::Basis& basis) {
          std::vector<detail::RecordSpan> spans;
          auto written = detail::write_over(at, print(at, value, edit, spans),
                                            StoreTraits<T>::type_name, basis);
          if (!written || written->status == detail::Written::Status::Stale) {
            forget();
          } else if (written->status == detail::Written::Status::Done) {
            keep(at, std::move(written->text), std::move(value), true, std::move(spans));
          } else {
            // The cycle goes on from this text.
            keep(at, written->text, std::move(value), true, std::move(spans));
          }
          return written;
        },
        [&](std::string_view text) -> std::optional<T> {
          T value;
          if (fast_parse_ != nullptr && fast_parse_(text, value)) return value;
          return detail::parse_quietly<T>(text);
        });
  }

  // Writes `value` as write_json does, over whatever this process last saw
  // at `path`, and keeps it as the file's content once it is written.
  Result<void> write(const std::filesystem::path& path, T&& value) {
    std::vector<detail::RecordSpan> spans;
    Result<std::string> text = print(path, value, Edit{}, spans);
    auto written = detail::write_text(path, text, StoreTraits<T>::type_name);
    if (written) {
      keep(path, std::move(*text), std::move(value), true, std::move(spans));
    } else {
      forget();
    }
    return written;
  }

  // Drops the kept copy (the next read parses the file).
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    value_.reset();
    text_ = std::string();
    spare_ = std::string();
    printed_ = spare_printed_ = false;
    spans_.clear();
  }

 private:
  // The text of `value`: `edit` made in the text taken last where that is
  // the text printed here, otherwise the whole value printed (into the taken
  // text's room). `spans` are the records' places in the new text, where
  // known.
  Result<std::string> print(const std::filesystem::path& path, const T& value, Edit edit,
                            std::vector<detail::RecordSpan>& spans) {
    std::string buffer;
    bool printed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      buffer = std::exchange(spare_, std::string());
      printed = std::exchange(spare_printed_, false) && path_ == path;
      spans = std::move(spans_);
      spans_.clear();
    }
    if (printed && edit.kind != Edit::Kind::Whole && splice(buffer, spans, value, edit)) {
      return buffer;
    }
    spans.clear();
    return base::json::to_valid_pretty_text(value, detail::size_hint(path), std::move(buffer));
  }

  // `take`: for a cycle that writes the value back (or forgets it) next; its
  // basis is what the read found.
  Result<T> read(const std::filesystem::path& path, bool take, detail::Basis* basis) {
    auto content = detail::read_bytes(path);
    if (!content) return content.error();
    if (!content->has_value()) {
      if (basis != nullptr) basis->state = detail::absent_state(path);
      return T{};
    }
    std::string& text = (*content)->bytes;
    const detail::Seen seen{true, (*content)->identity, std::nullopt};
    if (basis != nullptr) basis->seen = seen;
    // The read's bytes go with the basis, whatever they held.
    auto hand_over = [&](detail::Basis::State state) {
      if (basis == nullptr) return;
      basis->state = state;
      basis->bytes = std::move(text);
    };
    std::optional<T> value;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The kept text was UTF-8 when it was read or written.
      const bool same = value_ && path_ == path && text_ == text;
      if (same && !take) {
        detail::read_ok(path, text_.size(), StoreTraits<T>::type_name, seen);
        return *value_;
      }
      // Handed over, or read over: a value of the file's earlier text
      // holds the room its new one needs.
      value = std::exchange(value_, std::nullopt);
      if (take) {
        // The kept text's room takes the rewrite that follows: a new text
        // of megabytes would first fault in every page. While it is still
        // the file's text as printed here, the rewrite may change it in place.
        spare_ = std::exchange(text_, std::string());
        spare_printed_ = same && printed_;
        if (!spare_printed_) spans_.clear();
      }
      if (same) {
        detail::read_ok(path, text.size(), StoreTraits<T>::type_name, seen);
        hand_over(detail::Basis::State::Whole);
        return std::move(*value);
      }
    }
    if (!value) value.emplace();
    if (fast_parse_ != nullptr && fast_parse_(text, *value)) {
      detail::read_ok(path, text.size(), StoreTraits<T>::type_name, seen);
    } else {
      if (detail::is_text(path, text, seen)) {
        value = detail::parse_text<T>(path, text, seen);
      } else {
        value.reset();
      }
      if (!value) {
        hand_over(detail::damaged_state(path));
        return T{};
      }
    }
    if (!take) {
      keep(path, std::move(text), *value);
    } else {
      hand_over(detail::Basis::State::Whole);
    }
    return std::move(*value);
  }

  void keep(const std::filesystem::path& path, std::string text, T value, bool printed = false,
            std::vector<detail::RecordSpan> spans = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    text_ = std::move(text);
    value_ = std::move(value);
    printed_ = printed;
    spans_ = std::move(spans);
  }

  // Makes `edit` in `text`, the pretty text of the value before it, so that it
  // becomes the pretty text of `value`; false, with `text` unchanged, when it
  // cannot (a list that is or becomes empty, whose text differs, a record
  // that is not UTF-8 text: the whole value is printed then). `spans` are the
  // records' places in `text` (found when empty) and follow the change.
  static bool splice(std::string& text, std::vector<detail::RecordSpan>& spans, const T& value,
                     Edit edit) {
    if constexpr (!detail::is_record_list<T>()) {
      return false;
    } else {
      static constexpr auto FIELD = std::get<0>(T::json_fields());
      const auto& list = value.*(FIELD.member);
      const std::size_t before = edit.kind == Edit::Kind::Remove   ? list.size() + 1
                                 : edit.kind == Edit::Kind::Append ? list.size() - 1
                                                                   : list.size();
      if (list.empty() || before == 0) return false;
      // The list's items, inside the document and the list.
      using Pieces = base::json::ListPieces<1>;
      constexpr std::string_view ITEM = Pieces::ITEM.view();
      // Places not known yet (a text printed whole) are found once, and kept
      // for the changes after it; an addition needs only the end of the last
      // record, which the list's and the document's closing lines follow, and
      // a removal the records up to the one removed.
      bool known = !spans.empty();
      std::size_t last_end = 0;
      if (!known && edit.kind == Edit::Kind::Replace) {
        spans = detail::record_spans(text, before + 1);
        known = true;
      }
      if (known) {
        if (spans.size() != before) return false;
      } else if (edit.kind == Edit::Kind::Append) {
        constexpr std::string_view CLOSE = Pieces::CLOSE.view();
        constexpr std::string_view DOCUMENT_CLOSE = base::json::RecordPieces<T, 0>::CLOSE.view();
        const std::string_view whole = text;
        if (!whole.ends_with(DOCUMENT_CLOSE)) return false;
        const std::string_view list_text = whole.substr(0, whole.size() - DOCUMENT_CLOSE.size());
        if (!list_text.ends_with(CLOSE)) return false;
        last_end = list_text.size() - CLOSE.size();
        if (last_end == 0 || text[last_end - 1] != '}') return false;
      } else {
        spans = detail::record_spans(text, edit.index + 2);
        if (spans.size() < std::max<std::size_t>(edit.index + 1, 2)) return false;
      }
      std::string record;
      if (edit.kind != Edit::Kind::Remove) {
        const std::size_t at = edit.kind == Edit::Kind::Append ? list.size() - 1 : edit.index;
        if (at >= list.size()) return false;
        base::json::TextCursor cursor(record, 4096);
        base::json::put_pretty<2>(cursor, list[at]);
        cursor.finish();
        if (!base::json::is_utf8(record)) return false;
      } else if (edit.index >= before) {
        return false;
      }
      auto shift = [&](std::size_t from, std::ptrdiff_t delta) {
        for (std::size_t i = from; i < spans.size(); ++i) {
          spans[i].begin += delta;
          spans[i].end += delta;
        }
      };
      switch (edit.kind) {
        case Edit::Kind::Replace: {
          detail::RecordSpan& span = spans[edit.index];
          text.replace(span.begin, span.end - span.begin, record);
          const std::ptrdiff_t delta = static_cast<std::ptrdiff_t>(record.size()) -
                                       static_cast<std::ptrdiff_t>(span.end - span.begin);
          span.end = span.begin + record.size();
          shift(edit.index + 1, delta);
          break;
        }
        case Edit::Kind::Remove: {
          // The record and the separator before it (after it, for the first).
          const std::size_t from = edit.index > 0 ? spans[edit.index - 1].end : spans[0].begin;
          const std::size_t to = edit.index > 0 ? spans[edit.index].end : spans[1].begin;
          text.erase(from, to - from);
          spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(edit.index));
          shift(edit.index, -static_cast<std::ptrdiff_t>(to - from));
          break;
        }
        case Edit::Kind::Append: {
          const std::size_t at = known ? spans.back().end : last_end;
          text.insert(at, ITEM);
          text.insert(at + ITEM.size(), record);
          if (known) spans.push_back({at + ITEM.size(), at + ITEM.size() + record.size()});
          break;
        }
        case Edit::Kind::Whole:
          return false;
      }
      if (!known) spans.clear();  // Found only in part.
      return true;
    }
  }

  const FastParse fast_parse_;
  std::mutex mutex_;
  std::filesystem::path path_;
  std::string text_;
  std::optional<T> value_;
  std::string spare_;                      // Room for the next write's text.
  bool printed_ = false;                   // text_ is value_ as printed here.
  bool spare_printed_ = false;             // spare_ is the taken value's text as printed here.
  std::vector<detail::RecordSpan> spans_;  // Of the printed text's records; empty: unknown.
};

}  // namespace config::storage
