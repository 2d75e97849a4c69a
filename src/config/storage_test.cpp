#include "config/storage.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/paths.h"
#include "testing/files.h"
#include "testing/outside_edit.h"
#include "testing/temp_dir.h"
#include "testing/test_app.h"

namespace {

namespace fs = std::filesystem;
using base::log::Level;
using config::storage::read_json;
using config::storage::write_json;
using testing_support::EditKind;
using testing_support::EditWindow;
using testing_support::read_file;
using testing_support::write_file;

struct Doc {
  std::vector<std::string> items;
  static constexpr std::string_view JSON_NAME = "Doc";
  static constexpr std::string_view STORE_TYPE_NAME = "tessal_lib::test::Doc";
  static constexpr auto json_fields() {
    return std::make_tuple(base::json::field("items", &Doc::items));
  }
};

std::vector<fs::path> listing(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The file {"items":["a","b"]} at `path`, seen whole by this process (written
// by it, or read), then left by an editor's save as `bytes` of it, or
// removed (nothing).
void see_whole_then_leave(const fs::path& path, bool seen_by_write,
                          std::optional<std::size_t> bytes) {
  const std::string whole = "{\"items\":[\"a\",\"b\"]}";
  if (seen_by_write) {
    ASSERT_TRUE(write_json(path, Doc{{"a", "b"}}));
  } else {
    write_file(path, whole);
    ASSERT_EQ(read_json<Doc>(path).value().items.size(), 2u);
  }
  if (bytes) {
    write_file(path, whole.substr(0, *bytes));
  } else {
    fs::remove(path);
  }
}

std::string refused_missing(const fs::path& path) {
  return "Not saved: " + config::storage::quoted(path) +
         " is missing after it was seen whole (an editor may be saving it); nothing was written. "
         "Try again in a moment.";
}

TEST(StorageTest, EnsureDataDirCreatesAndReportsResolverFailure) {
  testing_support::TestApp app;
  auto dir = config::storage::ensure_data_dir(app.handle());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::is_directory(*dir));
  app.fail_data_dir("no home");
  auto failed = config::storage::ensure_data_dir(app.handle());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to get app data dir: no home");
}

TEST(StorageTest, MissingFileReadsAsDefaultAndIsNotCreated) {
  testing_support::TempDir dir;
  base::log::CaptureSink log;
  const std::vector<std::string> reported{"[storage] read_json: file not found, using default: " +
                                          config::storage::quoted(dir / "doc.json")};
  // Stores read their file on every command: a file never written is reported
  // once, at debug level.
  for (int read = 0; read < 3; ++read) {
    auto doc = read_json<Doc>(dir / "doc.json");
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->items.empty());
  }
  EXPECT_FALSE(fs::exists(dir / "doc.json"));
  EXPECT_EQ(log.messages(Level::Debug), reported);
  EXPECT_TRUE(log.messages(Level::Info).empty());

  // Once it has existed, its next disappearance is reported again.
  write_file(dir / "doc.json", "{\"items\":[]}");
  ASSERT_TRUE(read_json<Doc>(dir / "doc.json"));
  fs::remove(dir / "doc.json");
  ASSERT_TRUE(read_json<Doc>(dir / "doc.json"));
  const std::vector<std::string> debug = log.messages(Level::Debug);
  EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                          [](const std::string& line) {
                            return line.find("not found") != std::string::npos;
                          }),
            2);
}

TEST(StorageTest, WriteFormatAndLogLine) {
  testing_support::TempDir dir;
  base::log::CaptureSink log;
  const fs::path path = dir / "nested" / "deeper" / "doc.json";
  ASSERT_TRUE(write_json(path, Doc{{"a", "\xe4\xb8\xad"}}));
  EXPECT_EQ(read_file(path), "{\n  \"items\": [\n    \"a\",\n    \"\xe4\xb8\xad\"\n  ]\n}");
  ASSERT_TRUE(write_json(path, Doc{}));
  EXPECT_EQ(read_file(path), "{\n  \"items\": []\n}");
  EXPECT_EQ(listing(path.parent_path()), std::vector<fs::path>{"doc.json"});
  // Stores read and write on every command: the lines are debug ones.
  EXPECT_EQ(log.messages(Level::Debug).back(), "[storage] write_json: ok " +
                                                   config::storage::quoted(path) +
                                                   " (17 bytes, type=tessal_lib::test::Doc)");
  auto back = read_json<Doc>(path);
  ASSERT_TRUE(back);
  EXPECT_TRUE(log.contains(Level::Debug, "[storage] read_json: ok " +
                                             config::storage::quoted(path) +
                                             " (17 bytes, type=tessal_lib::test::Doc)"));
  EXPECT_TRUE(log.messages(Level::Info).empty());
}

