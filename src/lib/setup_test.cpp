#include "lib/setup.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "core/app_handle.h"
#include "core/logs.h"
#include "core/stats.h"
#include "proxy/windows.h"
#include "testing/fake_desktop.h"
#include "testing/test_app.h"
#include "tray/images.h"
#include "tray/tray.h"

namespace lib::setup {
namespace {

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() : app_(desktop_, events_, handle()) {
    hooks_ = default_hooks();
    // Background tasks run at once, so the tests see their effects in order.
    hooks_.spawn = [this](std::string name, std::function<void()> task) {
      calls_.push_back("spawn " + name);
      task();
    };
    hooks_.kill_stale_engines = [this](const base::AppHandle&) { calls_.push_back("kill stale"); };
    hooks_.restore_proxy_after_crash = [this](const base::AppHandle&) {
      calls_.push_back("restore crashed proxy");
    };
    hooks_.quit.disconnect = [this](const base::AppHandle&) { calls_.push_back("disconnect"); };
    hooks_.quit.stop_tunnel = [this](const base::AppHandle&) { calls_.push_back("stop tunnel"); };
    hooks_.quit.stop_engine = [this](const base::AppHandle&) -> Result<void> {
      calls_.push_back("stop engine");
      return Error{"sing-box sidecar is not running"};
    };
    hooks_.quit.give_back_proxy = [this](const base::AppHandle&) {
      calls_.push_back("give back proxy");
    };
    hooks_.stop_own_engines = [this](const base::AppHandle&) { calls_.push_back("stop engines"); };
    hooks_.tun2proxy_reactor =
        [this](const base::AppHandle& handle, std::string payload,
               const std::function<Result<bool>(const base::AppHandle&)>& is_connected) {
          // The reactor reads the connection through the shell's reader.
          Result<bool> connected = is_connected(handle);
          calls_.push_back("reactor " + payload + (connected && *connected ? " connected" : ""));
        };
    hooks_.is_connected = [this](const base::AppHandle&) -> Result<bool> {
      if (connection_error_) return Error{"lock poisoned"};
      return connected_;
    };
  }

  base::AppHandle handle() {
    return base::AppHandle([this] { return Result<std::filesystem::path>(test_app_.data_dir()); },
                           events_.emitter());
  }

  // Creates the main window the way the application does, then runs setup.
  Result<void> set_up() {
    platform::WindowOptions options;
    options.on_close_requested = [this] { hide_on_close(app_); };
    auto window = desktop_.create_window(std::move(options));
    app_.add_window("main", std::move(*window));
    return setup_app(app_, hooks_);
  }

  testing_support::TestApp test_app_;
  testing_support::FakeDesktop desktop_;
  host::EventBus events_;
  App app_;
  CoreHooks hooks_;
  std::vector<std::string> calls_;
  bool connected_ = false;
  bool connection_error_ = false;
};

TEST_F(SetupTest, WiresTheApplicationTogether) {
  ASSERT_TRUE(set_up());

  ASSERT_TRUE(core::app_handle::try_get().has_value());
  testing_support::FakeTray* tray = desktop_.tray();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->id(), "main-tray");
  EXPECT_EQ(tray->tooltip(), "Tessal");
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
  EXPECT_TRUE((*gate)->is_finished());
  EXPECT_EQ(calls_,
            (std::vector<std::string>{"spawn [startup]", "kill stale", "restore crashed proxy"}));
}

TEST_F(SetupTest, FailsWithoutTrayOrMainWindow) {
  desktop_.fail_tray("no StatusNotifier host");
  auto failed = set_up();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no StatusNotifier host");

  App bare(desktop_, events_, handle());
  desktop_.fail_tray("");
  auto missing = setup_app(bare, hooks_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "main window not found");
}

TEST_F(SetupTest, CloseHidesAndTheTrayBringsTheWindowBack) {
  ASSERT_TRUE(set_up());
  testing_support::FakeWindow* window = desktop_.window();
  window->request_close();
  EXPECT_FALSE(window->is_visible());

  desktop_.tray()->click("show_window");
  EXPECT_TRUE(window->is_visible());
  EXPECT_EQ(window->focus_count(), 1);
}

