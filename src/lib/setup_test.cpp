/*
 * Runs the start-up wiring, the tray reactions, the quit path and the exit handling on a fake
 * desktop, then tries the default hooks on proxy stores, engine records and real child processes.
 * The first fixture swaps most hooks for recorders that append to one shared list, so the order of
 * the steps is compared as a list of strings. Its spawn runs a task inline, so the clean-up is
 * over when setup returns and a reactor task is over when emit returns. Tray images are posted to
 * the UI thread instead, so the desktop is drained before an image is read. The stale-engine tests
 * use child processes on loopback ports and tell by their survival what the clean-up matched.
 */
#include "lib/setup.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "commands/sidecar_commands.h"
#include "config/app_config.h"
#include "core/activity/logs.h"
#include "core/activity/stats.h"
#include "core/app_handle.h"
#include "core/engine/sidecar.h"
#include "platform/file.h"
#include "platform/local_port.h"
#include "platform/net_tables.h"
#include "platform/process.h"
#include "proxy/windows.h"
#include "runtime/services.h"
#include "testing/eventually.h"
#include "testing/fake_desktop.h"
#include "testing/output_capture.h"
#include "testing/process_counts.h"
#include "testing/standin.h"
#include "testing/test_app.h"
#include "testing/wine.h"
#include "tray/images.h"
#include "tray/tray.h"

namespace lib::setup {
namespace {

using testing_support::eventually;

// Holds one application whose hooks record into calls_. Member order matters: app_ is built from
// desktop_, events_ and a handle that reads test_app_, so those three are declared before it.
// setup_app and its listeners keep a reference to hooks_, not a copy, so a hook replaced by a test
// takes effect and hooks_ has to live as long as app_ delivers events.
class SetupTest : public ::testing::Test {
 protected:
  SetupTest() : app_(desktop_, events_, handle()) {
    // Starting from the defaults leaves no hook empty. Those not replaced below keep their real
    // behaviour, such as join_spawned, which has no threads to wait for while spawn runs its tasks
    // inline.
    hooks_ = default_hooks();
    // Background tasks run at once, so the tests see their effects in order.
    hooks_.spawn = [this](std::string name, std::function<void()> task) {
      // The name is recorded before the task runs, so a "spawn ..." entry precedes the entries of
      // the work it started.
      calls_.push_back("spawn " + name);
      task();
    };
    hooks_.kill_stale_engines = [this](const base::AppHandle&) { calls_.push_back("kill stale"); };
    hooks_.undo_recorded_tunnel_routes = [this](const base::AppHandle&) {
      calls_.push_back("undo recorded routes");
    };
    hooks_.restore_proxy_after_crash = [this](const base::AppHandle&) {
      calls_.push_back("restore crashed proxy");
    };
    hooks_.quit.disconnect = [this](const base::AppHandle&) { calls_.push_back("disconnect"); };
    hooks_.quit.stop_tunnel = [this](const base::AppHandle&) { calls_.push_back("stop tunnel"); };
    hooks_.quit.engine_running = [this](const base::AppHandle&) {
      calls_.push_back("engine running?");
      return engine_running_;
    };
    // Fails on purpose: a quit has to log this error and still go on to give back the proxy.
    hooks_.quit.stop_engine = [this](const base::AppHandle&) -> Result<void> {
      calls_.push_back("stop engine");
      return Error{"sing-box sidecar is not running"};
    };
    hooks_.quit.give_back_proxy = [this](const base::AppHandle&) {
      calls_.push_back("give back proxy");
    };
    hooks_.stop_own_engines = [this](const base::AppHandle&) { calls_.push_back("stop engines"); };
    // The recorded text carries the payload as received, so a change to the event's JSON on its
    // way would show. " connected" is added only when the reader succeeds and says true; a failed
    // read looks like a disconnected one.
    hooks_.tun2proxy_reactor =
        [this](const base::AppHandle& handle, std::string payload,
               const std::function<Result<bool>(const base::AppHandle&)>& is_connected) {
          // The reactor reads the connection through the shell's reader.
          Result<bool> connected = is_connected(handle);
          calls_.push_back("reactor " + payload + (connected && *connected ? " connected" : ""));
        };
    hooks_.is_connected = [this](const base::AppHandle&) -> Result<bool> {
      // The error wins over connected_, so a test can set both and show that an unreadable state
      // does not count as connected.
      if (connection_error_) return Error{"lock poisoned"};
      return connected_;
    };
  }

