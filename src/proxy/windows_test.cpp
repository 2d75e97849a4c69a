/*
 * Checks how the system proxy values are read, overwritten, put back and recognised, and in which
 * order the key is changed. The fixture prepares and inspects the key through the scratch store,
 * while the code under test goes through the recorder store_ laid over it. Table rows share one
 * key and one data directory, so a row first puts in its own values, and the recorder is cleared
 * before a call whose steps are compared. The crash tests simply leave out clear_proxy and call
 * restore_saved_proxy: the functions keep no state, so the key and the copy on disk are all that a
 * new start would find.
 */
#include "proxy/windows.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/utf16.h"
#include "base/utf8.h"
#include "testing/files.h"
#include "testing/recording_internet_settings.h"
#include "testing/scratch_internet_settings.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::KeyAccess;
using platform::SettingType;
using platform::SettingValue;
using proxy::SavedProxyValues;
using Strings = std::vector<std::string>;

// What set_proxy writes for HTTP port 1081 and SOCKS port 1080, the pair that a ProxyManager for
// port 1080 uses.
constexpr std::string_view OWN_LIST =
    "http=127.0.0.1:1081;https=127.0.0.1:1081;socks=127.0.0.1:1080";

// Lays out the bytes low byte first without help from the code under test: 1081 is 0x439 and
// becomes 39 04 00 00.
SettingValue dword(std::uint32_t n) {
  return {SettingType::Dword,
          {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
           static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)}};
}
// The terminating NUL is part of the value, so text("") is a value that exists, unlike
// std::nullopt, which stands for an absent one.
SettingValue text(std::string_view utf8, SettingType type = SettingType::Sz) {
  return {type, base::utf16::encode_le_terminated(utf8)};
}
// For shapes that dword and text cannot make: a wrong length, another type, or a string without
// its NUL.
SettingValue raw(SettingType type, std::vector<std::uint8_t> bytes) {
  return {type, std::move(bytes)};
}

// The system proxy tests run against the real backend of the build (the
// registry under wine, the stand-in file on Linux) at a scratch location, seen
// through a recorder.
class SystemProxyTest : public ::testing::Test {
 protected:
  // Goes past the recorder, so preparation leaves no steps and is not hit by an injected failure.
  // std::nullopt removes the value, and removing one that is already absent has to succeed,
  // because consecutive rows may both ask for that. A failed ASSERT leaves this helper but not the
  // calling test.
  void put(std::string_view name, const std::optional<SettingValue>& value) {
    auto key = scratch_.store().open(KeyAccess::Write);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(key) << key.error().message;
    auto done = value ? (*key)->write(name, *value) : (*key)->remove(name);
    ASSERT_TRUE(done) << done.error().message;
  }
  void put_proxy(const std::optional<SettingValue>& enable,
                 const std::optional<SettingValue>& server) {
    put(proxy::windows::PROXY_ENABLE, enable);
    put(proxy::windows::PROXY_SERVER, server);
  }
  // Also reads past the recorder, so checking a value adds no step. A failed open or read gives
  // std::nullopt like an absent value, but it has marked the test as failed by then.
  std::optional<SettingValue> get(std::string_view name) {
    auto key = scratch_.store().open(KeyAccess::Read);
    EXPECT_TRUE(key) << key.error().message;
    if (!key) return std::nullopt;
    auto value = (*key)->read(name);
    EXPECT_TRUE(value) << value.error().message;
    return value ? *value : std::nullopt;
  }
  SavedProxyValues current() {
    return {get(proxy::windows::PROXY_ENABLE), get(proxy::windows::PROXY_SERVER)};
  }
  fs::path data_dir() const { return data_ / "data"; }
  fs::path backup() const {
    return data_dir() / base::utf8::to_path(proxy::windows::SAVED_PROXY_FILE);
  }

  // store_ is built from scratch_.store(), so scratch_ has to stay declared before it: members are
  // constructed in this order and destroyed in reverse.
  testing_support::ScratchInternetSettings scratch_;
  testing_support::RecordingInternetSettings store_{scratch_.store()};
  testing_support::TempDir data_;
};