TEST(StorageTest, UnparsableContentReadsAsDefaultAndIsLeftAlone) {
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"empty", ""},
      {"white space only", " \n\t "},
      {"byte-order mark", "\xef\xbb\xbf{\"items\":[]}"},
      {"two values", "{\"items\":[]}{\"items\":[]}"},
      {"wrong kind", "{\"items\":[1]}"},
      {"missing key", "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempDir dir;
    write_file(dir / "doc.json", row.text);
    base::log::CaptureSink log;
    auto doc = read_json<Doc>(dir / "doc.json");
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->items.empty());
    EXPECT_EQ(read_file(dir / "doc.json"), row.text);
    const auto errors = log.messages(Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("[storage] read_json: CORRUPTED JSON in " +
                                  config::storage::quoted(dir / "doc.json") + " (" +
                                  std::to_string(row.text.size()) +
                                  " bytes), falling back to default (type=tessal_lib::test::Doc): ",
                              0),
              0u)
        << errors[0];
    // The head's lines follow the record indented, their control and format
    // characters written out (a byte-order mark as "\u{feff}").
    std::string head;
    for (const char c : row.text)
      head += c == '\n' ? "\n    " : c == '\t' ? "\\t" : std::string(1, c);
    if (head.starts_with("\xef\xbb\xbf")) head.replace(0, 3, "\\u{feff}");
    EXPECT_NE(errors[0].find("\n      --- raw head (200 chars) ---\n    " + head +
                             "\n      --- end raw head ---"),
              std::string::npos)
        << errors[0];
  }
}

TEST(StorageTest, RawHeadIsFirstTwoHundredCharacters) {
  testing_support::TempDir dir;
  std::string text = "x";
  for (int i = 0; i < 250; ++i) text += "\xc3\xa9";  // 'é', two bytes each
  write_file(dir / "doc.json", text);
  base::log::CaptureSink log;
  ASSERT_TRUE(read_json<Doc>(dir / "doc.json"));
  std::string head = "x";
  for (int i = 0; i < 199; ++i) head += "\xc3\xa9";
  EXPECT_TRUE(log.contains(Level::Error, "---\n    " + head + "\n      --- end raw head ---"));
}

TEST(StorageTest, InvalidUtf8ReadsAsTheDefaultAndTheFileIsKeptAsideAtTheNextWrite) {
  testing_support::TempDir dir;
  const std::string latin1 = "{\"items\":[\"caf\xe9\"]}";
  write_file(dir / "doc.json", latin1);
  base::log::CaptureSink log;
  auto doc = read_json<Doc>(dir / "doc.json");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_TRUE(doc->items.empty());
  EXPECT_TRUE(log.contains(Level::Error, "[storage] read_json: read failed for " +
                                             config::storage::quoted(dir / "doc.json") +
                                             ": stream did not contain valid UTF-8"));
  EXPECT_EQ(read_file(dir / "doc.json"), latin1);

  // The store goes on with its default and writes next: the unreadable file
  // is kept, not replaced.
  ASSERT_TRUE(write_json(dir / "doc.json", Doc{{"new"}}));
  auto names = listing(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(base::utf8::path_text(names[1]).rfind("doc.json.corrupt-", 0), 0u);
  EXPECT_EQ(read_file(dir / names[1]), latin1);
  EXPECT_EQ(read_json<Doc>(dir / "doc.json").value().items, std::vector<std::string>{"new"});
}

TEST(StorageTest, NonUtf8TextIsNeverWritten) {
  testing_support::TempDir dir;
  write_file(dir / "doc.json", "{\"items\":[\"old\"]}");
  struct Row {
    const char* name;
    std::string bad;
    const char* message;
  };
  const Row rows[] = {
      {"lone continuation byte", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"Latin-1 letter", "caf\xe9", "incomplete utf-8 byte sequence from index 3"},
      {"encoded surrogate", "\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto written = write_json(dir / "doc.json", Doc{{"fine", row.bad}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message,
              std::string("Failed to serialize: ") + row.message + " in the string under `items`");
    EXPECT_EQ(read_file(dir / "doc.json"), "{\"items\":[\"old\"]}");
    EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{"doc.json"});
  }
  base::json::Value bad_key = {{"ok\xff", 1}};
  auto key = write_json(dir / "v.json", bad_key);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message,
            "Failed to serialize: invalid utf-8 sequence of 1 bytes from index 2 in a key");
  EXPECT_FALSE(fs::exists(dir / "v.json"));
}