  // Each call builds a separate handle that finds the data directory through this fixture and is
  // given no services. Managed states are therefore looked up through app_.handle(), the one
  // setup_app registers them on.
  base::AppHandle handle() {
    return base::AppHandle([this] { return Result<std::filesystem::path>(test_app_.data_dir()); },
                           events_.emitter());
  }

  // Creates the main window the way the application does, then runs setup.
  Result<void> set_up() {
    platform::WindowOptions options;
    // The close request takes the same route as in the application, so the tests can see it hide
    // the window while the tray is shown and quit when it is not.
    options.on_close_requested = [this] { tray::close_main_window(app_); };
    auto window = desktop_.create_window(std::move(options));
    // The window has to be registered before setup_app runs, because setup looks it up by this
    // name and fails without it.
    app_.add_window("main", std::move(*window));
    return setup_app(app_, hooks_);
  }

  testing_support::TestApp test_app_;
  testing_support::FakeDesktop desktop_;
  host::EventBus events_;
  host::App app_;
  CoreHooks hooks_;
  std::vector<std::string> calls_;
  bool connected_ = false;
  bool connection_error_ = false;
  // True by default, so a quit reaches "stop engine" unless a test says the disconnect has already
  // ended the engine.
  bool engine_running_ = true;
};

TEST_F(SetupTest, WiresTheApplicationTogether) {
  ASSERT_TRUE(set_up());

  ASSERT_TRUE(core::app_handle::try_get().has_value());
  testing_support::FakeTray* tray = desktop_.tray();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->id(), "main-tray");
  EXPECT_EQ(tray->tooltip(), "Tessal");
  // Grey is the image before any status or connection event arrives. Images are compared by their
  // pixels, since the tray keeps no colour name.
  EXPECT_EQ(tray->image().rgba, tray::tray_image(tray::TrayColour::Grey).rgba);
  ASSERT_EQ(tray->menu().size(), 3u);
  EXPECT_EQ(tray->menu()[0].id, "show_window");
  EXPECT_EQ(tray->menu()[0].label, "Show Window");
  EXPECT_EQ(tray->menu()[1].kind, platform::TrayMenuItem::Kind::Separator);
  EXPECT_EQ(tray->menu()[2].id, "quit");
  EXPECT_EQ(tray->menu()[2].label, "Quit");

  EXPECT_TRUE(app_.handle().state<core::logs::LogManager>());
  EXPECT_TRUE(app_.handle().state<core::stats::StatsManager>());
  auto gate = app_.handle().state<StartupCleanup>();
  ASSERT_TRUE(gate);
  // Already open only because the fixture's spawn ran the clean-up inside setup_app. With a
  // threaded spawn the gate may still be closed when setup returns.
  EXPECT_TRUE((*gate)->is_finished());
  // The clean-up is the one task setup spawns through the hook. The digest reading would go to the
  // runtime's blocking pool and needs services, so it leaves no entry here.
  EXPECT_EQ(calls_, (std::vector<std::string>{"spawn [startup]", "kill stale",
                                              "undo recorded routes", "restore crashed proxy"}));
}

// The two errors come from different points of setup: a tray failure returns before any state is
// managed or the clean-up is spawned, while the window check comes after both and before the
// listeners are subscribed.
TEST_F(SetupTest, FailsWithoutTrayOrMainWindow) {
  desktop_.fail_tray("no StatusNotifier host");
  auto failed = set_up();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no StatusNotifier host");

  // This second application shares the desktop but has had no window added, so setup gets past the
  // tray and stops at the window check.
  host::App bare(desktop_, events_, handle());
  desktop_.fail_tray("");
  auto missing = setup_app(bare, hooks_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "main window not found");
}

// With a shown tray a close request only hides the window. The tray's entry shows it again and
// also gives it the focus, once.
TEST_F(SetupTest, CloseHidesAndTheTrayBringsTheWindowBack) {
  ASSERT_TRUE(set_up());
  testing_support::FakeWindow* window = desktop_.window();
  window->request_close();
  EXPECT_FALSE(window->is_visible());

  desktop_.tray()->click("show_window");
  EXPECT_TRUE(window->is_visible());
  EXPECT_EQ(window->focus_count(), 1);
}

TEST_F(SetupTest, WithoutAShownTrayClosingTheWindowQuitsThroughTheQuitPath) {
  ASSERT_TRUE(set_up());
  // A hidden window could not be brought back without a tray icon, so closing has to quit instead.
  desktop_.tray()->set_shown(false);
  calls_.clear();
  desktop_.window()->request_close();
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"spawn [tray]", "disconnect", "stop tunnel",
                                      "engine running?", "stop engine", "give back proxy"}));
  // The quit ends the loop with exit code 0, even though the stop of the engine reported an error.
  EXPECT_EQ(desktop_.run(), 0);
  // A second close, or the tray's quit, starts nothing more.
  calls_.clear();
  desktop_.window()->request_close();
  desktop_.tray()->click("quit");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SetupTest, TrayClicksGoToThePageExceptShowAndQuit) {
  ASSERT_TRUE(set_up());
  std::vector<std::string> actions;
  // Listens where the page would, so a click handled by the shell itself must leave no entry in
  // actions.
  events_.listen("tray-action", [&](std::string_view payload) { actions.emplace_back(payload); });

  // The payload is JSON text, which is why the expected entry has quotes around srv_abc. The click
  // on show_window that follows adds nothing to the list.
  desktop_.tray()->click("srv_abc");
  desktop_.tray()->click("show_window");
  EXPECT_EQ(actions, std::vector<std::string>{"\"srv_abc\""});

  calls_.clear();
  base::log::CaptureSink capture;
  desktop_.tray()->click("quit");
  desktop_.tray()->click("quit");
  // The session is recorded by the disconnect before anything else stops;
  // the second click starts nothing.
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"spawn [tray]", "disconnect", "stop tunnel",
                                      "engine running?", "stop engine", "give back proxy"}));
  // The error from the fixture's stop_engine ends up as one warning. The double click does not
  // repeat it, because the second quit never starts.
  EXPECT_EQ(
      capture.messages(base::log::Level::Warn),
      std::vector<std::string>{"Error stopping sidecar on quit: sing-box sidecar is not running"});
  EXPECT_EQ(desktop_.run(), 0);
  EXPECT_TRUE(actions.size() == 1u);
}

