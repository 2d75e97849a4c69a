/*
 * Runs the proxy commands against a test copy of the Internet Settings values and checks the
 * values, the held state and the announced errors. Installs go through a recorder wrapped around
 * the app's store, which can make an open or a write fail and lists the changes made, while put
 * and get reach that store directly. Each test gets its own app, recorder and state. The error
 * events are shared: they go to one process-wide app, so tests compare counts taken before and
 * after.
 */
#include "commands/proxy.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/utf16.h"
#include "core/app_handle.h"
#include "proxy/windows.h"
#include "testing/recording_internet_settings.h"
#include "testing/test_app.h"

namespace commands::proxy {
namespace {

using platform::KeyAccess;
using platform::SettingType;
using platform::SettingValue;
namespace windows = ::proxy::windows;

// The registry keeps a DWORD little-endian, so the low byte comes first: 1 becomes the bytes 1, 0,
// 0, 0. The shifts give the same result whatever the host's byte order.
SettingValue dword(std::uint32_t n) {
  return {SettingType::Dword,
          {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
           static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)}};
}
// Expected strings must be built here too, because tests compare type and bytes, terminator
// included.
SettingValue text(std::string_view utf8) {
  return {SettingType::Sz, base::utf16::encode_le_terminated(utf8)};
}

// The process-wide handle that system-proxy-error goes through: set once for
// the whole test program, so every test reads its events from here.
testing_support::TestApp& event_app() {
  // Made on the first call and never deleted, so the handle given to core::app_handle stays valid
  // until the program ends.
  static auto* app = [] {
    auto* made = new testing_support::TestApp();
    core::app_handle::set(made->handle());
    return made;
  }();
  return *app;
}

// The total covers every test run so far in this process, so only a difference between two calls
// means anything.
std::size_t proxy_error_events() {
  std::size_t count = 0;
  for (const auto& event : event_app().events()) count += event.name == "system-proxy-error";
  return count;
}

class ProxyCommandsTest : public ::testing::Test {
 protected:
  // Sets the process-wide handle before the test body runs, so the first failure already has an
  // app to announce its event to.
  ProxyCommandsTest() { event_app(); }

  platform::InternetSettingsStore& store() { return app_.platform().proxy_settings->store(); }
  // An empty optional removes the value, which is how a row stands for "nothing stored". A failed
  // ASSERT leaves only this helper; the calling test goes on.
  void put(std::string_view name, const std::optional<SettingValue>& value) {
    auto key = store().open(KeyAccess::Write);
    ASSERT_TRUE(key) << key.error().message;
    ASSERT_TRUE(value ? (*key)->write(name, *value) : (*key)->remove(name));
  }
  // An absent value and a failed read both give nullopt; only a failed open is reported as a test
  // failure.
  std::optional<SettingValue> get(std::string_view name) {
    auto key = store().open(KeyAccess::Read);
    EXPECT_TRUE(key);
    if (!key) return std::nullopt;
    auto value = (*key)->read(name);
    return value ? *value : std::nullopt;
  }
  Result<void> install(std::uint16_t port) {
    return install_proxy_manager(state_, recorder_, app_.data_dir(), port);
  }
  // The body copies its answer out while the lock is held. If the lock refuses to run the body,
  // the answer stays false.
  bool held() {
    bool any = false;
    (void)state_.with([&](auto& manager) -> Result<void> {
      any = manager != nullptr;
      return {};
    });
    return any;
  }