TEST(StorageTest, FailedRenameRemovesTemporaryAndReports) {
  testing_support::TempDir dir;
  // A non-empty directory in the target's place cannot be renamed over.
  fs::create_directories(dir / "doc.json" / "inside");
  base::log::CaptureSink log;
  auto written = write_json(dir / "doc.json", Doc{{"a"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message.rfind("Failed to atomically rename into place: ", 0), 0u);
  EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{"doc.json"});
  EXPECT_TRUE(fs::is_directory(dir / "doc.json" / "inside"));
  const auto tmp =
      dir / base::utf8::to_path(".doc.json.tmp." + std::to_string(platform::process_id()));
  EXPECT_TRUE(log.contains(Level::Error,
                           "[storage] write_json: rename " + config::storage::quoted(tmp) + " -> " +
                               config::storage::quoted(dir / "doc.json") + " failed: "));
}

TEST(StorageTest, TemporaryFileErrorsAndNamelessTargets) {
  testing_support::TempDir dir;
  const auto tmp =
      dir / base::utf8::to_path(".doc.json.tmp." + std::to_string(platform::process_id()));
  fs::create_directories(tmp);
  write_file(dir / "doc.json", "{\"items\":[\"old\"]}");
  auto written = write_json(dir / "doc.json", Doc{{"new"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message.rfind(
                "Failed to write tmp file " + config::storage::quoted(tmp) + ": ", 0),
            0u);
  EXPECT_EQ(read_file(dir / "doc.json"), "{\"items\":[\"old\"]}");

  auto nameless = write_json(dir / "sub" / "..", Doc{});
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message,
            "write_json: target has no file name: " + config::storage::quoted(dir / "sub" / ".."));
}

TEST(StorageTest, FirstWriteAfterCorruptReadMovesTheFileAside) {
  testing_support::TempDir dir;
  const fs::path path = dir / "doc.json";
  write_file(path, "{\"items\": [\"kept by hand\",]}");
  ASSERT_TRUE(read_json<Doc>(path));
  base::log::CaptureSink log;
  ASSERT_TRUE(write_json(path, Doc{{"new"}}));
  ASSERT_TRUE(write_json(path, Doc{{"newer"}}));
  auto names = listing(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "doc.json");
  EXPECT_EQ(base::utf8::path_text(names[1]).rfind("doc.json.corrupt-", 0), 0u);
  EXPECT_EQ(read_file(dir / names[1]), "{\"items\": [\"kept by hand\",]}");
  EXPECT_EQ(read_file(path), "{\n  \"items\": [\n    \"newer\"\n  ]\n}");
  EXPECT_EQ(log.messages(Level::Warn).size(), 1u);
  EXPECT_TRUE(log.contains(Level::Warn, "[storage] write_json: moved unparsable " +
                                            config::storage::quoted(path) + " aside to "));
}

// A file that cannot be moved aside stays, and so does the record of it: every
// later write tries again instead of replacing it.
TEST(StorageTest, UnparsableFileThatCannotBeMovedAsideIsNeverReplaced) {
  testing_support::TempDir dir;
  // The name leaves room for the temporary's suffix but not for the longer
  // ".corrupt-<stamp>" one: file names stop at 255 bytes.
  const fs::path path = dir / base::utf8::to_path(std::string(235, 'n') + ".json");
  write_file(path, "{\"items\": [\"kept by hand\",]}");
  ASSERT_TRUE(read_json<Doc>(path));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto written = write_json(path, Doc{{"new"}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message.rfind(
                  "Failed to keep the unparsable file " + config::storage::quoted(path), 0),
              0u)
        << written.error().message;
    EXPECT_EQ(read_file(path), "{\"items\": [\"kept by hand\",]}");
    EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{path.filename()});
  }
  // Mended by hand and read whole: writes go ahead.
  write_file(path, "{\"items\": [\"mended by hand\"]}");
  ASSERT_EQ(read_json<Doc>(path).value().items, std::vector<std::string>{"mended by hand"});
  EXPECT_TRUE(write_json(path, Doc{{"new"}}));
}

// Temporaries are whole copies of a store, passwords included; the ones that
// ended processes left behind (a crash between the write and the rename) go
// at the next write of their store.
TEST(StorageTest, TemporariesOfEndedProcessesAreRemovedByTheNextWrite) {
  testing_support::TempDir dir;
  // No Linux process id goes this high, and Windows gives out small ones.
  const std::string gone = "2147483644";
  const std::vector<std::string> left_alone = {
      ".other.json.tmp." + gone,      // another store's
      ".doc.json.tmp." + gone + "x",  // not a process id
      ".doc.json.tmp.-4",
      "doc.json.tmp." + gone,
  };
  for (const std::string& name : left_alone) write_file(dir / base::utf8::to_path(name), "keep");
  write_file(dir / base::utf8::to_path(".doc.json.tmp." + gone), "{\"servers\": [\"password\"]}");
  base::log::CaptureSink log;
  ASSERT_TRUE(write_json(dir / "doc.json", Doc{{"new"}}));
  std::vector<fs::path> expected;
  for (const std::string& name : left_alone) expected.push_back(base::utf8::to_path(name));
  expected.push_back("doc.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing(dir.path()), expected);
  EXPECT_TRUE(log.contains(
      Level::Info, "[storage] write_json: removed " +
                       config::storage::quoted(dir / base::utf8::to_path(".doc.json.tmp." + gone)) +
                       ", left by process " + gone + ", which has ended"));
}

// A file mended after it read as unparsable holds what the value to write
// (made from the default) knows nothing of: that write is refused and the file
// left. Read whole, it is replaced by the next write with nothing to keep;
// written over unread, it is kept aside first.
TEST(StorageTest, FileChangedAfterCorruptReadIsNeverWrittenOverUnkept) {
  const std::string fixed = "{\"items\":[\"fixed by hand, longer\"]}";
  for (const bool read_again : {true, false}) {
    SCOPED_TRACE(read_again);
    testing_support::TempDir dir;
    const fs::path path = dir / "doc.json";
    write_file(path, "broken");
    ASSERT_TRUE(read_json<Doc>(path));
    write_file(path, fixed);
    auto refused = write_json(path, Doc{{"new"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Not saved: " + config::storage::quoted(path) +
                                           " changed since it was read as unparsable; it was "
                                           "left as it is. Try again once it is complete.");
    EXPECT_EQ(read_file(path), fixed);
    EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{"doc.json"});
    if (read_again) {
      ASSERT_EQ(read_json<Doc>(path).value().items.size(), 1u);
    }
    ASSERT_TRUE(write_json(path, Doc{{"new"}}));
    EXPECT_EQ(read_json<Doc>(path).value().items, std::vector<std::string>{"new"});
    EXPECT_EQ(testing_support::kept_aside(dir.path(), "doc.json"),
              read_again ? std::vector<std::string>{} : std::vector<std::string>{fixed});
  }
}

// A file this process saw whole (read or wrote), then found empty or half
// written: an editor rewriting it in place, caught between its truncation and
// its last write; or missing: an editor deleting it and writing it anew,
// caught between the two. A write of a value made from that read would leave
// a store holding only the change: it is refused and the file left to the
// editor; once the file reads whole again, writes go ahead.
TEST(StorageTest, AFileCaughtHalfRewrittenFromOutsideIsNeverWrittenOver) {
  const std::string whole = "{\"items\":[\"a\",\"b\"]}";
  struct Row {
    std::optional<std::size_t> bytes;  // of the file when it is read; nothing: removed
    bool seen_by_write;
  };
  const testing_support::SettlingPeriod settling(std::chrono::hours(1));
  for (const Row row : {Row{0, false}, Row{whole.size() / 2, false}, Row{0, true},
                        Row{std::nullopt, false}, Row{std::nullopt, true}}) {
    SCOPED_TRACE(testing::Message() << (row.bytes ? std::to_string(*row.bytes) : "removed")
                                    << ", seen by a write: " << row.seen_by_write);
    testing_support::TempDir dir;
    const fs::path path = dir / "doc.json";
    ASSERT_NO_FATAL_FAILURE(see_whole_then_leave(path, row.seen_by_write, row.bytes));
    const std::string half = whole.substr(0, row.bytes.value_or(0));
    ASSERT_TRUE(read_json<Doc>(path).value().items.empty());
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = write_json(path, Doc{{"c"}});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message,
                row.bytes ? "Not saved: " + config::storage::quoted(path) +
                                " was changed from outside and did not read as a whole store; it "
                                "was left as it is. Try again once it is complete."
                          : refused_missing(path));
      if (row.bytes) {
        EXPECT_EQ(read_file(path), half);
        EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{"doc.json"});
      } else {
        EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{});
      }
    }
    write_file(path, whole);
    ASSERT_EQ(read_json<Doc>(path).value().items.size(), 2u);
    EXPECT_TRUE(write_json(path, Doc{{"a", "b", "c"}}));
  }
}