TEST_F(SetupTest, QuitExitsEvenWhenAStepThrows) {
  // This replacement throws without recording, so "stop tunnel" is missing from the expected list
  // while each later step is still there. An exception in one step must not keep the proxy from
  // being given back.
  hooks_.quit.stop_tunnel = [](const base::AppHandle&) { throw std::runtime_error("helper gone"); };
  ASSERT_TRUE(set_up());
  calls_.clear();
  desktop_.tray()->click("quit");
  EXPECT_EQ(calls_, (std::vector<std::string>{"spawn [tray]", "disconnect", "engine running?",
                                              "stop engine", "give back proxy"}));
  EXPECT_EQ(desktop_.run(), 0);
}

TEST_F(SetupTest, QuitAfterTheDisconnectStoppedTheEngineStopsNothingMore) {
  // The disconnect may already have stopped the engine. The quit asks first, and on false it skips
  // the stop, which here would return an error and log a needless warning.
  engine_running_ = false;
  ASSERT_TRUE(set_up());
  calls_.clear();
  base::log::CaptureSink capture;
  desktop_.tray()->click("quit");
  EXPECT_EQ(calls_, (std::vector<std::string>{"spawn [tray]", "disconnect", "stop tunnel",
                                              "engine running?", "give back proxy"}));
  EXPECT_TRUE(capture.messages(base::log::Level::Warn).empty());
  EXPECT_EQ(desktop_.run(), 0);
}

TEST_F(SetupTest, UpstreamStatusColoursTheTray) {
  ASSERT_TRUE(set_up());
  // One announced status and its expected effect. An empty colour means the payload is ignored: no
  // image is set and nothing is logged, so log is not read for such a row.
  struct Row {
    const char* payload;
    bool connected;
    bool state_error;
    std::optional<tray::TrayColour> colour;
    const char* log;
  };
  // The fourth row has connected true but a failing state read, which gives grey. The fifth shows
  // that all quotes at both ends are stripped: ""down"" becomes down and paints red. "Down" fails
  // because the comparison is case-sensitive, and null because it is neither word.
  const Row rows[] = {
      {"\"down\"", true, false, tray::TrayColour::Red, "[upstream reactor] tray -> red"},
      {"\"ok\"", true, false, tray::TrayColour::Green, "[upstream reactor] tray -> green"},
      {"\"ok\"", false, false, tray::TrayColour::Grey, "[upstream reactor] tray -> grey"},
      {"\"ok\"", true, true, tray::TrayColour::Grey, "[upstream reactor] tray -> grey"},
      {"\"\"down\"\"", false, false, tray::TrayColour::Red, "[upstream reactor] tray -> red"},
      {"\"Down\"", true, false, std::nullopt, nullptr},
      {"\"unknown\"", true, false, std::nullopt, nullptr},
      {"null", true, false, std::nullopt, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload);
    connected_ = row.connected;
    connection_error_ = row.state_error;
    base::log::CaptureSink capture;
    // Neighbouring rows can expect the same colour, as the two grey ones do, so the image alone
    // could not tell a fresh paint from an old one. The count of changes can.
    const int changes = desktop_.tray()->image_changes();
    upstream_reactor(app_, hooks_, row.payload);
    // The reactor only posts the image change to the UI thread; without draining, the count would
    // still be the old one.
    desktop_.drain();
    if (row.colour) {
      EXPECT_EQ(desktop_.tray()->image_changes(), changes + 1);
      EXPECT_EQ(desktop_.tray()->image().rgba, tray::tray_image(*row.colour).rgba);
      EXPECT_EQ(capture.messages(base::log::Level::Info), std::vector<std::string>{row.log});
    } else {
      EXPECT_EQ(desktop_.tray()->image_changes(), changes);
      EXPECT_TRUE(capture.records().empty());
    }
  }
}