  // The order matters: members are destroyed in reverse, so a manager still in state_ is dropped
  // first and can write its values back through recorder_ into the store of app_.
  testing_support::TestApp app_;
  testing_support::RecordingInternetSettings recorder_{store()};
  ProxyState state_;
};

// For port P the SOCKS entry gets P and the HTTP and HTTPS entries P + 1, so 1080 gives 1081. In
// 16 bits 65535 + 1 wraps to 0, which the last row pins down.
TEST_F(ProxyCommandsTest, SetPointsAtTheLoopbackPortsAndClearGivesTheUserSettingBack) {
  struct Row {
    const char* name;
    std::optional<SettingValue> enable;
    std::optional<SettingValue> server;
    std::vector<std::uint16_t> ports;  // installs in turn
    const char* expected_list;
  };
  const Row rows[] = {
      {"proxy off, nothing stored",
       std::nullopt,
       std::nullopt,
       {1080},
       "http=127.0.0.1:1081;https=127.0.0.1:1081;socks=127.0.0.1:1080"},
      {"user proxy on, installed twice",
       dword(1),
       text("10.9.8.7:8080"),
       {1080, 2080},
       "http=127.0.0.1:2081;https=127.0.0.1:2081;socks=127.0.0.1:2080"},
      {"port 65535 gives HTTP port 0",
       dword(0),
       text("old:1"),
       {65535},
       "http=127.0.0.1:0;https=127.0.0.1:0;socks=127.0.0.1:65535"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put(windows::PROXY_ENABLE, row.enable);
    put(windows::PROXY_SERVER, row.server);
    for (std::uint16_t port : row.ports) ASSERT_TRUE(install(port));
    EXPECT_EQ(get(windows::PROXY_ENABLE), dword(1));
    EXPECT_EQ(get(windows::PROXY_SERVER), text(row.expected_list));
    EXPECT_EQ(check_proxy_conflict(app_.handle()).value(), true);

    ASSERT_TRUE(clear_system_proxy(state_));
    // A value that was absent has to be absent again, not zero or an empty string.
    EXPECT_EQ(get(windows::PROXY_ENABLE), row.enable);
    EXPECT_EQ(get(windows::PROXY_SERVER), row.server);
    EXPECT_FALSE(held());
  }
}

TEST_F(ProxyCommandsTest, ClearWithNothingHeldTouchesNothing) {
  recorder_.clear();
  Result<void> cleared = clear_system_proxy(state_);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message, "No active proxy manager to clear");
  EXPECT_TRUE(recorder_.changes().empty());
}

TEST_F(ProxyCommandsTest, FailedRestoreIsReportedAndTheManagerStaysToTryAgain) {
  put(windows::PROXY_ENABLE, dword(1));
  put(windows::PROXY_SERVER, text("10.9.8.7:8080"));
  ASSERT_TRUE(install(1080));
  recorder_.fail_open(KeyAccess::Write, "Access is denied. (os error 5)");
  Result<void> cleared = clear_system_proxy(state_);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message,
            "Failed to open Internet Settings key for writing: Access is denied. (os error 5)");
  EXPECT_TRUE(held());

  recorder_.fail_open(KeyAccess::Write, "");
  // The retry works from what the manager saved at install, so the failed attempt must not have
  // used that up.
  ASSERT_TRUE(clear_system_proxy(state_));
  EXPECT_EQ(get(windows::PROXY_SERVER), text("10.9.8.7:8080"));
}

// A second install whose restore of the first fails keeps the first manager
// and its saved setting: the user's proxy comes back once the store allows.
TEST_F(ProxyCommandsTest, FailedRestoreOfTheHeldManagerKeepsItAndItsSavedSetting) {
  put(windows::PROXY_ENABLE, dword(1));
  put(windows::PROXY_SERVER, text("10.9.8.7:8080"));
  ASSERT_TRUE(install(1080));
  const std::size_t before = proxy_error_events();
  recorder_.fail_open(KeyAccess::Write, "Access is denied. (os error 5)");
  // This fails in the restore step, before a manager for 2080 is even built, so the one for 1080
  // is what remains held.
  Result<void> again = install(2080);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "Failed to open Internet Settings key for writing: Access is denied. (os error 5)");
  // A loose comparison: install_proxy_manager emits one event on this path, and whether the
  // manager emits its own is left open.
  EXPECT_GT(proxy_error_events(), before);
  EXPECT_TRUE(held());

  recorder_.fail_open(KeyAccess::Write, "");
  ASSERT_TRUE(clear_system_proxy(state_));
  EXPECT_EQ(get(windows::PROXY_ENABLE), dword(1));
  EXPECT_EQ(get(windows::PROXY_SERVER), text("10.9.8.7:8080"));
}

