// Behaviour of the OS seam that both backends must share.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/file_digest.h"
#include "platform/idna.h"
#include "platform/local_port.h"
#include "platform/paths.h"
#include "platform/process_memory.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "platform/single_instance.h"
#include "testing/reserved_ports.h"

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::byte bytes[8];
    EXPECT_TRUE(platform::random_bytes(bytes));
    std::ostringstream name;
    name << "tessal-platform-" << platform::process_id() << "-" << std::hex
         << static_cast<int>(bytes[0]) << static_cast<int>(bytes[1]) << static_cast<int>(bytes[2]);
    path_ = fs::temp_directory_path() / base::utf8::to_path(name.str());
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PlatformFileTest, DurableWriteCreatesAndTruncates) {
  TempDir dir;
  const fs::path target = dir.path() / "a.json";
  ASSERT_TRUE(platform::write_file_durably(target, "first content"));
  ASSERT_TRUE(platform::write_file_durably(target, "second"));
  EXPECT_EQ(read_all(target), "second");
}

TEST(PlatformFileTest, DurableWriteIntoMissingDirectoryFails) {
  TempDir dir;
  auto result = platform::write_file_durably(dir.path() / "missing" / "a.json", "x");
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().message.empty());
}

TEST(PlatformFileTest, ReplaceFileOverwritesExistingTarget) {
  TempDir dir;
  const fs::path from = dir.path() / ".a.tmp";
  const fs::path to = dir.path() / "a.json";
  ASSERT_TRUE(platform::write_file_durably(to, "old"));
  ASSERT_TRUE(platform::write_file_durably(from, "new"));
  ASSERT_TRUE(platform::replace_file(from, to));
  EXPECT_EQ(read_all(to), "new");
  EXPECT_FALSE(fs::exists(from));
}

TEST(PlatformFileTest, ReplaceFileFromMissingSourceFails) {
  TempDir dir;
  EXPECT_FALSE(platform::replace_file(dir.path() / "nothing", dir.path() / "a.json"));
}

// The replacing rename that keeps what it removes: the file the target named
// until the rename, whatever it was by then, is found at the path returned;
// no file there, nothing kept (and nothing put over a file that came); a
// folder is never moved.
TEST(PlatformFileTest, ReplaceFileKeepingKeepsWhatItRemoves) {
  TempDir dir;
  const fs::path from = dir.path() / ".a.tmp";
  const fs::path to = dir.path() / "a.json";
  const fs::path spare = dir.path() / ".a.old";
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      out.push_back(base::utf8::path_text(entry.path().filename()));
    }
    std::sort(out.begin(), out.end());
    return out;
  };

  ASSERT_TRUE(platform::write_file_durably(to, "old"));
  auto old_identity = platform::file_identity(to);
  ASSERT_TRUE(old_identity);
  ASSERT_TRUE(platform::write_file_durably(from, "new"));
  auto kept = platform::replace_file_keeping(from, to, spare);
  ASSERT_TRUE(kept) << kept.error().message;
  ASSERT_TRUE(*kept);
  EXPECT_EQ(read_all(to), "new");
  EXPECT_EQ(read_all(**kept), "old");
  // The very file, not a copy of it.
  EXPECT_EQ(platform::file_identity(**kept)->file, old_identity->file);
  EXPECT_EQ(names(),
            (std::vector<std::string>{base::utf8::path_text((*kept)->filename()), "a.json"}));
  fs::remove(**kept);

  fs::remove(to);
  ASSERT_TRUE(platform::write_file_durably(from, "first"));
  kept = platform::replace_file_keeping(from, to, spare);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_FALSE(*kept);
  EXPECT_EQ(read_all(to), "first");
  EXPECT_EQ(names(), std::vector<std::string>{"a.json"});

  fs::remove(to);
  fs::create_directories(to / "inside");
  ASSERT_TRUE(platform::write_file_durably(from, "new"));
  EXPECT_FALSE(platform::replace_file_keeping(from, to, spare));
  EXPECT_TRUE(fs::is_directory(to / "inside"));
  EXPECT_EQ(read_all(from), "new");
  EXPECT_FALSE(
      platform::replace_file_keeping(dir.path() / "nothing", dir.path() / "b.json", spare));
}