TEST_F(SetupTest, UpstreamStatusWithoutTrayDoesNothing) {
  // No setup ran for this application, so it has no tray. The reactor then returns before it posts
  // an image or writes its log line, even for a status it knows.
  host::App bare(desktop_, events_, handle());
  base::log::CaptureSink capture;
  upstream_reactor(bare, hooks_, "\"down\"");
  desktop_.drain();
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(SetupTest, CoreListenersReactToEmittedEvents) {
  ASSERT_TRUE(set_up());
  calls_.clear();
  // Emitted as an object, it reaches the reactor as compact JSON text, the same text that task
  // spells out below.
  base::json::Value died = {{"adapter_conflict", false}, {"exit_status", "1"}};
  ASSERT_TRUE(app_.handle().emit("tun2proxy-died", died));
  // The same event twice must give two tasks: deaths of the helper are not merged, and it is left
  // to each reactor to decide whether a restart is due.
  ASSERT_TRUE(app_.handle().emit("tun2proxy-died", died));
  const std::string task = R"(reactor {"adapter_conflict":false,"exit_status":"1"})";
  EXPECT_EQ(calls_, (std::vector<std::string>{"spawn [tun2proxy reactor]", task,
                                              "spawn [tun2proxy reactor]", task}));

  connected_ = true;
  calls_.clear();
  ASSERT_TRUE(app_.handle().emit("tun2proxy-died", died));
  EXPECT_EQ(calls_, (std::vector<std::string>{"spawn [tun2proxy reactor]", task + " connected"}));
  // Emitting the plain word delivers it in JSON quotes, which the upstream reactor strips. As
  // connected_ is now true, "ok" paints green.
  ASSERT_TRUE(app_.handle().emit("upstream-status-changed", "ok"));
  desktop_.drain();
  EXPECT_EQ(desktop_.tray()->image().rgba, tray::tray_image(tray::TrayColour::Green).rgba);
}

// A switch after the upstream went down: its reset announces "ok" while it
// is Connecting, which paints the icon grey, and the icon follows the state
// again once the switch is Connected, also when the page's menu keeps its
// connected flag all along.
TEST_F(SetupTest, TheTrayFollowsTheStateAfterASwitch) {
  ASSERT_TRUE(set_up());
  // Drains the UI queue before it reads the image, so each check sees the effect of the event
  // emitted just before it.
  const auto shown = [this] {
    desktop_.drain();
    return desktop_.tray()->image().rgba;
  };
  using tray::TrayColour;
  // The fake connection state and the announced events are separate: "ok" takes its colour from
  // connected_, while "Connected" takes it from the upstream flag the last status left behind.
  // Both have to be moved by hand in the order a switch would move them.
  connected_ = true;
  ASSERT_TRUE(app_.handle().emit("upstream-status-changed", "down"));
  EXPECT_EQ(shown(), tray::tray_image(TrayColour::Red).rgba);

  // Each round starts red with upstream_down true. "Connecting" is ignored, "ok" clears the flag
  // and paints grey because connected_ is false, and "Connected" then finds the flag false and
  // paints green. The second round shows that nothing of the first one sticks.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    connected_ = false;
    ASSERT_TRUE(app_.handle().emit("connection-state-changed", "Connecting"));
    ASSERT_TRUE(app_.handle().emit("upstream-status-changed", "ok"));
    EXPECT_EQ(shown(), tray::tray_image(TrayColour::Grey).rgba);
    connected_ = true;
    ASSERT_TRUE(app_.handle().emit("connection-state-changed", "Connected"));
    EXPECT_EQ(shown(), tray::tray_image(TrayColour::Green).rgba);
    tray::TrayMenuData data;
    data.connected = true;
    // Rebuilding the menu must leave the image alone, whatever connected flag the page sends with
    // it.
    ASSERT_TRUE(tray::rebuild_menu(app_, data));
    EXPECT_EQ(shown(), tray::tray_image(TrayColour::Green).rgba);
    // Sets the flag again, which gives the next round its red start and, after the last round, the
    // red that a repeated "Connected" has to keep.
    ASSERT_TRUE(app_.handle().emit("upstream-status-changed", "down"));
    EXPECT_EQ(shown(), tray::tray_image(TrayColour::Red).rgba);
  }
  // Connected again while the upstream is down: red.
  ASSERT_TRUE(app_.handle().emit("connection-state-changed", "Connected"));
  EXPECT_EQ(shown(), tray::tray_image(TrayColour::Red).rgba);
}