TEST_F(SetupTest, TrayClicksGoToThePageExceptShowAndQuit) {
  ASSERT_TRUE(set_up());
  std::vector<std::string> actions;
  events_.listen("tray-action", [&](std::string_view payload) { actions.emplace_back(payload); });

  desktop_.tray()->click("srv_abc");
  desktop_.tray()->click("show_window");
  EXPECT_EQ(actions, std::vector<std::string>{"\"srv_abc\""});

  calls_.clear();
  base::log::CaptureSink capture;
  desktop_.tray()->click("quit");
  desktop_.tray()->click("quit");
  // The session is recorded by the disconnect before anything else stops;
  // the second click starts nothing.
  EXPECT_EQ(calls_, (std::vector<std::string>{"spawn [tray]", "disconnect", "stop tunnel",
                                              "stop engine", "give back proxy"}));
  EXPECT_EQ(
      capture.messages(base::log::Level::Warn),
      std::vector<std::string>{"Error stopping sidecar on quit: sing-box sidecar is not running"});
  EXPECT_EQ(desktop_.run(), 0);
  EXPECT_TRUE(actions.size() == 1u);
}

TEST_F(SetupTest, QuitExitsEvenWhenAStepThrows) {
  hooks_.quit.stop_tunnel = [](const base::AppHandle&) { throw std::runtime_error("helper gone"); };
  ASSERT_TRUE(set_up());
  calls_.clear();
  desktop_.tray()->click("quit");
  EXPECT_EQ(calls_, (std::vector<std::string>{"spawn [tray]", "disconnect", "stop engine",
                                              "give back proxy"}));
  EXPECT_EQ(desktop_.run(), 0);
}

TEST_F(SetupTest, UpstreamStatusColoursTheTray) {
  ASSERT_TRUE(set_up());
  struct Row {
    const char* payload;
    bool connected;
    bool state_error;
    std::optional<tray::TrayColour> colour;
    const char* log;
  };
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
    const int changes = desktop_.tray()->image_changes();
    upstream_reactor(app_, hooks_, row.payload);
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
  App bare(desktop_, events_, handle());
  base::log::CaptureSink capture;
  upstream_reactor(bare, hooks_, "\"down\"");
  desktop_.drain();
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(SetupTest, CoreListenersReactToEmittedEvents) {
  ASSERT_TRUE(set_up());
  calls_.clear();
  base::json::Value died = {{"adapter_conflict", false}, {"exit_status", "1"}};
  ASSERT_TRUE(app_.handle().emit("tun2proxy-died", died));
  ASSERT_TRUE(app_.handle().emit("tun2proxy-died", died));
  const std::string task = R"(reactor {"adapter_conflict":false,"exit_status":"1"})";
  EXPECT_EQ(calls_, (std::vector<std::string>{"spawn [tun2proxy reactor]", task,
                                              "spawn [tun2proxy reactor]", task}));

  connected_ = true;
  calls_.clear();
  ASSERT_TRUE(app_.handle().emit("tun2proxy-died", died));
  EXPECT_EQ(calls_, (std::vector<std::string>{"spawn [tun2proxy reactor]", task + " connected"}));
  ASSERT_TRUE(app_.handle().emit("upstream-status-changed", "ok"));
  desktop_.drain();
  EXPECT_EQ(desktop_.tray()->image().rgba, tray::tray_image(tray::TrayColour::Green).rgba);
}

TEST_F(SetupTest, ExitStopsOwnEnginesThenWritesTheExitLine) {
  ::testing::internal::CaptureStderr();
  cleanup_on_exit(app_.handle(), hooks_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[tessal] Cleaned up sing-box on exit\n");
  EXPECT_EQ(calls_, std::vector<std::string>{"stop engines"});
}

// A run that crashed while connected left the user's proxy saved in the data
// directory and the loopback values in place; the next start puts them back.
TEST(StartupCleanupTest, TheDefaultRestoresTheProxySavedBeforeACrash) {
  testing_support::TestApp app;
  auto& store = app.handle().services().proxy_settings();
  ASSERT_TRUE(proxy::windows::save_proxy(store, app.data_dir()));
  ASSERT_TRUE(proxy::windows::set_proxy(store, "127.0.0.1", 1081, 1080));
  ASSERT_TRUE(*proxy::windows::is_proxy_manual(store));

  default_hooks().restore_proxy_after_crash(app.handle());
  EXPECT_FALSE(*proxy::windows::is_proxy_manual(store));
  auto left = proxy::windows::take_saved_proxy(app.data_dir());
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_FALSE(left->has_value());
}

}  // namespace
}  // namespace lib::setup