// A read or a look at a path that names no file fails as Absent, which the
// stores take for a missing file; any other failure (a folder read as a
// file) is another kind, which they do not.
TEST(PlatformFileTest, APathNamingNoFileFailsAsAbsent) {
  TempDir dir;
  ASSERT_TRUE(platform::write_file_durably(dir.path() / "a.json", "a"));
  fs::create_directories(dir.path() / "folder");
  struct Row {
    const char* name;
    fs::path path;
    bool absent;
    bool looked_at;  // file_identity succeeds
  };
  const Row rows[] = {
      {"no file", dir.path() / "b.json", true, false},
      {"no folder on the way", dir.path() / "none" / "b.json", true, false},
      {"a folder", dir.path() / "folder", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = platform::read_file_with_identity(row.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind == ErrorKind::Absent, row.absent) << read.error().message;
    auto looked = platform::file_identity(row.path);
    EXPECT_EQ(looked.has_value(), row.looked_at);
    if (!looked) {
      EXPECT_EQ(looked.error().kind == ErrorKind::Absent, row.absent);
    }
  }
}

// The identity a read gives is that of the file it read, taken when it was
// opened.
TEST(PlatformFileTest, ReadFileWithIdentityGivesTheIdentityOfTheFileRead) {
  TempDir dir;
  const fs::path path = dir.path() / "a.json";
  ASSERT_TRUE(platform::write_file_durably(path, "first"));
  auto read = platform::read_file_with_identity(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->bytes, "first");
  EXPECT_EQ(read->identity, *platform::file_identity(path));
  EXPECT_EQ(read->identity.size, 5u);
  EXPECT_FALSE(platform::read_file_with_identity(dir.path() / "absent"));
}

TEST(PlatformFileTest, ReadFileReturnsTheWholeContent) {
  TempDir dir;
  std::string large(300'000, 'x');
  for (std::size_t i = 0; i < large.size(); i += 97) large[i] = static_cast<char>(i % 251);
  struct Row {
    const char* name;
    std::string content;
  };
  const Row rows[] = {{"empty", ""}, {"short", "{}"}, {"large, with NULs", large}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(platform::write_file_durably(dir.path() / "f", row.content));
    auto read = platform::read_file(dir.path() / "f");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, row.content);
  }
  auto missing = platform::read_file(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message.empty());
}

// One ASCII form of a name on both systems: UTS #46 non-transitional
// processing with IDNA2008's rules for what a label holds (the forms the
// standard's conformance data gives), where IDNA2003 would map "ß", the final
// sigma and the joiners away, reaching another name, and take symbols.
TEST(PlatformIdnaTest, OneAsciiFormOfEachName) {
  struct Row {
    const char* name;
    const char* ascii;  // null: refused
  };
  const Row rows[] = {
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"München.example", "xn--mnchen-3ya.example"},
      {"Mu\u0308nchen.example", "xn--mnchen-3ya.example"},  // decomposed: normalised
      {"ÄÖÜ.example", "xn--4ca0bs.example"},                // mapped to lower case
      {"ΣΊΣΥΦΟΣ.gr", "xn--kxa6akbbkh.gr"},
      {"straße.de", "xn--strae-oqa.de"},  // IDNA2003: strasse.de
      {"faß.de", "xn--fa-hia.de"},
      {"βόλος.com", "xn--nxasmm1c.com"},                // final sigma; IDNA2003: ...q6b
      {"ශ්\u200dරී.com", "xn--10cl1a0b660p.com"},         // ZWJ after a virama
      {"نامه\u200cای.com", "xn--mgba3gch31f060k.com"},  // ZWNJ
      {"日本語。ＪＰ", "xn--wgv71a119e.jp"},            // ideographic full stop, full width
      {"ｅｘａｍｐｌｅ．ｃｏｍ", "example.com"},
      {"Ⅻ.example", "xii.example"},
      {"ü.example.", "xn--tda.example."},
      {"Edge.Example.net", "Edge.Example.net"},  // ASCII as it is
      {"☕.example", nullptr},                    // emoji and symbols
      {"💩.la", nullptr},
      {"♥.example", nullptr},
      {"☃.net", nullptr},
      {"ab–cd.example", nullptr},     // en dash
      {"a\u200db.example", nullptr},  // ZWJ without a virama
      {"a\u200cb.example", nullptr},  // ZWNJ without its context
      {"aש.example", nullptr},        // mixed directions in a label
      {"\u0301a.example", nullptr},   // a leading combining mark
      {"a\u2ff0b.example", nullptr},  // an ideographic description character
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto ascii = platform::idna_to_ascii(row.name);
    if (row.ascii != nullptr) {
      EXPECT_EQ(ascii ? *ascii : "refused: " + ascii.error().message, row.ascii);
    } else {
      EXPECT_FALSE(ascii) << *ascii;
    }
  }
  // The reasons are the library's own, the same on both systems; a NUL would
  // end the name early.
  auto refusal = [](std::string_view name) {
    auto ascii = platform::idna_to_ascii(name);
    return ascii ? "accepted as " + *ascii : ascii.error().message;
  };
  EXPECT_EQ(refusal("☕.example"), "string contains a disallowed character");
  EXPECT_EQ(refusal(std::string_view("пример\0.evil.example", 26)),
            "the name holds a NUL character");
}