TEST_F(SetupTest, FailingCleanUpStepsStillOpenTheGate) {
  hooks_.kill_stale_engines = [this](const base::AppHandle&) {
    calls_.push_back("kill stale");
    throw std::runtime_error("listener table unreadable");
  };
  hooks_.restore_proxy_after_crash = [this](const base::AppHandle&) {
    calls_.push_back("restore crashed proxy");
    // Not a std::exception, so it reaches the catch-all handler. That is why the second expected
    // message names the step but has no reason after it.
    throw 7;
  };
  base::log::CaptureSink capture;
  // The clean-up runs inline here, so an exception escaping from a step would come out of
  // setup_app. Setup succeeding shows that each one was caught inside the clean-up.
  ASSERT_TRUE(set_up());
  auto gate = app_.handle().state<StartupCleanup>();
  ASSERT_TRUE(gate);
  EXPECT_TRUE((*gate)->is_finished());
  // The proxy step runs all the same.
  EXPECT_EQ(calls_, (std::vector<std::string>{"spawn [startup]", "kill stale",
                                              "undo recorded routes", "restore crashed proxy"}));
  EXPECT_EQ(
      capture.messages(base::log::Level::Error),
      (std::vector<std::string>{"[startup] stale engine clean-up failed: listener table unreadable",
                                "[startup] system proxy restore failed"}));
}

TEST_F(SetupTest, ExitStopsOwnEnginesThenWritesTheExitLine) {
  testing_support::StderrCapture capture;
  // Nothing was spawned, so the join returns at once and the recorder's entry is the only one. The
  // captured text is compared whole, including the line break at its end.
  cleanup_on_exit(app_.handle(), hooks_);
  EXPECT_EQ(capture.text(), "[tessal] Cleaned up sing-box on exit\n");
  EXPECT_EQ(calls_, std::vector<std::string>{"stop engines"});
}

// The default spawn's threads are the exit's to wait for: a task still under
// way (here the start-up clean-up, held at a gate) ends before the engines are
// stopped, and its thread is gone afterwards.
TEST_F(SetupTest, ExitWaitsForTheSpawnedTasksFirst) {
  // Both hooks have to come from the same default_hooks() call, because they share one set of
  // threads. A join taken from a second call would wait for an empty set and return while the
  // clean-up still runs.
  const CoreHooks defaults = default_hooks();
  hooks_.spawn = defaults.spawn;
  hooks_.join_spawned = defaults.join_spawned;
  // The join orders the clean-up's records before the exit's.
  std::promise<void> gate;
  // std::function needs a callable that can be copied, and a plain future can only be moved, hence
  // share().
  hooks_.kill_stale_engines = [this, opened = gate.get_future().share()](const base::AppHandle&) {
    opened.wait();
    calls_.push_back("kill stale");
  };
  // Taken before setup starts any thread, so it is the number to get back to once the exit has
  // joined them.
  const std::size_t idle = testing_support::thread_count();
  // Returns while the clean-up is still held at the gate, so setup does not wait for it. From here
  // until the join only the spawned thread writes to calls_, so the list needs no lock.
  ASSERT_TRUE(set_up());
  gate.set_value();
  {
    testing_support::StderrCapture quiet;
    cleanup_on_exit(app_.handle(), hooks_);
  }
  // There is no "spawn [startup]" entry, because the default spawn records nothing. "stop engines"
  // comes last only if the exit really waited for the clean-up.
  EXPECT_EQ(calls_, (std::vector<std::string>{"kill stale", "undo recorded routes",
                                              "restore crashed proxy", "stop engines"}));
  // Polled, since the system's thread count may drop a moment after the join. Fewer threads than
  // before are accepted too.
  EXPECT_TRUE(eventually([&] { return testing_support::thread_count() <= idle; }))
      << testing_support::thread_count() << " threads, " << idle << " before the set-up";
}

