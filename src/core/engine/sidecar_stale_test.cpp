#include "core/engine/sidecar_stale.h"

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
#include "base/utf8.h"
#include "platform/file.h"
#include "platform/local_port.h"
#include "platform/net_tables.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "runtime/services.h"
#include "testing/eventually.h"
#include "testing/manual_clock.h"
#include "testing/reserved_ports.h"
#include "testing/standin.h"
#include "testing/temp_dir.h"
#include "testing/test_app.h"
#include "testing/wine.h"

namespace {

using testing_support::eventually;

using namespace std::chrono_literals;
using base::log::Level;

// A port of this process's reservation: free now, and no other test's.
std::uint16_t reserved_port() { return testing_support::free_loopback_ports(1)[0]; }

// The clean-up against the machine's real listener table, over the test
// application's runtime and launcher: every process it could end is one this
// test started from its own copy of the engine.
class StaleEngineTest : public ::testing::Test {
 protected:
  StaleEngineTest()
      : app_(testing_support::TestApp::Options{.clock = clock_}),
        engine_path_(app_.data_dir().parent_path() / "bin" /
                     std::filesystem::path(TESSAL_SINGBOX_STANDIN).filename()) {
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

  // This install's engine document.
  std::filesystem::path our_document() const { return app_.data_dir() / "sing-box-config.json"; }

  // Runs the clean-up for this install's data folder; true when it paused
  // (the pause is then let pass).
  bool run_cleanup(core::sidecar::StaleEngineQuery query) {
    core::sidecar::describe_install(query, app_.data_dir());
    std::atomic<bool> done = false;
    std::thread runner([&] {
      app_.run(core::sidecar::kill_stale(*handle_, query));
      done = true;
    });
    EXPECT_TRUE(eventually([&] { return done || clock_->sleepers() == 1; }));
    const bool paused = !done;
    if (paused) clock_->advance(core::sidecar::STALE_KILL_PAUSE);
    runner.join();
    return paused;
  }

  static bool running(platform::ChildProcess* child) {
    auto exit = child->try_wait();
    return exit && !exit->has_value();
  }

  std::shared_ptr<testing_support::ManualClock> clock_ =
      std::make_shared<testing_support::ManualClock>();
  testing_support::TestApp app_;
  std::unique_ptr<base::AppHandle> handle_;
  std::filesystem::path engine_path_;
  testing_support::ControllerStandins standins_{*app_.platform().launcher, app_.data_dir()};
  base::log::CaptureSink sink_;
};

// Each condition alone keeps an engine running; only all three together make
// it this install's leftover.
TEST(StaleEngineRuleTest, EndsOnlyThisInstallsEngineOfTheSameUserWhoseTessalIsGone) {
  namespace fs = std::filesystem;
  const fs::path data = fs::absolute("data-one");
  const fs::path tessal = fs::absolute("bin") / "tessal";
  core::sidecar::StaleEngineQuery query;
  query.config_file = data / "sing-box-config.json";
  query.tessal_image = tessal;
  const std::string ours = base::utf8::path_text(data / "sing-box-config.json");
  const std::string other =
      base::utf8::path_text(fs::absolute("data-two") / "sing-box-config.json");
  struct Row {
    const char* name;
    platform::ProcessFacts facts;
    std::optional<std::string> spared;
  };
  const Row rows[] = {
      {"a leftover of this install",
       {{"sing-box", "run", "-c", ours}, true, std::nullopt},
       std::nullopt},
      {"adopted by another process",
       {{"sing-box", "run", "-c", ours}, true, fs::path("/sbin/init")},
       std::nullopt},
      {"the same file spelt another way",
       {{"sing-box", "run", "-c", base::utf8::path_text(data / "." / "sing-box-config.json")},
        true,
        std::nullopt},
       std::nullopt},
      {"another user's",
       {{"sing-box", "run", "-c", ours}, false, std::nullopt},
       "it runs as another user"},
      {"another data folder's",
       {{"sing-box", "run", "-c", other}, true, std::nullopt},
       "its document is not this install's"},
      {"no document at all",
       {{"sing-box", "run"}, true, std::nullopt},
       "its document is not this install's"},
      {"its Tessal still runs",
       {{"sing-box", "run", "-c", ours}, true, tessal},
       "the Tessal that started it still runs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(core::sidecar::reason_to_spare(row.facts, query), row.spared);
  }
  // An install whose data folder is unknown can show no engine to be its own.
  query.config_file.clear();
  EXPECT_EQ(core::sidecar::reason_to_spare(rows[0].facts, query),
            "its document is not this install's");
}

// The engine's command line carries the document's path as UTF-8 text; a data
// folder named with letters outside ASCII and outside the ANSI code page (a
// user's profile name) is still recognised as this install's.
TEST(StaleEngineRuleTest, ADataFolderNamedOutsideAsciiIsThisInstalls) {
  namespace fs = std::filesystem;
  const fs::path data = fs::absolute(fs::path(u8"data-J\u00fcrgen-\u7528\u6237"));
  core::sidecar::StaleEngineQuery query;
  query.config_file = data / "sing-box-config.json";
  query.tessal_image = fs::absolute("bin") / "tessal";
  const platform::ProcessFacts facts{
      {"sing-box", "run", "-c", base::utf8::path_text(data / "sing-box-config.json")},
      true,
      std::nullopt};
  EXPECT_EQ(core::sidecar::reason_to_spare(facts, query), std::nullopt);
}

constexpr const char* NO_OWNERS_UNDER_WINE = "wine's TCP tables name no owning processes";

#ifndef _WIN32
TEST_F(StaleEngineTest, EndsOnlyAnotherCopyOfTheEngineOnItsPorts) {
  // A SOCKS port P and the port 10 P, whose digits begin with P's.
  const auto decade = testing_support::reserved_port_with_decade();
  ASSERT_TRUE(decade) << "no port below the reserved blocks is free";
  const auto [socks, tenfold] = *decade;
  const std::vector<std::uint16_t> others = testing_support::free_loopback_ports(2);
  const std::uint16_t controller = others[0];
  const std::uint16_t http = others[1];
  // None is a port another test process could hand out meanwhile.
  for (std::uint16_t port : {tenfold, controller, http}) {
    EXPECT_TRUE(testing_support::reserved_by_this_process(port)) << port;
  }

  testing_support::OrphanEngine stale(*app_.platform().launcher, engine_path_, our_document(),
                                      controller);
  platform::ChildProcess* own = serve(engine_path_, socks);
  // Another program on a candidate port, and the engine's image on a port
  // whose digits only begin with a candidate's.
  platform::ChildProcess* unrelated = serve(TESSAL_SINGBOX_STANDIN, http);
  platform::ChildProcess* decade_engine = serve(engine_path_, tenfold);
  ASSERT_TRUE(stale.pid() && own && unrelated && decade_engine);

  EXPECT_TRUE(run_cleanup({.engine_path = engine_path_,
                           .clash_api_port = controller,
                           .socks_port = socks,
                           .http_port = http,
                           .own_pid = own->pid()}));

  EXPECT_TRUE(stale.ends_within(10s));
  EXPECT_TRUE(running(own));
  EXPECT_TRUE(running(unrelated));
  EXPECT_TRUE(running(decade_engine));
  EXPECT_TRUE(sink_.contains(Level::Warn, "[kill_stale] Port " + std::to_string(controller) +
                                              " is in use, attempting to kill stale sing-box "
                                              "process"));
  EXPECT_TRUE(sink_.contains(
      Level::Warn, "[kill_stale] killed stale sing-box pid=" + std::to_string(stale.pid()) +
                       " on port " + std::to_string(controller)));
  EXPECT_TRUE(sink_.contains(Level::Warn, "port " + std::to_string(http) + " is held by pid=" +
                                              std::to_string(unrelated->pid())));
}

TEST_F(StaleEngineTest, WithoutAnOwnEngineNoOtherCopyIsEndedByItsImage) {
  const std::uint16_t controller = reserved_port();
  testing_support::OrphanEngine stale(*app_.platform().launcher, engine_path_, our_document(),
                                      controller);
  testing_support::OrphanEngine elsewhere(*app_.platform().launcher, engine_path_,
                                          app_.data_dir() / "elsewhere.json", reserved_port());
  ASSERT_TRUE(stale.pid() && elsewhere.pid());

  EXPECT_TRUE(run_cleanup({.engine_path = engine_path_,
                           .clash_api_port = controller,
                           .socks_port = reserved_port(),
                           .http_port = reserved_port()}));
  EXPECT_TRUE(stale.ends_within(10s));
  EXPECT_TRUE(elsewhere.running());
}

// A second Tessal with a data folder of its own, and an engine whose Tessal
// still runs (here: this very test), keep their engines on the ports the
// clean-up looks at; a leftover of this install beside them does not.
TEST_F(StaleEngineTest, SparesTheEnginesOfLiveOrOtherInstalls) {
  const std::vector<std::uint16_t> ports = testing_support::free_loopback_ports(3);
  platform::ProcessLauncher& launcher = *app_.platform().launcher;
  const std::filesystem::path other_install =
      app_.data_dir().parent_path() / "other-data" / "sing-box-config.json";
  testing_support::OrphanEngine of_other_install(launcher, engine_path_, other_install, ports[0]);
  // This install's document, with a live Tessal as its parent.
  testing_support::write_controller_document(our_document(), ports[1]);
  auto live = launcher.launch(
      {.program = engine_path_, .arguments = {"run", "-c", base::utf8::path_text(our_document())}});
  ASSERT_TRUE(live) << live.error().message;
  ASSERT_TRUE(testing_support::listens_on((*live)->pid(), ports[1]));
  testing_support::OrphanEngine leftover(launcher, engine_path_, our_document(), ports[2]);
  ASSERT_TRUE(of_other_install.pid() && leftover.pid());

  EXPECT_TRUE(run_cleanup({.engine_path = engine_path_,
                           .clash_api_port = ports[0],
                           .socks_port = ports[1],
                           .http_port = ports[2]}));
  EXPECT_TRUE(leftover.ends_within(10s));
  EXPECT_TRUE(of_other_install.running());
  EXPECT_TRUE(running(live->get()));
  EXPECT_TRUE(sink_.contains(Level::Warn,
                             "[kill_stale] sing-box pid=" + std::to_string(of_other_install.pid()) +
                                 " on port " + std::to_string(ports[0]) +
                                 " left running: its document is not this install's"));
  EXPECT_TRUE(
      sink_.contains(Level::Warn, "[kill_stale] sing-box pid=" + std::to_string((*live)->pid()) +
                                      " on port " + std::to_string(ports[1]) +
                                      " left running: the Tessal that started it still "
                                      "runs"));
  (void)(*live)->kill();
  (void)(*live)->wait();
}

// What the clean-up reads of a process: its own child's command line, user
// and parent, and an orphan's parent, which is not this process.
TEST(ProcessFactsTest, ReadsTheCommandLineTheUserAndALiveParent) {
  auto launcher = platform::make_process_launcher();
  auto child = launcher->launch({.program = "/bin/sh", .arguments = {"-c", "sleep 60", "x y"}});
  ASSERT_TRUE(child) << child.error().message;
  auto facts = platform::read_process_facts((*child)->pid());
  ASSERT_TRUE(facts) << facts.error().message;
  ASSERT_TRUE(facts->has_value());
  EXPECT_EQ((*facts)->arguments, (std::vector<std::string>{"/bin/sh", "-c", "sleep 60", "x y"}));
  EXPECT_TRUE((*facts)->same_user);
  ASSERT_TRUE((*facts)->parent_image);
  EXPECT_EQ(*(*facts)->parent_image, *platform::current_exe());
  (void)(*child)->kill();
  (void)(*child)->wait();
  // Ended (unreaped): nothing to read.
  auto gone = platform::read_process_facts((*child)->pid());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());

  testing_support::TempDir dir;
  testing_support::OrphanEngine orphan(*launcher, TESSAL_SINGBOX_STANDIN, dir.path() / "doc.json",
                                       testing_support::free_loopback_ports(1)[0]);
  auto adopted = platform::read_process_facts(orphan.pid());
  ASSERT_TRUE(adopted && adopted->has_value());
  EXPECT_NE((*adopted)->parent_image, std::optional(*platform::current_exe()));
}
#endif

TEST_F(StaleEngineTest, DoesNothingWhileTheControllerPortIsFreeOrNotTheEngines) {
  const std::uint16_t controller = reserved_port();
  EXPECT_FALSE(run_cleanup({.engine_path = engine_path_, .clash_api_port = controller}));
  for (const auto& record : sink_.records()) {
    EXPECT_EQ(record.message.find("[kill_stale]"), std::string::npos) << record.message;
  }

  if (testing_support::running_under_wine()) GTEST_SKIP() << NO_OWNERS_UNDER_WINE;
  // Held by this test itself: not the engine, so left alone and no pause.
  asio::io_context io;
  asio::ip::tcp::acceptor held(io, {asio::ip::address_v4::loopback(), controller});
  EXPECT_FALSE(run_cleanup({.engine_path = engine_path_, .clash_api_port = controller}));
  EXPECT_TRUE(sink_.contains(Level::Warn, "[kill_stale] Port " + std::to_string(controller)));
  EXPECT_TRUE(sink_.contains(Level::Warn, "not Tessal's engine; left running"));
  EXPECT_TRUE(held.is_open());
}

}  // namespace
