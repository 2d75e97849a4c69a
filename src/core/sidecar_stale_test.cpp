#include "core/sidecar_stale.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "platform/file.h"
#include "platform/local_port.h"
#include "platform/net_tables.h"
#include "platform/process.h"
#include "runtime/services.h"
#include "testing/eventually.h"
#include "testing/manual_clock.h"
#include "testing/standin.h"
#include "testing/test_app.h"
#include "testing/wine.h"

namespace {

using testing_support::eventually;

using namespace std::chrono_literals;
using base::log::Level;

// A port the system hands out as free now.
std::uint16_t ephemeral_port() {
  // Port 0 makes the system choose. The acceptor closes on return, which frees the port again for
  // the listener that the caller starts on it.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

// A port P below 6554 with P and 10 P free: 10 P is a port whose digits start
// with P's.
std::uint16_t port_with_free_decade() {
  // The bound keeps ten times the port within 16 bits: the largest candidate below 6554 gives at
  // most 65530, under the limit of 65535. The first pair tried is 2080 and 20800.
  for (std::uint16_t p = 2080; p < 6554; p += 7) {
    if (platform::can_listen_on_loopback(p) &&
        platform::can_listen_on_loopback(static_cast<std::uint16_t>(p * 10))) {
      return p;
    }
  }
  // No pair was free; the caller must check for 0 before it uses the result.
  return 0;
}

// The clean-up against the machine's real listener table, over the test
// application's runtime and launcher: every process it could end is one this
// test started from its own copy of the engine.
class StaleEngineTest : public ::testing::Test {
 protected:
  StaleEngineTest()
      : app_(testing_support::TestApp::Options{.clock = clock_}),
        engine_path_(app_.data_dir().parent_path() / "bin" /
                     std::filesystem::path(TESSAL_SINGBOX_STANDIN).filename()) {
    // Everything but the listener table comes from the test application. The table is the
    // platform's real one, because the clean-up has to find the owners of real sockets.
    auto services = std::make_shared<const base::Services>(
        base::Services::Parts{.runtime = &app_.runtime(),
                              .process_launcher = app_.platform().launcher,
                              .tool_runner = app_.platform().tools,
                              .elevation = app_.platform().elevation,
                              .net_tables = platform::make_net_tables()});
    handle_ = std::make_unique<base::AppHandle>(
        [dir = app_.data_dir()]() -> Result<std::filesystem::path> { return dir; },
        [](std::string_view, const base::json::Value&) -> Result<void> { return {}; }, services);
    std::filesystem::create_directories(engine_path_.parent_path());
    std::filesystem::create_directories(app_.data_dir());
    std::filesystem::copy_file(TESSAL_SINGBOX_STANDIN, engine_path_);
  }

  platform::ChildProcess* serve(const std::filesystem::path& program, std::uint16_t port) {
    return standins_.serve(program, port);
  }

  // Runs the clean-up; true when it paused (the pause is then let pass).
  bool run_cleanup(const core::sidecar::StaleEngineQuery& query) {
    // The clean-up needs a thread of its own: its pause ends only when the manual clock is
    // advanced, which this thread does.
    std::atomic<bool> done = false;
    std::thread runner([&] {
      app_.run(core::sidecar::kill_stale(*handle_, query));
      done = true;
    });
    // Two outcomes end this wait: the clean-up has finished, or it sleeps on the clock. A sleeping
    // one cannot set done before the clock moves, so reading done afterwards tells the two apart.
    EXPECT_TRUE(eventually([&] { return done || clock_->sleepers() == 1; }));
    const bool paused = !done;
    if (paused) clock_->advance(core::sidecar::STALE_KILL_PAUSE);
    runner.join();
    return paused;
  }

  // The outer result says whether the query worked, the inner value holds the exit status. A
  // failed query counts as not running, so it fails the expectation instead of hiding a problem.
  static bool running(platform::ChildProcess* child) {
    auto exit = child->try_wait();
    return exit && !exit->has_value();
  }

  // Declared before app_, which takes the clock in its constructor; members are initialised in the
  // order of their declaration. For the same reason engine_path_ and standins_ come after app_.
  std::shared_ptr<testing_support::ManualClock> clock_ =
      std::make_shared<testing_support::ManualClock>();
  testing_support::TestApp app_;
  std::unique_ptr<base::AppHandle> handle_;
  std::filesystem::path engine_path_;
  testing_support::ControllerStandins standins_{*app_.platform().launcher, app_.data_dir()};
  base::log::CaptureSink sink_;
};

constexpr const char* NO_OWNERS_UNDER_WINE = "wine's TCP tables name no owning processes";

TEST_F(StaleEngineTest, EndsOnlyAnotherCopyOfTheEngineOnItsPorts) {
  if (testing_support::running_under_wine()) GTEST_SKIP() << NO_OWNERS_UNDER_WINE;
  // With 2080 here the decade process listens on 20800, which a comparison of port text by prefix
  // would wrongly match.
  const std::uint16_t socks = port_with_free_decade();
  ASSERT_NE(socks, 0);
  const std::uint16_t controller = ephemeral_port();
  const std::uint16_t http = ephemeral_port();

  platform::ChildProcess* stale = serve(engine_path_, controller);
  // This one meets both conditions for being ended, the engine's path and a candidate port; only
  // own_pid spares it.
  platform::ChildProcess* own = serve(engine_path_, socks);
  // Another program on a candidate port, and the engine's image on a port
  // whose digits only begin with a candidate's.
  platform::ChildProcess* unrelated = serve(TESSAL_SINGBOX_STANDIN, http);
  platform::ChildProcess* decade = serve(engine_path_, static_cast<std::uint16_t>(socks * 10));
  ASSERT_TRUE(stale && own && unrelated && decade);

  EXPECT_TRUE(run_cleanup({.engine_path = engine_path_,
                           .clash_api_port = controller,
                           .socks_port = socks,
                           .http_port = http,
                           .own_pid = own->pid()}));

  // A killed process may take a moment to be gone, so its end is awaited with a limit.
  auto ended = stale->wait_timeout(10s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->has_value());
  EXPECT_TRUE(running(own));
  EXPECT_TRUE(running(unrelated));
  EXPECT_TRUE(running(decade));
  EXPECT_TRUE(sink_.contains(Level::Warn, "[kill_stale] Port " + std::to_string(controller) +
                                              " is in use, attempting to kill stale sing-box "
                                              "process"));
  EXPECT_TRUE(sink_.contains(
      Level::Warn, "[kill_stale] killed stale sing-box pid=" + std::to_string(stale->pid()) +
                       " on port " + std::to_string(controller)));
  EXPECT_TRUE(sink_.contains(Level::Warn, "port " + std::to_string(http) + " is held by pid=" +
                                              std::to_string(unrelated->pid())));
}

TEST_F(StaleEngineTest, WithoutAnOwnEngineNoOtherCopyIsEndedByItsImage) {
  if (testing_support::running_under_wine()) GTEST_SKIP() << NO_OWNERS_UNDER_WINE;
  const std::uint16_t controller = ephemeral_port();
  platform::ChildProcess* stale = serve(engine_path_, controller);
  // The same executable as the stale one, but on a port outside the query, so the port alone
  // decides.
  platform::ChildProcess* elsewhere = serve(engine_path_, ephemeral_port());
  ASSERT_TRUE(stale && elsewhere);

  EXPECT_TRUE(run_cleanup({.engine_path = engine_path_,
                           .clash_api_port = controller,
                           .socks_port = ephemeral_port(),
                           .http_port = ephemeral_port()}));
  auto ended = stale->wait_timeout(10s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->has_value());
  EXPECT_TRUE(running(elsewhere));
}

TEST_F(StaleEngineTest, DoesNothingWhileTheControllerPortIsFreeOrNotTheEngines) {
  const std::uint16_t controller = ephemeral_port();
  // Only the controller port is given, so the other two keep their defaults. Nothing listens on
  // the controller port, and the clean-up must return without a pause or a log line of its own.
  EXPECT_FALSE(run_cleanup({.engine_path = engine_path_, .clash_api_port = controller}));
  for (const auto& record : sink_.records()) {
    EXPECT_EQ(record.message.find("[kill_stale]"), std::string::npos) << record.message;
  }

  if (testing_support::running_under_wine()) GTEST_SKIP() << NO_OWNERS_UNDER_WINE;
  // Held by this test itself: not the engine, so left alone and no pause.
  asio::io_context io;
  // The listener belongs to the test process, whose executable is not engine_path_. The busy port
  // makes the clean-up start its search, but it must end nothing.
  asio::ip::tcp::acceptor held(io, {asio::ip::address_v4::loopback(), controller});
  EXPECT_FALSE(run_cleanup({.engine_path = engine_path_, .clash_api_port = controller}));
  EXPECT_TRUE(sink_.contains(Level::Warn, "[kill_stale] Port " + std::to_string(controller)));
  EXPECT_TRUE(sink_.contains(Level::Warn, "not Tessal's engine; left running"));
  EXPECT_TRUE(held.is_open());
}

}  // namespace