// A run that crashed while connected left the user's proxy saved in the data
// directory and the loopback values in place; the next start puts them back.
// The engine's digest is read at start-up only where remembering it keeps
// nobody from changing the file (the Linux read lease); the Windows hold would
// keep the user from replacing or deleting the engine while disconnected.
TEST(StartupEngineDigestTest, ReadOnlyWhereTheHoldKeepsNobodyFromChangingTheFile) {
  for (bool hold_blocks_changes : {false, true}) {
    SCOPED_TRACE(hold_blocks_changes);
    testing_support::TestApp app;
    auto engine = std::make_shared<commands::sidecar_commands::SidecarState>();
    // Both rounds have a managed engine record, so the missing reading in the second one comes
    // from the flag and not from a missing record.
    app.handle().states().manage(engine);
    read_engine_digest_at_startup(app.handle(), hold_blocks_changes);
    // The reading blocks its caller, so the count is final when the call returns: 1 without the
    // hold, 0 with it.
    EXPECT_EQ(engine->ENGINE_DIGESTS.readings(), hold_blocks_changes ? 0u : 1u);
  }
}

TEST(StartupCleanupTest, TheDefaultRestoresTheProxySavedBeforeACrash) {
  testing_support::TestApp app;
  auto& store = app.handle().services().proxy_settings();
  // Saving comes before setting, as in a connect: the copy has to hold the user's own settings,
  // not the loopback values written next.
  ASSERT_TRUE(proxy::windows::save_proxy(store, app.data_dir()));
  ASSERT_TRUE(proxy::windows::set_proxy(store, "127.0.0.1", 1081, 1080));
  ASSERT_TRUE(*proxy::windows::is_proxy_manual(store));

  default_hooks().restore_proxy_after_crash(app.handle());
  EXPECT_FALSE(*proxy::windows::is_proxy_manual(store));
  // A restore uses up the saved copy. If it stayed, the next start would put back old settings
  // over whatever the user chose since.
  auto left = proxy::windows::take_saved_proxy(app.data_dir());
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_FALSE(left->has_value());
}

// Services built without a system proxy store (as some start-up tests build
// them) leave a saved copy alone instead of reading a store that is not there.
TEST(StartupCleanupTest, TheDefaultLeavesTheSavedProxyAloneWithoutAStore) {
  testing_support::TestApp app;
  auto& store = app.handle().services().proxy_settings();
  ASSERT_TRUE(proxy::windows::save_proxy(store, app.data_dir()));
  ASSERT_TRUE(proxy::windows::set_proxy(store, "127.0.0.1", 1081, 1080));
  // This handle has services but no proxy store among their parts, so the default hook returns
  // before it looks into the data directory.
  const base::AppHandle without_store(
      [dir = app.data_dir()]() -> Result<std::filesystem::path> { return dir; },
      [](std::string_view, const base::json::Value&) -> Result<void> { return {}; },
      std::make_shared<const base::Services>(
          base::Services::Parts{.runtime = &app.runtime(),
                                .process_launcher = app.platform().launcher,
                                .tool_runner = app.platform().tools,
                                .elevation = app.platform().elevation}));

  default_hooks().restore_proxy_after_crash(without_store);
  EXPECT_TRUE(*proxy::windows::is_proxy_manual(store));
  // The copy is still there, ready for a start that does have a store to restore it to.
  auto left = proxy::windows::take_saved_proxy(app.data_dir());
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_TRUE(left->has_value());
}