#ifndef _WIN32
// A full disk stops the temporary halfway; what reached it (part of the
// store, credentials included) goes with the failure, and the store stays.
TEST(StorageTest, AWriteStoppedByAFullDiskRemovesItsTemporary) {
  testing_support::TempDir dir;
  write_file(dir / "doc.json", "{\"items\":[\"old\"]}");
  std::optional<Result<void>> written;
  {
    testing_support::FileSizeLimit full(4096);
    written = write_json(dir / "doc.json", Doc{{std::string(8192, 's')}});
  }
  ASSERT_FALSE(*written);
  EXPECT_EQ(written->error().message.rfind("Failed to write tmp file ", 0), 0u)
      << written->error().message;
  EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{"doc.json"});
  EXPECT_EQ(read_file(dir / "doc.json"), "{\"items\":[\"old\"]}");
}
#endif

TEST(StorageTest, GenericValueIsWrittenWithSortedKeys) {
  testing_support::TempDir dir;
  base::json::Value value = {{"b", 1}, {"a", {{"d", true}, {"c", nullptr}}}};
  base::log::CaptureSink log;
  ASSERT_TRUE(write_json(dir / "v.json", value));
  EXPECT_EQ(read_file(dir / "v.json"),
            "{\n  \"a\": {\n    \"c\": null,\n    \"d\": true\n  },\n  \"b\": 1\n}");
  EXPECT_TRUE(log.contains(Level::Debug, "type=nlohmann::json)"));
}