TEST(PlatformPathsTest, AppDataDirJoinsIdentifier) {
  auto root = platform::user_data_root();
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_TRUE(root->is_absolute());
  auto dir = platform::app_data_dir("org.example.test");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, *root / "org.example.test");
}

TEST(PlatformPathsTest, CurrentExeAndPid) {
  auto exe = platform::current_exe();
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_TRUE(fs::exists(*exe));
  EXPECT_NE(platform::process_id(), 0u);
  EXPECT_TRUE(platform::process_exists(platform::process_id()));
  EXPECT_FALSE(platform::process_exists(0));
}

TEST(PlatformClockTest, UtcNowIsNearSystemClock) {
  using namespace std::chrono;
  const auto ours = platform::utc_now();
  const auto std_now = time_point_cast<nanoseconds>(system_clock::now());
  EXPECT_LT(abs(duration_cast<milliseconds>(ours - std_now).count()), 2000);
}

TEST(PlatformRandomTest, BytesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::byte bytes[16];
    ASSERT_TRUE(platform::random_bytes(bytes));
    seen.insert(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(PlatformSha256Test, KnownDigests) {
  struct Row {
    std::string input;
    const char* hex;
  };
  const Row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input.substr(0, 8));
    auto digest = platform::sha256(std::as_bytes(std::span(row.input.data(), row.input.size())));
    EXPECT_EQ(platform::to_hex(digest), row.hex);
  }
}

TEST(PlatformSha256Test, FileDigestMatchesBufferDigest) {
  TempDir dir;
  // Empty (nothing to map), small, and more than one read buffer with a tail.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{200000}, std::size_t{(3 << 20) + 7}}) {
    SCOPED_TRACE(size);
    std::string content(size, 'x');
    for (std::size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<char>(i);
    ASSERT_TRUE(platform::write_file_durably(dir.path() / "f", content));
    auto digest = platform::sha256_file(dir.path() / "f");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, platform::sha256(std::as_bytes(std::span(content.data(), content.size()))));
  }
  EXPECT_EQ(platform::to_hex(*platform::sha256_file(dir.path() / "f")).size(), 64u);
  EXPECT_FALSE(platform::sha256_file(dir.path() / "missing"));
  EXPECT_FALSE(platform::sha256_file(dir.path()));  // a folder
}

platform::Sha256Digest digest_of(const std::string& content) {
  return platform::sha256(std::as_bytes(std::span(content.data(), content.size())));
}

// Sets the change time of `path` to the present until it differs from
// `before`: the kernel stamps it from a clock that moves once a tick, so a
// change within the tick of the last one would keep it. Gives up after two
// seconds.
void touch_until_changed(const fs::path& path, platform::UtcTime before) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto identity = platform::file_identity(path);
    if (!identity || identity->changed != before) return;
    if (std::chrono::steady_clock::now() > limit) return;
    std::error_code ignored;
    fs::last_write_time(path, fs::last_write_time(path, ignored), ignored);
  }
}