// The default clean-up against the machine's real listener table. The engine
// of this "install" is a copy of the sing-box stand-in in a folder of the
// test's own, so no process but the ones this test starts can ever match it,
// whatever else runs beside the test.
class StartupStaleEngineTest : public ::testing::Test {
 protected:
  // app_ supplies the data folder, bin_dir_ is derived from it and engine_path_ from bin_dir_, so
  // the members have to be declared in that order.
  StartupStaleEngineTest()
      : bin_dir_(app_.data_dir().parent_path() / "bin"),
        engine_path_(bin_dir_ / std::filesystem::path(TESSAL_SINGBOX_STANDIN).filename()) {
    std::filesystem::create_directories(bin_dir_);
    std::filesystem::create_directories(app_.data_dir());
    std::filesystem::copy_file(TESSAL_SINGBOX_STANDIN, engine_path_);
    // Differs from the test application's own services by the real listener table and by naming
    // bin_dir_ as the executable's folder, where the copied engine is found. No proxy store is
    // given, so the clean-up's proxy step has nothing to do.
    auto services = std::make_shared<const base::Services>(
        base::Services::Parts{.runtime = &app_.runtime(),
                              .process_launcher = app_.platform().launcher,
                              .tool_runner = app_.platform().tools,
                              .elevation = app_.platform().elevation,
                              .net_tables = platform::make_net_tables(),
                              .shipped_files = {.executable_dir = bin_dir_}});
    handle_ = std::make_unique<base::AppHandle>(
        [dir = app_.data_dir()]() -> Result<std::filesystem::path> { return dir; },
        [](std::string_view, const base::json::Value&) -> Result<void> { return {}; }, services);
    // Without the engine record the stale-engine step would return early, and every process would
    // survive for the wrong reason.
    handle_->states().manage(engine_);
    handle_->states().manage(gate_);
  }

  platform::ChildProcess* serve(const std::filesystem::path& program, std::uint16_t port) {
    return standins_.serve(program, port);
  }

  // True only when the state could be read and holds no exit code; a failed query counts as not
  // running.
  static bool running(platform::ChildProcess* child) {
    auto exit = child->try_wait();
    return exit && !exit->has_value();
  }

  testing_support::TestApp app_;
  std::filesystem::path bin_dir_;
  std::filesystem::path engine_path_;
  std::unique_ptr<base::AppHandle> handle_;
  std::shared_ptr<StartupCleanup> gate_ = std::make_shared<StartupCleanup>();
  std::shared_ptr<commands::sidecar_commands::SidecarState> engine_ =
      std::make_shared<commands::sidecar_commands::SidecarState>();
  // Built from app_'s launcher and data folder, so it has to be declared after app_.
  testing_support::ControllerStandins standins_{*app_.platform().launcher, app_.data_dir()};
};

#ifndef _WIN32
TEST_F(StartupStaleEngineTest, EndsThisInstallsEnginesOnTheConfiguredPortsOnly) {
  // The settings' proxy port P with P + 1 free, and the statics on ports that
  // nothing listens on except the controller's.
  std::uint16_t proxy_port = 0;
  // Looks for a port whose upper neighbour is free as well, because the clean-up takes the HTTP
  // port as SOCKS + 1: for 40000 it needs 40001. 65535 is refused since nothing lies above it.
  // After 50 tries the port stays 0 and the assertion below reports it.
  for (int tries = 0; tries < 50 && proxy_port == 0; ++tries) {
    const std::uint16_t candidate = testing_support::free_loopback_ports(1)[0];
    if (candidate < 65535 &&
        platform::can_listen_on_loopback(static_cast<std::uint16_t>(candidate + 1))) {
      proxy_port = candidate;
    }
  }
  ASSERT_NE(proxy_port, 0);
  const auto ports = testing_support::free_loopback_ports(4);
  // The first two are the SOCKS and HTTP statics, the third is the controller's. The fourth port
  // is given to no setting, so that an engine on it lies outside the search.
  engine_->set_active_ports(ports[0], ports[1], ports[2]);
  config::app_config::AppConfig settings;
  settings.proxy_port = proxy_port;
  // Has to be stored before the clean-up, which reads the settings and lets their proxy port, and
  // the one above it, replace the SOCKS and HTTP statics.
  ASSERT_TRUE(config::app_config::update_config(*handle_, settings));

  // Leftovers of this install: its document, no Tessal behind them.
  const auto document = app_.data_dir() / "sing-box-config.json";
  // An engine on the controller port is needed for the others to be looked at: with that port
  // free, nothing counts as stale.
  testing_support::OrphanEngine on_controller(*app_.platform().launcher, engine_path_, document,
                                              ports[2]);
  testing_support::OrphanEngine on_proxy_port(*app_.platform().launcher, engine_path_, document,
                                              proxy_port);
  testing_support::OrphanEngine elsewhere(*app_.platform().launcher, engine_path_, document,
                                          ports[3]);
  // Another program (the stand-in at its own path) on the HTTP port.
  platform::ChildProcess* unrelated =
      serve(TESSAL_SINGBOX_STANDIN, static_cast<std::uint16_t>(proxy_port + 1));
  ASSERT_TRUE(on_controller.pid() && on_proxy_port.pid() && elsewhere.pid() && unrelated);

  base::log::CaptureSink capture;
  startup_cleanup(*handle_, default_hooks());

  EXPECT_TRUE(gate_->is_finished());
  EXPECT_TRUE(on_controller.ends_within(std::chrono::seconds(10)));
  EXPECT_TRUE(on_proxy_port.ends_within(std::chrono::seconds(10)));
  // The two survivors differ in one point each. The first has the right executable and document
  // but a port that is not searched; the second sits on a searched port but runs from another
  // path.
  EXPECT_TRUE(elsewhere.running());
  EXPECT_TRUE(running(unrelated));
  EXPECT_TRUE(capture.contains(
      base::log::Level::Warn,
      "[kill_stale] killed stale sing-box pid=" + std::to_string(on_proxy_port.pid()) +
          " on port " + std::to_string(proxy_port)));
}
#endif