// The cached store answers as read_json and write_json would: what it wrote,
// and whatever else the file holds once something else changed it (the same
// length included), an unparsable file as the default (never replaced while
// it reads so: it changed from outside), and after a failed write the file's
// content.
TEST(CachedStoreTest, ReadsWhatTheFileHolds) {
  testing_support::TempDir dir;
  const fs::path path = dir / "doc.json";
  config::storage::CachedStore<Doc> store;
  auto items = [&] { return store.read(path).value().items; };
  using Items = std::vector<std::string>;

  EXPECT_EQ(items(), Items{});
  ASSERT_TRUE(store.write(path, Doc{{"a1", "b"}}));
  EXPECT_EQ(read_file(path), "{\n  \"items\": [\n    \"a1\",\n    \"b\"\n  ]\n}");
  {
    base::log::CaptureSink log;
    EXPECT_EQ(items(), (Items{"a1", "b"}));
    EXPECT_TRUE(log.contains(Level::Debug, "[storage] read_json: ok"));
  }

  // Edited by hand: same length, then another length, then another file.
  write_file(path, "{\n  \"items\": [\n    \"a2\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(items(), (Items{"a2", "b"}));
  write_file(path, "{\"items\":[\"c\"]}");
  EXPECT_EQ(items(), Items{"c"});
  EXPECT_EQ(items(), Items{"c"});
  write_file(dir / "other.json", "{\"items\":[\"c\"]}");
  ASSERT_TRUE(store.write(dir / "other.json", Doc{{"d"}}));
  // Never read, so not replaced unkept.
  EXPECT_EQ(testing_support::kept_aside(dir.path(), "other.json", "outside"),
            std::vector<std::string>{"{\"items\":[\"c\"]}"});
  EXPECT_EQ(items(), Items{"c"});
  EXPECT_EQ(store.read(dir / "other.json").value().items, Items{"d"});

  // A failed write leaves the file, and the next read gives its content.
  EXPECT_FALSE(store.write(path, Doc{{"bad\xff"}}));
  EXPECT_EQ(items(), Items{"c"});

  // Unparsable after a cached read: the default, and the file was changed
  // from outside; no write replaces it until it reads whole again.
  ASSERT_EQ(items(), Items{"c"});
  write_file(path, "{\"items\":[\"c\",]}");
  EXPECT_EQ(items(), Items{});
  EXPECT_FALSE(store.write(path, Doc{{"e"}}));
  EXPECT_EQ(read_file(path), "{\"items\":[\"c\",]}");
  write_file(path, "{\"items\":[\"c\"]}");
  EXPECT_EQ(items(), Items{"c"});
  ASSERT_TRUE(store.write(path, Doc{{"e"}}));
  EXPECT_EQ(listing(dir.path()).size(), 3u);  // doc.json, other.json and its copy
  EXPECT_EQ(items(), Items{"e"});

  // Removed: the default again.
  fs::remove(path);
  EXPECT_EQ(items(), Items{});
}

// A hand edit (one item renamed, the size kept) that lands while a change is
// saved: after the read, between the check and the replace, or across the
// replace; rewritten in place or deleted and written again with the same
// size and time. A cycle (modify_json) applies its change to the edited file;
// a value made earlier (write_json) replaces it, and the edited version is
// kept aside as it was written. Whatever the window, the reply is ok.
TEST(ModifyJsonTest, AHandEditDuringTheWriteIsAppliedOrKeptAside) {
  struct Row {
    EditWindow window;
    EditKind kind;
  };
  std::vector<Row> rows;
  for (const EditWindow window : {EditWindow::AfterRead, EditWindow::BeforeReplace}) {
    for (const EditKind kind : {EditKind::InPlace, EditKind::Recreated})
      rows.push_back({window, kind});
  }
#ifndef _WIN32
  // Windows replaces no file that an editor holds open.
  rows.push_back({EditWindow::AcrossReplace, EditKind::InPlace});
#endif
  using Items = std::vector<std::string>;
  for (const bool cycle : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << (cycle ? "modify_json, " : "write_json, ")
                                      << name_of(row.kind) << " " << name_of(row.window));
      testing_support::TempDir dir;
      const fs::path path = dir / "doc.json";
      ASSERT_TRUE(write_json(path, Doc{{"a", "b"}}));
      ASSERT_EQ(read_json<Doc>(path).value().items, (Items{"a", "b"}));
      testing_support::OutsideEditor editor;
      editor.arm(path, row.window, row.kind, [](const std::string& text) {
        std::string edited = text;
        edited.replace(edited.find("\"b\""), 3, "\"h\"");
        return edited;
      });
      const Result<void> saved =
          cycle ? config::storage::modify_json<Doc>(path,
                                                    [](Doc& doc) {
                                                      doc.items.push_back("new");
                                                      return Result<void>();
                                                    })
                : write_json(path, Doc{{"a", "b", "new"}});
      ASSERT_TRUE(saved) << saved.error().message;
      const std::optional<std::string> version = editor.written();
      ASSERT_TRUE(version);
      const auto kept = testing_support::kept_aside(dir.path(), "doc.json", "outside");
      if (cycle) {
        EXPECT_EQ(read_json<Doc>(path).value().items, (Items{"a", "h", "new"}));
        EXPECT_EQ(kept, row.window == EditWindow::AfterRead ? std::vector<std::string>{}
                                                            : std::vector<std::string>{*version});
      } else {
        EXPECT_EQ(read_json<Doc>(path).value().items, (Items{"a", "b", "new"}));
        EXPECT_EQ(kept, std::vector<std::string>{*version});
      }
      EXPECT_TRUE(testing_support::kept_aside(dir.path(), "doc.json").empty());
    }
  }
}

