#pragma once

// Every read and write of the JSON stores. read_json turns a missing or
// unparsable file, or one that is not UTF-8 text, into the stored type's
// default; write_json writes pretty
// JSON to a temporary file beside the target, flushes it to disk and renames it
// over the target, so no reader ever meets a half-written file. A file that
// was unparsable or could not be read as text is never overwritten blindly: the
// first write after such a read moves it aside to "<name>.corrupt-<UTC stamp>".
// A write refuses instead ("Not saved: ...", the file left as it is) when the
// file changed since it read as unparsable, and whenever a file this process
// had read whole or written reads as unparsable or empty: it is being
// rewritten from outside, and the value to write, made from the default,
// would drop the store; a read that finds it whole again lifts that.
// Text that is not UTF-8 never reaches a store: such a value fails to
// serialise. A failed write removes its temporary; temporaries that ended
// processes left beside a target are removed by its next write. Log lines go to the target
// "tessal_lib::config::storage" with the prefix "[storage]". Stateless apart from that record of
// files to keep; any thread, but the writes of one file must not overlap (callers hold their
// store's lock).

#include <algorithm>
#include <filesystem>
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

namespace detail {

// The file's bytes; nothing when it does not exist (logged); an error when it
// exists but cannot be read (logged, and kept aside at the next write).
Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path);
// Whether the bytes read from `path` are UTF-8 text; when not, that is logged
// and the file is kept aside at the next write.
bool is_text(const std::filesystem::path& path, std::string_view bytes);
// read_bytes, and nothing for bytes that are not UTF-8 text either.
Result<std::optional<std::string>> read_text(const std::filesystem::path& path);
// Logs the ok line; a file read whole and parsed needs no keeping any more.
void read_ok(const std::filesystem::path& path, std::size_t bytes, std::string_view type_name);
void handle_corrupted(const std::filesystem::path& path, std::string_view text,
                      std::string_view type_name, std::string_view error, bool log_content);
// Room to reserve for the new text of `path`: a little more than its current
// size (a rewrite is mostly the same store), or nothing.
std::size_t size_hint(const std::filesystem::path& path);
// `text` is the serialised value or the serialiser's error.
Result<void> write_text(const std::filesystem::path& path, const Result<std::string>& text,
                        std::string_view type_name);

}  // namespace detail

// Reads one T from `path`; a missing or unparsable file, or one that is not
// UTF-8 text, gives T's default. Error: "Failed to read file: {}" when the
// file exists but can't be read (no permission, a directory in its place).
namespace detail {

// The T that `text`, the whole of the file at `path`, holds, with read_json's
// log line; an unparsable text is handled as corrupted and gives nothing.
template <class T>
std::optional<T> parse_text(const std::filesystem::path& path, std::string_view text) {
  constexpr bool log_content = StoreTraits<T>::log_content;
  auto value = base::json::from_text<T>(
      text, log_content ? base::json::Values::Shown : base::json::Values::Hidden);
  if (!value) {
    handle_corrupted(path, text, StoreTraits<T>::type_name, value.error().message, log_content);
    return std::nullopt;
  }
  read_ok(path, text.size(), StoreTraits<T>::type_name);
  return std::move(*value);
}

}  // namespace detail

template <class T>
Result<T> read_json(const std::filesystem::path& path) {
  auto text = detail::read_text(path);
  if (!text) return text.error();
  if (!text->has_value()) return T{};
  return detail::parse_text<T>(path, **text).value_or(T{});
}

// Writes `value` atomically to `path`, creating the parent directory first.
// Error: "Failed to serialize: {}" when a string in it is not UTF-8 (nothing
// is written).
template <class T>
Result<void> write_json(const std::filesystem::path& path, const T& value) {
  return detail::write_text(path, base::json::to_valid_pretty_text(value, detail::size_hint(path)),
                            StoreTraits<T>::type_name);
}

// Writes `text`, serialised already (the generated engine configuration), to
// `path` as write_json writes a store: a reader or a failed write (a full
// disk) never leaves a half-written file behind. `label` stands for the type
// name in the log line. Errors as write_json's.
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

  Result<T> read(const std::filesystem::path& path) { return read(path, false); }

  // read, for a caller that writes the value back (or forgets it) next: the
  // kept copy is handed over instead of copied.
  Result<T> take(const std::filesystem::path& path) { return read(path, true); }

  // `value` is kept as the file's content once it is written. `edit` tells
  // what changed since the value was taken (see Edit).
  Result<void> write(const std::filesystem::path& path, T&& value, Edit edit = {}) {
    std::string buffer;
    std::vector<detail::RecordSpan> spans;
    bool printed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      buffer = std::exchange(spare_, std::string());
      printed = std::exchange(spare_printed_, false) && path_ == path;
      spans = std::move(spans_);
      spans_.clear();
    }
    Result<std::string> text = Error{};
    if (printed && edit.kind != Edit::Kind::Whole && splice(buffer, spans, value, edit)) {
      text = std::move(buffer);
    } else {
      spans.clear();
      text = base::json::to_valid_pretty_text(value, detail::size_hint(path), std::move(buffer));
    }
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
  Result<T> read(const std::filesystem::path& path, bool take) {
    auto bytes = detail::read_bytes(path);
    if (!bytes) return bytes.error();
    if (!bytes->has_value()) return T{};
    const std::string& text = **bytes;
    std::optional<T> value;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The kept text was UTF-8 when it was read or written.
      const bool same = value_ && path_ == path && text_ == text;
      if (same && !take) {
        detail::read_ok(path, text_.size(), StoreTraits<T>::type_name);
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
        detail::read_ok(path, text.size(), StoreTraits<T>::type_name);
        return std::move(*value);
      }
    }
    if (!value) value.emplace();
    if (fast_parse_ != nullptr && fast_parse_(text, *value)) {
      detail::read_ok(path, text.size(), StoreTraits<T>::type_name);
    } else {
      if (!detail::is_text(path, text)) return T{};
      value = detail::parse_text<T>(path, text);
      if (!value) return T{};
    }
    if (!take) keep(path, std::move(**bytes), *value);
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