TEST_F(StartupStaleEngineTest, AFreeControllerPortEndsNothing) {
  if (testing_support::running_under_wine()) {
    GTEST_SKIP() << "wine's TCP tables name no owning processes";
  }
  const auto ports = testing_support::free_loopback_ports(2);
  // The controller port is free and stays so. The SOCKS and HTTP values given here are replaced in
  // the query by the settings' proxy port and the one above it.
  engine_->set_active_ports(1080, 1081, ports[0]);
  config::app_config::AppConfig settings;
  settings.proxy_port = ports[1];
  ASSERT_TRUE(config::app_config::update_config(*handle_, settings));
  // A copy of the engine on the proxy port only: with the controller port
  // free nothing is stale.
  platform::ChildProcess* on_proxy_port = serve(engine_path_, ports[1]);
  ASSERT_TRUE(on_proxy_port);
  startup_cleanup(*handle_, default_hooks());
  EXPECT_TRUE(gate_->is_finished());
  EXPECT_TRUE(running(on_proxy_port));
}

// Test applications and the loopback test host read the fake listener table
// (testing::TestPlatform), so their start-up clean-up never ends an engine
// that another instance, running the stand-in from the same shared path,
// started on the same ports.
TEST(StartupCleanupTest, TestApplicationsNeverEndEachOthersEngines) {
  testing_support::TestApp app;
  auto engine = std::make_shared<commands::sidecar_commands::SidecarState>();
  app.handle().states().manage(engine);
  const auto doc = app.data_dir().parent_path() / "engine.json";
  // The free port is only free when it was looked up: a busy machine's next
  // outgoing connection may take it before the engine binds it, and the engine
  // then ends at once. Such a start is tried again on another port.
  std::unique_ptr<platform::ChildProcess> other;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 3 && !other; ++attempt) {
    port = testing_support::free_loopback_ports(1)[0];
    // The controller address in the document tells the engine which port to listen on, so each
    // attempt writes a new document.
    const base::json::Value document = {
        {"experimental",
         {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(port)}}}}}};
    ASSERT_TRUE(platform::write_file_durably(doc, document.dump()));
    auto launched = app.platform().launcher->launch(platform::LaunchSpec{
        .program = TESSAL_SINGBOX_STANDIN, .arguments = {"run", "-c", base::utf8::path_text(doc)}});
    ASSERT_TRUE(launched) << launched.error().message;
    bool ended = false;
    // Waits for whichever comes first: the engine has exited, or the port can no longer be
    // listened on. The flag tells the two apart, and only an engine that has not ended is kept.
    ASSERT_TRUE(eventually([&] {
      auto exit = (*launched)->try_wait();
      ended = exit && exit->has_value();
      return ended || !platform::can_listen_on_loopback(port);
    }));
    if (!ended) other = std::move(*launched);
  }
  ASSERT_TRUE(other) << "the engine never kept a free port";
  // Ends the child on every way out of the test, also when a fatal assertion returns early.
  struct Restore {
    platform::ChildProcess& other;
    ~Restore() { (void)other.kill(); }
  } restore{*other};
  // Points this application's record at the very port the other engine uses, so the clean-up does
  // search it. Its survival then comes from the fake listener table, not from a port nobody looked
  // at.
  engine->set_clash_api_port(port);

  default_hooks().kill_stale_engines(app.handle());
  auto exit = other->try_wait();
  EXPECT_TRUE(exit && !exit->has_value());
}

}  // namespace
}  // namespace lib::setup