// A version kept aside that the change cannot be applied to again (it fails
// there, or the version does not read as a store) goes back in place, as it
// was written; the change's error, or the refusal, is the reply.
TEST(ModifyJsonTest, AnOutsideVersionTheChangeCannotTakeGoesBackInPlace) {
  struct Row {
    const char* name;
    std::string outside;
    std::string error;
  };
  const Row rows[] = {
      {"the change fails on it", "{\"items\":[\"a\",\"new\"]}", "new is there already"},
      {"not a store", "{\"items\":[\"a\",",
       " was changed from outside and did not read as a whole store; it was left as it is. Try "
       "again once it is complete."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempDir dir;
    const fs::path path = dir / "doc.json";
    ASSERT_TRUE(write_json(path, Doc{{"a"}}));
    testing_support::OutsideEditor editor;
    editor.arm(path, EditWindow::BeforeReplace, EditKind::InPlace,
               [&](const std::string&) { return row.outside; });
    const Result<void> saved =
        config::storage::modify_json<Doc>(path, [](Doc& doc) -> Result<void> {
          if (std::find(doc.items.begin(), doc.items.end(), "new") != doc.items.end()) {
            return Error{"new is there already"};
          }
          doc.items.push_back("new");
          return {};
        });
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message == row.error ||
                saved.error().message == "Not saved: " + config::storage::quoted(path) + row.error)
        << saved.error().message;
    EXPECT_EQ(read_file(path), row.outside);
    EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{"doc.json"});
  }
}