TEST_F(SystemProxyTest, CurrentProxyReadsTheHttpEntryOfAnEnabledProxy) {
  struct Row {
    const char* name;
    std::optional<SettingValue> enable;
    std::optional<SettingValue> server;
    const char* host;
    const char* port;
  };
  // The search takes the first entry that starts with "http=" after trimming. "http=http=h:1"
  // loses the prefix twice and splits into h and 1, while "HTTP=h:1" does not match and is split
  // whole, giving "HTTP=h" and 1. The binary value 61 00 would decode to "a", but its type is
  // refused, so the host is empty. The multi-string is five code units, "m:2" and two NULs, and
  // both NULs are dropped before the split.
  const Row rows[] = {
      {"single host:port", dword(1), text("10.9.8.7:8080"), "10.9.8.7", "8080"},
      {"http and https entries", dword(1), text("http=10.0.0.1:3128;https=10.0.0.2:3129"),
       "10.0.0.1", "3128"},
      {"http entry after a blank", dword(1), text("ftp=a:21; http=b:80"), "b", "80"},
      {"no-break space before the entry", dword(1), text("ftp=a:21;\u00a0http=b:80\u3000"), "b",
       "80"},
      {"repeated prefix", dword(1), text("http=http=h:1"), "h", "1"},
      {"no http entry: whole text, untrimmed", dword(1), text(" socks=h:1080"), " socks=h", "1080"},
      {"prefix in another case", dword(1), text("HTTP=h:1"), "HTTP=h", "1"},
      {"bracketed IPv6", dword(1), text("http=[::1]:8080"), "[::1]", "8080"},
      {"no colon", dword(1), text("proxyhost"), "proxyhost", ""},
      {"server list missing", dword(1), std::nullopt, "", ""},
      {"server list empty", dword(1), text(""), "", ""},
      {"server list of another type", dword(1), raw(SettingType::Binary, {0x61, 0x00}), "", ""},
      {"expandable string", dword(1), text("e:1", SettingType::ExpandSz), "e", "1"},
      {"multi-string", dword(1), raw(SettingType::MultiSz, {'m', 0, ':', 0, '2', 0, 0, 0, 0, 0}),
       "m", "2"},
      {"big-endian switch", raw(SettingType::DwordBigEndian, {0, 0, 0, 1}), text("b:1"), "b", "1"},
      {"any non-zero switch", dword(7), text("n:1"), "n", "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put_proxy(row.enable, row.server);
    store_.clear();
    auto current = proxy::windows::get_current_proxy(store_);
    ASSERT_TRUE(current) << current.error().message;
    ASSERT_TRUE(current->has_value());
    // The mode stays "manual" and the SOCKS fields stay unset, so the comparison also shows that
    // no SOCKS entry is reported separately. A missing port is an empty string here, not an unset
    // field.
    proxy::OriginalProxySettings expected;
    expected.http_host = row.host;
    expected.http_port = row.port;
    EXPECT_EQ(**current, expected);
    // One open serves both values. The reads themselves leave no step, and a write or a
    // notification would show up here.
    EXPECT_EQ(store_.steps(), Strings{"open read"});
  }
}

// The three readers share one reading of the switch, so they must agree on every form listed here.
TEST_F(SystemProxyTest, SwitchesThatDoNotReadAsOnMeanNoProxy) {
  struct Row {
    const char* name;
    std::optional<SettingValue> enable;
  };
  // The text "1" with its NUL is 31 00 00 00, exactly four bytes, so its length passes and the
  // type alone keeps it from reading as 49. The qword, the three bytes and the five bytes fail on
  // length.
  const Row rows[] = {
      {"zero", dword(0)},
      {"missing", std::nullopt},
      {"text 1", text("1")},
      {"qword 1", raw(SettingType::Qword, {1, 0, 0, 0, 0, 0, 0, 0})},
      {"three bytes", raw(SettingType::Dword, {1, 0, 0})},
      {"big-endian of five bytes", raw(SettingType::DwordBigEndian, {0, 0, 0, 0, 1})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // With Tessal's own list in place, the switch is the one thing that holds
    // force_clear_loopback_proxy back.
    put_proxy(row.enable, text(OWN_LIST));
    auto current = proxy::windows::get_current_proxy(store_);
    ASSERT_TRUE(current) << current.error().message;
    EXPECT_FALSE(current->has_value());
    auto manual = proxy::windows::is_proxy_manual(store_);
    ASSERT_TRUE(manual) << manual.error().message;
    EXPECT_FALSE(*manual);
    auto cleared = proxy::windows::force_clear_loopback_proxy(store_);
    ASSERT_TRUE(cleared) << cleared.error().message;
    EXPECT_FALSE(*cleared);
  }
  // The opposite case: the switch is on and there is no list. is_proxy_manual looks at the switch
  // alone, so it still answers true.
  put_proxy(dword(1), std::nullopt);
  auto manual = proxy::windows::is_proxy_manual(store_);
  ASSERT_TRUE(manual) << manual.error().message;
  EXPECT_TRUE(*manual);
}

TEST_F(SystemProxyTest, SetProxyWritesTheSwitchThenTheListThenNotifies) {
  struct Row {
    std::uint16_t http;
    std::uint16_t socks;
    const char* list;
  };
  // The second row is the pair that a ProxyManager for port 65535 produces: 65535 + 1 wraps to 0
  // in 16 bits.
  const Row rows[] = {
      {1081, 1080, "http=127.0.0.1:1081;https=127.0.0.1:1081;socks=127.0.0.1:1080"},
      {0, 65535, "http=127.0.0.1:0;https=127.0.0.1:0;socks=127.0.0.1:65535"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list);
    // Starts from a switched-off proxy with another list, so both values have to change for the
    // checks below to pass.
    put_proxy(dword(0), text("10.9.8.7:8080"));
    store_.clear();
    auto set = proxy::windows::set_proxy(store_, "127.0.0.1", row.http, row.socks);
    ASSERT_TRUE(set) << set.error().message;
    // The notification comes last: a program that reread the setting between the two writes would
    // find the new switch with the old list.
    EXPECT_EQ(store_.steps(),
              (Strings{"open write", "write ProxyEnable", "write ProxyServer", "notify"}));
    EXPECT_EQ(get("ProxyEnable"), dword(1));
    // A REG_SZ of UTF-16 code units with its terminating NUL.
    EXPECT_EQ(get("ProxyServer"), text(row.list));
  }
}

TEST_F(SystemProxyTest, RestoringPutsBackExactlyWhatWasSaved) {
  struct Row {
    const char* name;
    std::optional<SettingValue> enable;
    std::optional<SettingValue> server;
  };
  // The rows cover present and absent values in combination, and forms that a decode and re-encode
  // would alter. The odd-length list has five bytes, two code units and a half, and it must come
  // back with the same five bytes. The row with a textual switch must return as text, although it
  // reads as off.
  const Row rows[] = {
      {"enabled single server", dword(1), text("10.9.8.7:8080")},
      {"enabled per-scheme list", dword(1),
       text("http=10.0.0.1:3128;https=10.0.0.2:3129;ftp=10.0.0.3:21")},
      {"disabled with a list", dword(0), text("corp:3128")},
      {"fresh profile: neither value", std::nullopt, std::nullopt},
      {"switch only", dword(0), std::nullopt},
      {"enabled without a list", dword(1), std::nullopt},
      {"big-endian switch, expandable list", raw(SettingType::DwordBigEndian, {0, 0, 0, 1}),
       text("%PROXY%:1", SettingType::ExpandSz)},
      {"switch stored as text", text("1"), text("h:1")},
      {"odd-length list", dword(1), raw(SettingType::Sz, {'h', 0, ':', 0, '1'})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put_proxy(row.enable, row.server);
    // ProxyOverride belongs to the user. It is set here so that the check after the restore can
    // show that saving, setting and clearing leave it alone.
    put("ProxyOverride", text("<local>;*.corp"));
    const SavedProxyValues before{row.enable, row.server};

    auto saved = proxy::windows::save_proxy(store_, data_dir());
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(*saved, before);
    // The copy is on disk before the loopback values go in.
    EXPECT_TRUE(fs::exists(backup()));
    // Saving reads the key and must leave it as it was, whether the proxy is on or off.
    EXPECT_EQ(current(), before);

    // Overwrites or creates both values, so finding the old state afterwards is the work of
    // clear_proxy, which has to delete what was absent before.
    ASSERT_TRUE(proxy::windows::set_proxy(store_, "127.0.0.1", 1081, 1080));
    store_.clear();
    // Uses the values that save_proxy returned, not the file. The way through the file is covered
    // by the crash tests.
    auto cleared = proxy::windows::clear_proxy(store_, data_dir(), *saved);
    ASSERT_TRUE(cleared) << cleared.error().message;
    EXPECT_EQ(current(), before);
    EXPECT_EQ(get("ProxyOverride"), text("<local>;*.corp"));
    EXPECT_FALSE(fs::exists(backup()));
    // An absent value is expected as a removal. The row "switch only" gives remove ProxyServer,
    // write ProxyEnable, notify: the list is back before the switch that puts it to use.
    const Strings changes{
        std::string(row.server ? "write" : "remove") + " ProxyServer",
        std::string(row.enable ? "write" : "remove") + " ProxyEnable",
        "notify",
    };
    // changes() leaves out the opening of the key, which steps() would include.
    EXPECT_EQ(store_.changes(), changes);
  }
}

// Without saved values there is nothing to put in place of the list, so the loopback list stays
// behind with the switch off.
TEST_F(SystemProxyTest, ClearingWithoutSavedValuesOnlySwitchesOff) {
  put_proxy(dword(1), text(OWN_LIST));
  store_.clear();
  ASSERT_TRUE(proxy::windows::clear_proxy(store_, data_dir(), std::nullopt));
  EXPECT_EQ(store_.changes(), (Strings{"write ProxyEnable", "notify"}));
  EXPECT_EQ(current(), (SavedProxyValues{dword(0), text(OWN_LIST)}));
}

TEST_F(SystemProxyTest, OpenFailuresAreReportedAndWriteNothing) {
  // Has to outlive the recorder built on it in the next line, so it stays a local of the whole
  // test.
  auto unopenable = platform::make_internet_settings_store(scratch_.unopenable_location());
  testing_support::RecordingInternetSettings store(*unopenable);
  const SavedProxyValues saved{dword(1), text("h:1")};
  struct Row {
    const char* name;
    std::function<Result<void>()> call;
    const char* prefix;
  };
  // Turns results of different types into Result<void>, so that all the calls fit one
  // std::function type. The value is discarded and the error passes through unchanged.
  const auto drop = [](auto result) -> Result<void> {
    if (!result) return result.error();
    return {};
  };
  // clear_proxy appears twice because it takes different paths with and without saved values. Both
  // must fail at the open, before the paths part.
  const Row rows[] = {
      {"get_current_proxy", [&] { return drop(proxy::windows::get_current_proxy(store)); },
       "Failed to open Internet Settings key: "},
      {"is_proxy_manual", [&] { return drop(proxy::windows::is_proxy_manual(store)); },
       "Failed to open Internet Settings key: "},
      {"force_clear_loopback_proxy",
       [&] { return drop(proxy::windows::force_clear_loopback_proxy(store)); },
       "Failed to open Internet Settings key: "},
      {"save_proxy", [&] { return drop(proxy::windows::save_proxy(store, data_dir())); },
       "Failed to open Internet Settings key: "},
      {"set_proxy", [&] { return proxy::windows::set_proxy(store, "127.0.0.1", 1081, 1080); },
       "Failed to open Internet Settings key for writing: "},
      {"clear_proxy saved", [&] { return proxy::windows::clear_proxy(store, data_dir(), saved); },
       "Failed to open Internet Settings key for writing: "},
      {"clear_proxy nothing saved",
       [&] { return proxy::windows::clear_proxy(store, data_dir(), std::nullopt); },
       "Failed to open Internet Settings key for writing: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store.clear();
    auto result = row.call();
    ASSERT_FALSE(result);
    const std::string& message = result.error().message;
    // The prefix also shows which access was asked for: "key: " does not match "key for writing:
    // ", so a function that opened the key the wrong way would fail its row.
    EXPECT_TRUE(message.starts_with(row.prefix)) << message;
    // The system's own text, numbered.
    EXPECT_NE(message.find("(os error "), std::string::npos) << message;
    EXPECT_TRUE(store.changes().empty());
  }
  // save_proxy reads the key before it writes the file, so a failed open must not leave a copy
  // that a later start could put back.
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(SystemProxyTest, WriteFailuresStopAtTheFailingValue) {
  struct Row {
    const char* name;
    const char* failing;
    std::function<Result<void>(testing_support::RecordingInternetSettings&)> call;
    const char* message;
    Strings changes;  // the attempts, including the failing one
  };
  const SavedProxyValues saved{dword(1), text("user:8080")};
  // A row names the value whose write fails and the attempts expected up to that point. For "set:
  // list" the switch is written, the list fails and nothing follows. For "restore: list" the list
  // comes first, so the switch is not attempted.
  const Row rows[] = {
      {"set: switch", "ProxyEnable",
       [](auto& store) { return proxy::windows::set_proxy(store, "127.0.0.1", 1081, 1080); },
       "Failed to set ProxyEnable: injected", Strings{"write ProxyEnable"}},
      {"set: list", "ProxyServer",
       [](auto& store) { return proxy::windows::set_proxy(store, "127.0.0.1", 1081, 1080); },
       "Failed to set ProxyServer: injected", Strings{"write ProxyEnable", "write ProxyServer"}},
      {"restore: list", "ProxyServer",
       [&](auto& store) { return proxy::windows::clear_proxy(store, data_dir(), saved); },
       "Failed to restore ProxyServer: injected", Strings{"write ProxyServer"}},
      {"restore: switch", "ProxyEnable",
       [&](auto& store) { return proxy::windows::clear_proxy(store, data_dir(), saved); },
       "Failed to restore ProxyEnable: injected",
       Strings{"write ProxyServer", "write ProxyEnable"}},
      {"switch off", "ProxyEnable",
       [&](auto& store) { return proxy::windows::clear_proxy(store, data_dir(), std::nullopt); },
       "Failed to disable proxy: injected", Strings{"write ProxyEnable"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put_proxy(dword(0), text("before:1"));
    // The content need not be a valid copy: set_proxy does not touch the file, and clear_proxy
    // removes it after a success without reading it.
    testing_support::write_file(backup(), "kept");
    store_.clear();
    // The failure is chosen by value name, and an empty message lifts it again.
    store_.fail_change(row.failing, "injected");
    auto result = row.call(store_);
    // Lifted before the ASSERT and the next row. If a failure on ProxyEnable stayed active, the
    // row "set: list" would stop at the switch and never reach the list.
    store_.fail_change(row.failing, "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, row.message);
    // No notification after a failed write; the copy stays for a later restore.
    EXPECT_EQ(store_.changes(), row.changes);
    EXPECT_EQ(testing_support::read_file(backup()), "kept");
  }
}

// The check works on text alone and needs no key, so this is a plain TEST without the fixture.
TEST(OwnServerListTest, RecognisesOnlyWhatSetProxyWritesForLoopback) {
  struct Row {
    const char* list;
    bool own;
  };
  // The rejected rows fail at different points. A list with two entries ends one too early, and a
  // trailing ';' means that the third entry does not end the text. 1081 and 1082 are both valid
  // ports, but HTTP and HTTPS must share one. 01081 has a leading zero, 65536 has five digits but
  // is above 65535, and "+181" fails because from_chars accepts no plus sign. The same entries in
  // another order, or with localhost, do not match the prefixes.
  const Row rows[] = {
      {"http=127.0.0.1:1081;https=127.0.0.1:1081;socks=127.0.0.1:1080", true},
      {"http=127.0.0.1:0;https=127.0.0.1:0;socks=127.0.0.1:65535", true},
      {"http=127.0.0.1:2081;https=127.0.0.1:2081;socks=127.0.0.1:2080", true},
      {"", false},
      {"127.0.0.1:8888", false},
      {"localhost:8080", false},
      {"127.0.0.10:80", false},
      {"http=127.0.0.1:1081;https=127.0.0.1:1082;socks=127.0.0.1:1080", false},
      {"http=127.0.0.1:01081;https=127.0.0.1:01081;socks=127.0.0.1:1080", false},
      {"http=127.0.0.1:65536;https=127.0.0.1:65536;socks=127.0.0.1:1080", false},
      {"http=127.0.0.1:1081;https=127.0.0.1:1081;socks=127.0.0.1:1080;", false},
      {"http=127.0.0.1:1081;https=127.0.0.1:1081", false},
      {"https=127.0.0.1:1081;http=127.0.0.1:1081;socks=127.0.0.1:1080", false},
      {"http=127.0.0.1:1081;https=127.0.0.1:1081;socks=127.0.0.1:", false},
      {"http=localhost:1081;https=localhost:1081;socks=localhost:1080", false},
      {"http=127.0.0.1:+181;https=127.0.0.1:+181;socks=127.0.0.1:1080", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list);
    EXPECT_EQ(proxy::windows::is_own_server_list(row.list), row.own);
  }
}

// Two conditions must hold together: the switch reads as on and the list has exactly the form that
// set_proxy writes for 127.0.0.1.
TEST_F(SystemProxyTest, LeftoverLoopbackProxyIsSwitchedOffOnlyInItsOwnForm) {
  struct Row {
    const char* name;
    SettingValue enable;
    std::optional<SettingValue> server;
    bool cleared;
  };
  const Row rows[] = {
      {"own list enabled", dword(1), text(OWN_LIST), true},
      {"own list, big-endian switch", raw(SettingType::DwordBigEndian, {0, 0, 0, 1}),
       text(OWN_LIST), true},
      {"own list disabled", dword(0), text(OWN_LIST), false},
      {"a local debugging proxy", dword(1), text("127.0.0.1:8888"), false},
      {"LOCALHOST", dword(1), text("LOCALHOST:8080"), false},
      {"a neighbouring loopback address", dword(1), text("127.0.0.10:80"), false},
      {"empty list", dword(1), text(""), false},
      {"no list", dword(1), std::nullopt, false},
      {"someone else's proxy", dword(1), text("10.9.8.7:8080"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put_proxy(row.enable, row.server);
    store_.clear();
    auto cleared = proxy::windows::force_clear_loopback_proxy(store_);
    ASSERT_TRUE(cleared) << cleared.error().message;
    EXPECT_EQ(*cleared, row.cleared);
    if (row.cleared) {
      EXPECT_EQ(store_.changes(), (Strings{"write ProxyEnable", "notify"}));
      // The switch becomes an ordinary DWORD 0 even where it was big-endian before, and the list
      // keeps its bytes.
      EXPECT_EQ(current(), (SavedProxyValues{dword(0), row.server}));
    } else {
      EXPECT_TRUE(store_.changes().empty());
      // Compares type and bytes, so rewriting the switch in another form would be noticed as well.
      EXPECT_EQ(current(), (SavedProxyValues{row.enable, row.server}));
    }
  }
}

TEST_F(SystemProxyTest, StartAfterACrashPutsTheCopyBack) {
  const SavedProxyValues user{dword(1), text("http=10.0.0.1:3128;https=10.0.0.2:3129")};
  put_proxy(user.proxy_enable, user.proxy_server);
  // The returned values are dropped on purpose: what follows may rely only on the copy in the data
  // directory.
  ASSERT_TRUE(proxy::windows::save_proxy(store_, data_dir()));
  ASSERT_TRUE(proxy::windows::set_proxy(store_, "127.0.0.1", 1081, 1080));
  // The process dies here; the next start finds the copy.

  auto restored = proxy::windows::restore_saved_proxy(store_, data_dir());
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_TRUE(*restored);
  // These values have been through the file, so equality covers the hexadecimal form too: the
  // switch 1 is stored as "01000000" and read back into four bytes.
  EXPECT_EQ(current(), user);
  EXPECT_FALSE(fs::exists(backup()));

  store_.clear();
  restored = proxy::windows::restore_saved_proxy(store_, data_dir());
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_FALSE(*restored);
  // Checks steps() and not changes(): without a copy the function returns before it even opens the
  // key.
  EXPECT_TRUE(store_.steps().empty());
}

TEST_F(SystemProxyTest, ACopyIsDroppedOnceTheUserHasSetAnotherProxy) {
  // The saved list is absent here, so putting this copy back by mistake would delete the user's
  // new list and not just replace it.
  put_proxy(dword(0), std::nullopt);
  ASSERT_TRUE(proxy::windows::save_proxy(store_, data_dir()));
  ASSERT_TRUE(proxy::windows::set_proxy(store_, "127.0.0.1", 1081, 1080));
  // Crash, then the user points the proxy somewhere else before Tessal starts again.
  put_proxy(dword(1), text("mine:3128"));
  store_.clear();

  auto restored = proxy::windows::restore_saved_proxy(store_, data_dir());
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_FALSE(*restored);
  // The key is opened for reading to look at the list, which changes() does not count. Any write,
  // removal or notification would be counted.
  EXPECT_TRUE(store_.changes().empty());
  EXPECT_EQ(current(), (SavedProxyValues{dword(1), text("mine:3128")}));
  // The copy has to go as well. Left in place, it would be looked at again at the next start,
  // although the setting it describes is out of date.
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(SystemProxyTest, AFailedStartRestoreKeepsTheCopy) {
  put_proxy(dword(1), text("user:8080"));
  ASSERT_TRUE(proxy::windows::save_proxy(store_, data_dir()));
  ASSERT_TRUE(proxy::windows::set_proxy(store_, "127.0.0.1", 1081, 1080));
  // ProxyServer is the first value put back, so the restore stops with the loopback list still in
  // the key. That list is what lets the second attempt below pass the ownership check.
  store_.fail_change("ProxyServer", "injected");
  auto restored = proxy::windows::restore_saved_proxy(store_, data_dir());
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message, "Failed to restore ProxyServer: injected");
  EXPECT_TRUE(fs::exists(backup()));

  store_.fail_change("ProxyServer", "");
  // The retry needs nothing from the failed call: it reads the copy from disk again, as a later
  // start would.
  restored = proxy::windows::restore_saved_proxy(store_, data_dir());
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_TRUE(*restored);
  EXPECT_EQ(current(), (SavedProxyValues{dword(1), text("user:8080")}));
}

TEST_F(SystemProxyTest, TakingTheCopyReadsAndRemovesIt) {
  // An absent list is saved as null and must come back as absent, not as an empty string.
  put_proxy(dword(1), std::nullopt);
  auto saved = proxy::windows::save_proxy(store_, data_dir());
  ASSERT_TRUE(saved) << saved.error().message;
  // Takes only the directory and no store, so the values are handed over without touching the key.
  auto taken = proxy::windows::take_saved_proxy(data_dir());
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(*taken, std::optional<SavedProxyValues>(*saved));
  EXPECT_FALSE(fs::exists(backup()));
  // A copy that is already gone is a success with no values, not an error.
  taken = proxy::windows::take_saved_proxy(data_dir());
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_FALSE(taken->has_value());
}

TEST_F(SystemProxyTest, ADamagedCopyRestoresNothing) {
  struct Row {
    const char* name;
    const char* content;
  };
  // The first two rows are refused while the record is read. The third is a valid record, but "zz"
  // is not hexadecimal, so it is refused when the bytes are decoded. All of them must end in the
  // same answer.
  const Row rows[] = {
      {"not JSON", "{"},
      {"a key missing", R"({"proxy_enable": null})"},
      {"bytes not hexadecimal",
       R"({"proxy_enable": {"type": 4, "data": "zz"}, "proxy_server": null})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // With the own list in place the ownership check would let a restore through, so the damage to
    // the copy is the one thing that can stop it here.
    put_proxy(dword(1), text(OWN_LIST));
    testing_support::write_file(backup(), row.content);
    store_.clear();
    auto restored = proxy::windows::restore_saved_proxy(store_, data_dir());
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_FALSE(*restored);
    EXPECT_TRUE(store_.changes().empty());
    // Reading "both absent" into a damaged copy would have deleted both values.
    EXPECT_EQ(current(), (SavedProxyValues{dword(1), text(OWN_LIST)}));
  }
}

TEST_F(SystemProxyTest, SavingFailsBeforeAnyWriteWhenTheCopyCannotBeKept) {
  put_proxy(dword(1), text("user:8080"));
  // A plain file stands where a directory is needed, so "file/data" cannot be created and writing
  // the copy has to fail.
  testing_support::write_file(data_ / "file", "");
  store_.clear();
  auto saved = proxy::windows::save_proxy(store_, data_ / "file" / "data");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("Failed to save the system proxy setting: "))
      << saved.error().message;
  // The user's proxy must still be untouched at this point: ProxyManager stops on this error and
  // does not go on to set_proxy.
  EXPECT_TRUE(store_.changes().empty());
}

TEST(SplitHostPortTest, SplitsAtTheLastColon) {
  struct Row {
    const char* address;
    const char* host;
    const char* port;
  };
  // "[::1]:8080" contains four colons, and splitting at the last keeps the bracketed address
  // whole. "h:" and "proxyhost" both give an empty port, so the result does not tell whether a
  // colon was there.
  const Row rows[] = {
      {"h:80", "h", "80"}, {"[::1]:8080", "[::1]", "8080"},
      {"h:", "h", ""},     {"proxyhost", "proxyhost", ""},
      {"", "", ""},        {":", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(proxy::windows::split_host_port(row.address),
              (std::pair<std::string, std::string>{row.host, row.port}));
  }
}

}  // namespace