TEST(PlatformFileDigestsTest, RemembersUntilTheFileIsReplacedEvenWithTheSameSizeAndTime) {
  // Each way of putting another file of the same size and modification time
  // at the path. Where the system holds the file while its digest is
  // remembered the change is refused and the file stays as it was; either
  // way the answer is the digest of what the path holds.
  struct Row {
    const char* name;
    std::function<void(const fs::path&, const std::string&)> replace;
  };
  const Row rows[] = {
      {"written in place",
       [](const fs::path& path, const std::string& content) {
         std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
         out << content;
       }},
      {"renamed over",
       [](const fs::path& path, const std::string& content) {
         const fs::path next = path.parent_path() / "next";
         std::ofstream(next, std::ios::binary) << content;
         std::error_code ignored;
         fs::last_write_time(next, fs::last_write_time(path, ignored), ignored);
         (void)platform::replace_file(next, path);
       }},
      {"deleted and made again",
       [](const fs::path& path, const std::string& content) {
         std::error_code ignored;
         if (fs::remove(path, ignored)) std::ofstream(path, std::ios::binary) << content;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path file = dir.path() / "engine";
    const std::string original(100000, 'a');
    const std::string replaced = std::string(99999, 'a') + "b";
    ASSERT_TRUE(platform::write_file_durably(file, original));
    std::error_code ignored;
    const auto modified = fs::last_write_time(file, ignored);
    platform::FileDigests digests;
    ASSERT_EQ(*digests.digest(file), digest_of(original));
    ASSERT_EQ(*digests.digest(file), digest_of(original));
    EXPECT_EQ(digests.readings(), 1u);

    const platform::UtcTime changed = platform::file_identity(file)->changed;
    row.replace(file, replaced);
    fs::last_write_time(file, modified, ignored);
    const std::string now_held = read_all(file);
    if (now_held != original) touch_until_changed(file, changed);
    ASSERT_TRUE(now_held == original || now_held == replaced);
    auto answer = digests.digest(file);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, digest_of(now_held));
  }
}

TEST(PlatformFileDigestsTest, ErrorsAreThoseOfTheWholeFileDigest) {
  TempDir dir;
  platform::FileDigests digests;
  for (const fs::path& bad : {dir.path() / "missing", dir.path()}) {
    SCOPED_TRACE(base::utf8::path_text(bad));
    auto answer = digests.digest(bad);
    auto direct = platform::sha256_file(bad);
    ASSERT_FALSE(answer);
    ASSERT_FALSE(direct);
    EXPECT_EQ(answer.error().message, direct.error().message);
  }
}

TEST(PlatformSingleInstanceTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  const std::string name = "tessal-test-guard-" + std::to_string(platform::process_id());
  auto first = platform::acquire_single_instance(name);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_NE(first->guard, nullptr);
  auto second = platform::acquire_single_instance(name);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->guard, nullptr);
  EXPECT_FALSE(second->refused) << "held, not refused";
  first->guard.reset();
  auto third = platform::acquire_single_instance(name);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_NE(third->guard, nullptr);
}

TEST(PlatformSingleInstanceTest, ALaterStartAsksTheHolderToShowItself) {
  const std::string name = "tessal-test-activate-" + std::to_string(platform::process_id());
  EXPECT_FALSE(platform::activate_running_instance(name)) << "nobody holds the guard yet";
  auto first = platform::acquire_single_instance(name);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_NE(first->guard, nullptr);
  std::promise<void> asked;
  int calls = 0;
  first->guard->on_activate([&] {
    if (++calls == 1) asked.set_value();
  });
  ASSERT_TRUE(platform::activate_running_instance(name));
  asked.get_future().wait();
  // Once on_activate returns, the old handler runs no more.
  first->guard->on_activate(nullptr);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(platform::activate_running_instance(name));
  first->guard.reset();
  EXPECT_FALSE(platform::activate_running_instance(name)) << "the guard let go";
  auto again = platform::acquire_single_instance(name);
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_NE(again->guard, nullptr);
}

TEST(PlatformProcessMemoryTest, ResidentSizeFollowsTouchedMemory) {
  auto before = platform::process_memory();
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_GT(before->resident_bytes, 0u);
  EXPECT_GT(before->virtual_bytes, 0u);

  constexpr std::size_t SIZE = 64u << 20;
  std::vector<char> block(SIZE);
  for (std::size_t i = 0; i < SIZE; i += 4096) block[i] = static_cast<char>(i);
  auto after = platform::process_memory();
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_GE(after->resident_bytes, before->resident_bytes + SIZE / 2);
  EXPECT_GE(after->virtual_bytes, before->virtual_bytes + SIZE / 2);
  // Read after the measure, so the block cannot be optimised away before it.
  EXPECT_EQ(block[SIZE - 4096], static_cast<char>(SIZE - 4096));
}

TEST(PlatformLocalPortTest, PortHeldOnLoopbackCannotBeListenedOn) {
  // A port of this process's: no one else takes it once it is let go.
  const std::uint16_t port = testing_support::free_loopback_ports(1)[0];
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::loopback(), port});
  EXPECT_FALSE(platform::can_listen_on_loopback(port));
  holder.close();
  EXPECT_TRUE(platform::can_listen_on_loopback(port));
  EXPECT_TRUE(platform::can_listen_on_loopback(0));
}

}  // namespace