// A file that changes from outside at every attempt is left as the last
// edit made it, with the refusal as the reply.
TEST(ModifyJsonTest, AFileThatNeverHoldsStillIsLeftAsItIs) {
  testing_support::TempDir dir;
  const fs::path path = dir / "doc.json";
  ASSERT_TRUE(write_json(path, Doc{{"a"}}));
  int edits = 0;
  config::storage::set_write_hook([&](const fs::path& at, config::storage::WriteStep step) {
    if (at != path || step != config::storage::WriteStep::Read) return;
    // Longer each time: another size.
    write_file(path, "{\"items\":[\"" + std::string(++edits, 'e') + "\"]}");
  });
  const Result<void> saved = config::storage::modify_json<Doc>(path, [](Doc& doc) {
    doc.items.push_back("new");
    return Result<void>();
  });
  config::storage::set_write_hook(nullptr);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            "Not saved: " + config::storage::quoted(path) +
                " kept changing from outside while it was being saved; it was left as it is. Try "
                "again once it is complete.");
  EXPECT_EQ(read_file(path), "{\"items\":[\"" + std::string(edits, 'e') + "\"]}");
  EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{"doc.json"});
}

// A cycle over a file this process saw whole, which then reads as empty, as
// half written or as missing: the change is never made (an update would
// answer that its record is not there, an addition write a store of one
// record), the reply is the refusal, and the file is left to the editor.
// Missing for longer than the settling period, the file is a first start.
TEST(ModifyJsonTest, AFileSeenWholeThenEmptiedOrRemovedIsNotChangedFromItsDefault) {
  const std::string whole = "{\"items\":[\"a\",\"b\"]}";
  using Items = std::vector<std::string>;
  struct Row {
    const char* name;
    std::optional<std::size_t> bytes;  // left in the file; nothing: removed
    std::chrono::nanoseconds settling;
    bool written;  // as a first start
  };
  const Row rows[] = {
      {"emptied", 0, std::chrono::hours(1), false},
      {"half written", whole.size() / 2, std::chrono::hours(1), false},
      {"removed a moment ago", std::nullopt, std::chrono::hours(1), false},
      {"removed longer than the settling period", std::nullopt, std::chrono::nanoseconds(0), true},
  };
  for (const bool seen_by_write : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << row.name << ", seen by a write: " << seen_by_write);
      const testing_support::SettlingPeriod settling(row.settling);
      testing_support::TempDir dir;
      const fs::path path = dir / "doc.json";
      ASSERT_NO_FATAL_FAILURE(see_whole_then_leave(path, seen_by_write, row.bytes));
      const std::string left = whole.substr(0, row.bytes.value_or(0));
      bool changed = false;
      const Result<void> saved = config::storage::modify_json<Doc>(path, [&](Doc& doc) {
        changed = true;
        doc.items.push_back("c");
        return Result<void>();
      });
      if (row.written) {
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(read_json<Doc>(path).value().items, Items{"c"});
        continue;
      }
      ASSERT_FALSE(saved);
      EXPECT_FALSE(changed);
      EXPECT_EQ(saved.error().message.rfind("Not saved: " + config::storage::quoted(path), 0), 0u)
          << saved.error().message;
      if (row.bytes) {
        EXPECT_EQ(read_file(path), left);
      } else {
        EXPECT_EQ(saved.error().message, refused_missing(path));
        EXPECT_FALSE(fs::exists(path));
      }
      write_file(path, whole);
      ASSERT_TRUE(config::storage::modify_json<Doc>(path, [](Doc& doc) {
        doc.items.push_back("c");
        return Result<void>();
      }));
      EXPECT_EQ(read_json<Doc>(path).value().items, (Items{"a", "b", "c"}));
    }
  }
}