TEST_F(ProxyCommandsTest, FailedReadAnnouncesTheErrorAndLeavesTheStateEmpty) {
  put(windows::PROXY_ENABLE, dword(1));
  put(windows::PROXY_SERVER, text("10.9.8.7:8080"));
  const std::size_t before = proxy_error_events();
  recorder_.fail_open(KeyAccess::Read, "The system cannot find the file specified. (os error 2)");
  // Forgets the changes recorded so far, so that the check at the end sees only what the failed
  // install did.
  recorder_.clear();
  Result<void> set = install(1080);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message,
            "Failed to open Internet Settings key: The system cannot find the file specified. "
            "(os error 2)");
  // install_proxy_manager emits nothing when the new manager fails to set, so this one event comes
  // from the manager itself.
  EXPECT_EQ(proxy_error_events(), before + 1);
  EXPECT_FALSE(held());
  // Nothing was written, so nothing was "given back" over the user's proxy.
  EXPECT_TRUE(recorder_.changes().empty());
}

TEST_F(ProxyCommandsTest, FailedWriteGivesBackWhatWasSaved) {
  put(windows::PROXY_ENABLE, dword(1));
  put(windows::PROXY_SERVER, text("10.9.8.7:8080"));
  const std::size_t before = proxy_error_events();
  // Only the server value is refused. The key still opens and both values can be read, so the
  // manager has something saved when its write fails, and its drop inside install_proxy_manager
  // must put that back.
  recorder_.fail_change(std::string(windows::PROXY_SERVER), "Access is denied. (os error 5)");
  Result<void> set = install(1080);
  ASSERT_FALSE(set);
  EXPECT_EQ(proxy_error_events(), before + 1);
  EXPECT_FALSE(held());
  recorder_.fail_change(std::string(windows::PROXY_SERVER), "");
  EXPECT_EQ(get(windows::PROXY_ENABLE), dword(1));
  EXPECT_EQ(get(windows::PROXY_SERVER), text("10.9.8.7:8080"));
}

// Uses ProxyManager without a ProxyState to see what its destructor does, once with values still
// owed and once after a clear.
TEST_F(ProxyCommandsTest, ManagerDropAfterClearWritesNothing) {
  ::proxy::ProxyManager manager(recorder_, app_.data_dir(), 1080);
  ASSERT_TRUE(manager.set_system_proxy());
  ASSERT_TRUE(manager.clear_system_proxy());
  recorder_.clear();
  {
    ::proxy::ProxyManager dropped(recorder_, app_.data_dir(), 1080);
    ASSERT_TRUE(dropped.set_system_proxy());
    // Emptied after the set, so whatever is recorded next was written by the destructor at the
    // closing brace.
    recorder_.clear();
  }
  // The drop of a manager that still owed its values wrote them back.
  EXPECT_FALSE(recorder_.changes().empty());
  recorder_.clear();
  {
    ::proxy::ProxyManager done(recorder_, app_.data_dir(), 1080);
    ASSERT_TRUE(done.set_system_proxy());
    ASSERT_TRUE(done.clear_system_proxy());
    recorder_.clear();
  }
  EXPECT_TRUE(recorder_.changes().empty());
}

// The exception leaves through the lock's run and poisons it. From then on both commands answer
// with the lock's text and never reach a manager.
TEST_F(ProxyCommandsTest, PoisonedStateRefusesWithItsText) {
  EXPECT_THROW((void)state_.with([](auto&) -> Result<void> { throw std::runtime_error("x"); }),
               std::runtime_error);
  Result<void> set = install(1080);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "Lock poisoned: poisoned lock: another task failed inside");
  EXPECT_EQ(clear_system_proxy(state_).error().message,
            "Lock poisoned: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace commands::proxy