// A file this process saw whole, deleted and written anew from outside while
// a read looks for it again (the hook at Missing is that moment): the read
// finds the new file, and a cycle makes its change there.
TEST(ModifyJsonTest, AFileWrittenAnewWhileTheReadLooksAgainIsTheOneRead) {
  using Items = std::vector<std::string>;
  for (const bool cycle : {true, false}) {
    SCOPED_TRACE(cycle ? "modify_json" : "read_json");
    testing_support::TempDir dir;
    const fs::path path = dir / "doc.json";
    ASSERT_TRUE(write_json(path, Doc{{"a", "b"}}));
    fs::remove(path);
    int looked = 0;
    config::storage::set_write_hook([&](const fs::path& at, config::storage::WriteStep step) {
      if (at != path || step != config::storage::WriteStep::Missing) return;
      ++looked;
      write_file(path, "{\"items\":[\"a\",\"b\",\"h\"]}");
    });
    if (cycle) {
      const Result<void> saved = config::storage::modify_json<Doc>(path, [](Doc& doc) {
        doc.items.push_back("c");
        return Result<void>();
      });
      EXPECT_TRUE(saved) << saved.error().message;
    }
    const Items items = read_json<Doc>(path).value().items;
    config::storage::set_write_hook(nullptr);
    EXPECT_EQ(looked, 1);
    EXPECT_EQ(items, cycle ? (Items{"a", "b", "h", "c"}) : (Items{"a", "b", "h"}));
  }
}

// Versions of a file kept aside from outside edits: the newest
// OUTSIDE_COPIES_KEPT stay (however many fall in one second), each one is
// told to the listener of the file's folder, and none to a listener whose
// handle was let go.
TEST(StorageTest, TheNewestCopiesKeptAsideStayAndEachIsTold) {
  constexpr std::size_t EDITS = config::storage::OUTSIDE_COPIES_KEPT + 3;
  testing_support::TempDir dir;
  const fs::path path = dir / "doc.json";
  ASSERT_TRUE(write_json(path, Doc{{"a"}}));
  std::vector<std::pair<fs::path, fs::path>> told;
  std::shared_ptr<const void> listening = config::storage::listen_for_kept_copies(
      dir.path(),
      [&](const fs::path& file, const fs::path& copy) { told.emplace_back(file, copy); });
  std::vector<std::string> versions;
  testing_support::OutsideEditor editor;
  for (std::size_t i = 0; i < EDITS; ++i) {
    editor.arm(path, EditWindow::BeforeReplace, EditKind::InPlace,
               [&](const std::string&) { return "{\"items\":[\"h" + std::to_string(i) + "\"]}"; });
    ASSERT_TRUE(write_json(path, Doc{{"v" + std::to_string(i)}}));
    versions.push_back(*editor.written());
  }
  const auto kept = testing_support::kept_aside(dir.path(), "doc.json", "outside");
  EXPECT_EQ(std::multiset<std::string>(kept.begin(), kept.end()),
            std::multiset<std::string>(versions.end() - config::storage::OUTSIDE_COPIES_KEPT,
                                       versions.end()));
  ASSERT_EQ(told.size(), EDITS);
  for (std::size_t i = 0; i < EDITS; ++i) {
    EXPECT_EQ(told[i].first, path);
    EXPECT_EQ(told[i].second.parent_path(), dir.path());
    EXPECT_EQ(base::utf8::path_text(told[i].second.filename()).rfind("doc.json.outside-", 0), 0u);
  }
  EXPECT_EQ(read_file(told.back().second), versions.back());
  listening.reset();
  editor.arm(path, EditWindow::BeforeReplace, EditKind::InPlace,
             [&](const std::string&) { return std::string("{\"items\":[]}"); });
  ASSERT_TRUE(write_json(path, Doc{{"w"}}));
  EXPECT_EQ(told.size(), EDITS);
}

TEST(StorageTest, QuotedFormEscapes) {
  EXPECT_EQ(config::storage::quoted(fs::path("a\"b\\c\n")), "\"a\\\"b\\\\c\\n\"");
}

}  // namespace
