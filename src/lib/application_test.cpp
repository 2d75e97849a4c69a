/*
 * Runs the whole Application against a fake desktop, with openers and autostart that stand in for
 * the system's, and checks what the page, the log and the disk get to see. Tests queue their steps
 * with the desktop's post before calling run(), so the steps execute inside the loop, once the
 * window and the setup are there. A queued step has to quit the loop, or run() would not return.
 * Tests that look at shutdown put the application in an inner scope and inspect what is left after
 * it. Small tables cover the two parsers of environment values.
 */
#include "lib/application.h"

#include <future>
#include <initializer_list>

#include <gtest/gtest.h>

#include "base/log.h"
#include "commands/connection_flow/engine_ops.h"
#include "commands/connection_flow/owner.h"
#include "commands/proxy.h"
#include "commands/sidecar_commands.h"
#include "commands/update.h"
#include "config/app_config.h"
#include "core/activity/logs.h"
#include "core/activity/stats.h"
#include "host/app_config.h"
#include "host/embedded_assets.h"
#include "platform/file_digest.h"
#include "server/server.h"
#include "testing/eventually.h"
#include "testing/fake_desktop.h"
#include "testing/fake_resolver.h"
#include "testing/files.h"
#include "testing/flow_ports.h"
#include "testing/output_capture.h"
#include "testing/reserved_ports.h"
#include "testing/servers.h"
#include "testing/test_app.h"

namespace lib {
namespace {

using testing_support::NoAutostart;
using testing_support::NoOpener;

class ApplicationTest : public ::testing::Test {
 protected:
  // The defaults describe a normal start. The measuring fixtures below derive from this one and
  // pass just the option they need.
  explicit ApplicationTest(bool report_first_paint = false, unsigned servers_screen_rounds = 0,
                           unsigned cycles = 0)
      : application_(
            {.desktop = desktop_,
             .opener = opener_,
             .autostart = autostart_,
             .data_dir = [dir = data_.data_dir()] { return Result<std::filesystem::path>(dir); },
             .report_first_paint = report_first_paint,
             .servers_screen_rounds = servers_screen_rounds,
             .cycles = cycles}) {}

  // Runs the application until its loop has drained what is queued.
  int run_briefly() {
    // The quit is queued before the loop starts, so the loop ends by itself. The code 3 differs
    // from both the normal 0 and the failure's 101, so a test that sees 3 knows the loop's own
    // code came back.
    desktop_.post([this] { desktop_.quit(3); });
    testing_support::StderrCapture capture;
    const int code = application_.run();
    stderr_ = capture.text();
    return code;
  }

  // The main window's replies to `messages`, handed to it one after the other
  // as the page sends them.
  std::vector<std::string> page_replies(std::initializer_list<std::string_view> messages) {
    std::vector<std::string> replies;
    for (std::string_view message : messages) {
      // Replies are posted to the UI thread, so the queue is drained after each message. That
      // keeps the replies in the order of the messages and fills the local vector before it is
      // returned.
      desktop_.window()->options().on_message(
          std::string(message), [&](std::string reply) { replies.push_back(std::move(reply)); });
      desktop_.drain();
    }
    return replies;
  }

  // The objects application_ refers to are declared ahead of it. Members are destroyed in reverse
  // order, so the application goes while its desktop, opener and autostart still exist.
  testing_support::TestApp data_;
  testing_support::FakeDesktop desktop_;
  NoOpener opener_;
  NoAutostart autostart_;
  Application application_;
  std::string stderr_;
};

// The expected numbers are written out instead of taken from the window constants, so a changed
// constant shows up here.
TEST_F(ApplicationTest, MainWindowFollowsTheWindowRecord) {
  EXPECT_EQ(run_briefly(), 3);
  // The exact match shows two things: the exit handling ran, and nothing else was written to
  // standard error.
  EXPECT_EQ(stderr_, "[tessal] Cleaned up sing-box on exit\n");
  testing_support::FakeWindow* window = desktop_.window();
  ASSERT_NE(window, nullptr);
  const platform::WindowOptions& options = window->options();
  EXPECT_EQ(options.label, "main");
  EXPECT_EQ(options.title, "Tessal");
  EXPECT_EQ(options.width, 900);
  EXPECT_EQ(options.height, 600);
  EXPECT_EQ(options.min_width, 800);
  EXPECT_EQ(options.min_height, 600);
  EXPECT_EQ(options.icon.width, 32);
  // 32 by 32 pixels at four bytes each make 4096.
  EXPECT_EQ(options.icon.rgba.size(), 4096u);
  EXPECT_EQ(options.data_dir, data_.data_dir() / "webview");
  EXPECT_EQ(options.start_url, "tessal://localhost/");
  // Equality, not containment: a normal start injects the bridge script with no flag before it and
  // no bench after it.
  EXPECT_EQ(options.document_start_script, host::embedded_bridge::BRIDGE_JS);

  // The path is a route of the page, not the root, and must be answered with 200 as well.
  platform::WebResponse page = options.serve("tessal://localhost/servers");
  EXPECT_EQ(page.status, 200);
  bool has_policy = false;
  for (const auto& [name, value] : page.headers) has_policy |= name == "Content-Security-Policy";
  EXPECT_TRUE(has_policy);
}

// The third row has the application's origin as a plain text prefix but another host. The loopback
// row is refused because this fixture sets no development address.
TEST_F(ApplicationTest, NavigationStaysOnTheApplicationsOrigin) {
  run_briefly();
  const platform::WindowOptions& options = desktop_.window()->options();
  struct Row {
    const char* url;
    bool allowed;
  };
  const Row rows[] = {
      {"tessal://localhost/", true},
      {"tessal://localhost/servers?x=1", true},
      {"tessal://localhost.evil.example/", false},
      {"https://example.org/", false},
      {"http://127.0.0.1:1420/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(options.allow_navigation(row.url), row.allowed);
  }
}

TEST_F(ApplicationTest, PageMessagesAndEventsGoThroughTheUiThread) {
  run_briefly();
  testing_support::FakeWindow* window = desktop_.window();
  std::vector<std::string> replies;
  window->options().on_message(R"({"kind":"invoke","command":"get_config","args":{}})",
                               [&](std::string reply) { replies.push_back(std::move(reply)); });
  EXPECT_TRUE(replies.empty());  // posted, not answered inside the call
  desktop_.drain();
  ASSERT_EQ(replies.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. It pins the first
  // two fields and leaves the rest of the configuration free to grow.
  EXPECT_EQ(replies[0].rfind(R"({"ok":{"proxy_port":1080,"theme":"system")", 0), 0u) << replies[0];

  // Emitting only queues the script, so the queue has to be drained before the window has anything
  // to show.
  ASSERT_TRUE(application_.handle().emit("connection-state-changed", "Connecting"));
  desktop_.drain();
  ASSERT_FALSE(window->scripts().empty());
  // The script checks that the page's receiver exists before calling it, so an event that arrives
  // on a page without one does nothing.
  EXPECT_EQ(
      window->scripts().back(),
      R"(window.__TESSAL_DELIVER__&&window.__TESSAL_DELIVER__("connection-state-changed","Connecting"))");
}

// A measuring run: the flag goes in before the bridge script, and the page's
// report reaches the log; a normal start (above) has neither.
class ApplicationFirstPaintTest : public ApplicationTest {
 protected:
  ApplicationFirstPaintTest() : ApplicationTest(true) {}
};

TEST_F(ApplicationFirstPaintTest, AMeasuringRunAsksForTheFirstPaintAndLogsIt) {
  EXPECT_EQ(run_briefly(), 3);
  const platform::WindowOptions& options = desktop_.window()->options();
  EXPECT_EQ(options.document_start_script, std::string(host::bridge::REPORT_FIRST_PAINT_SCRIPT) +
                                               std::string(host::embedded_bridge::BRIDGE_JS));

  // The sink is created after the run, so the line it finds comes from the message sent here.
  base::log::CaptureSink log;
  std::vector<std::string> replies;
  options.on_message(
      R"({"kind":"host","name":"bench.first_paint","args":{"start":250.5,"origin":1000}})",
      [&](std::string reply) { replies.push_back(std::move(reply)); });
  desktop_.drain();
  // The reply confirms that the bridge accepted the report, which it refuses when the run does not
  // measure the first paint.
  EXPECT_EQ(replies, std::vector<std::string>{R"({"ok":null})"});
  EXPECT_TRUE(log.contains(base::log::Level::Info,
                           "[host] first contentful paint 250.5 ms after navigation, at 1250.5 ms "
                           "since the epoch"));
}

// A measuring run of the Servers screen: its flag before the bridge script,
// the measuring script after it, and the page's report in the log.
class ApplicationServersScreenTest : public ApplicationTest {
 protected:
  // First paint stays off and seven rounds are asked for; the test expects that same 7 in the
  // injected flag.
  ApplicationServersScreenTest() : ApplicationTest(false, 7) {}
};

TEST_F(ApplicationServersScreenTest, AMeasuringRunInjectsTheRoundsAndLogsTheReport) {
  EXPECT_EQ(run_briefly(), 3);
  const platform::WindowOptions& options = desktop_.window()->options();
  EXPECT_EQ(options.document_start_script,
            "window.__TESSAL_BENCH_SERVERS__ = { rounds: 7 };\n" +
                std::string(host::embedded_bridge::BRIDGE_JS) +
                std::string(host::embedded_bridge::SERVERS_SCREEN_BENCH_JS));

  base::log::CaptureSink log;
  // One accepted and one refused report go through the same window, which shows that each
  // measuring option opens only its own report.
  EXPECT_EQ(
      page_replies(
          {R"({"kind":"host","name":"bench.servers_screen","args":{"servers":10000,)"
           R"("renders":[130.25,141],"keystrokes":[20,31.5,22,30],"clears":[40.04,41],)"
           R"("reads":[90,95.5]}})",
           // Not a first-paint run: that report stays refused.
           R"({"kind":"host","name":"bench.first_paint","args":{"start":250.5,"origin":1000}})"}),
      (std::vector<std::string>{
          R"({"ok":null})",
          R"({"error":"host function \"bench.first_paint\" is not permitted"})"}));
  // The values are rounded to one decimal: 130.25 prints as 130.2 and 40.04 as 40.0, while whole
  // numbers gain a ".0". The server count prints without decimals.
  EXPECT_TRUE(log.contains(base::log::Level::Info,
                           "[host] servers screen bench, 10000 servers: renders 130.2 141.0 ms; "
                           "keystrokes 20.0 31.5 22.0 30.0 ms; clears 40.0 41.0 ms; "
                           "reads 90.0 95.5 ms"));
}

// A measuring run of connect cycles: its flag before the bridge script, the
// cycling script after it, and the page's progress in the log.
class ApplicationCyclesTest : public ApplicationTest {
 protected:
  // No first paint, no rounds of the Servers screen, 300 cycles.
  ApplicationCyclesTest() : ApplicationTest(false, 0, 300) {}
};

TEST_F(ApplicationCyclesTest, AMeasuringRunInjectsTheCyclesAndLogsTheProgress) {
  EXPECT_EQ(run_briefly(), 3);
  const platform::WindowOptions& options = desktop_.window()->options();
  EXPECT_EQ(options.document_start_script, "window.__TESSAL_BENCH_CYCLES__ = { cycles: 300 };\n" +
                                               std::string(host::embedded_bridge::BRIDGE_JS) +
                                               std::string(host::embedded_bridge::CYCLES_BENCH_JS));

  base::log::CaptureSink log;
  // The page may report part of the way: 100 cycles done out of the 300 asked for is a valid
  // message and is logged as sent.
  EXPECT_EQ(
      page_replies(
          {R"({"kind":"host","name":"bench.cycles","args":{"cycles":100,"failures":1,"entries":1220}})",
           // Not a run of the Servers screen: that report stays refused.
           R"({"kind":"host","name":"bench.servers_screen","args":{"servers":1,"renders":[],)"
           R"("keystrokes":[],"clears":[],"reads":[]}})"}),
      (std::vector<std::string>{
          R"({"ok":null})",
          R"({"error":"host function \"bench.servers_screen\" is not permitted"})"}));
  EXPECT_TRUE(log.contains(base::log::Level::Info,
                           "[host] cycle bench: 100 cycles done, 1 calls failed, 1220 log entries "
                           "shown"));
}

// 1 and 1000 are the accepted ends and 1001 lies just past them. The last value has too many
// digits for an unsigned, so it fails as an overflow and not by the limit. "5 " and "2x" start
// with a number but do not end with it.
TEST(BenchRoundsTest, OnlyAWholeNumberFromOneToAThousand) {
  struct Row {
    const char* value;
    unsigned rounds;
  };
  const Row rows[] = {{"1", 1},  {"15", 15}, {"1000", 1000}, {nullptr, 0},
                      {"", 0},   {"0", 0},   {"1001", 0},    {"-3", 0},
                      {"5 ", 0}, {"2x", 0},  {"+4", 0},      {"99999999999999999999", 0}};
  for (const Row& row : rows) {
    // A null value needs a text of its own here, as the trace cannot be built from a null pointer.
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    EXPECT_EQ(bench_rounds(row.value), row.rounds);
  }
}

// A guard whose later-start requests the test sends itself.
struct FakeGuard : platform::InstanceGuard {
  // Keeps the latest handler, so a test can call it as a later start would and can see it emptied
  // when the application passes null.
  void on_activate(std::function<void()> next) override { handler = std::move(next); }
  std::function<void()> handler;
};

TEST(ApplicationInstanceTest, ASecondStartBringsTheHiddenWindowBack) {
  testing_support::TestApp data;
  testing_support::FakeDesktop desktop;
  NoOpener opener;
  NoAutostart autostart;
  FakeGuard guard;
  Application application(
      {.desktop = desktop,
       .opener = opener,
       .autostart = autostart,
       .data_dir = [dir = data.data_dir()] { return Result<std::filesystem::path>(dir); },
       .instance = &guard});
  bool shown_again = false;
  // Runs inside the loop, by which time run() has created the window and given the guard its
  // handler.
  desktop.post([&] {
    desktop.window()->request_close();  // hidden: the tray is shown
    ASSERT_FALSE(desktop.window()->is_visible());
    ASSERT_TRUE(guard.handler);
    guard.handler();  // as the guard's own thread calls it
    // The handler only queues the showing of the window. Posting the check puts it behind that
    // task; a direct check would still find the window hidden.
    desktop.post([&] {
      shown_again = desktop.window()->is_visible();
      desktop.quit(3);
    });
  });
  {
    testing_support::StderrCapture quiet;
    EXPECT_EQ(application.run(), 3);
  }
  EXPECT_TRUE(shown_again);
  // Coming back has to focus the window too, and just once.
  EXPECT_EQ(desktop.window()->focus_count(), 1);
  EXPECT_FALSE(guard.handler) << "the application lets go of the guard when its loop ends";
}

// The handle is taken by value, so it lives in the coroutine's frame for as long as the check
// runs. The promise is taken by reference and must outlive the task.
base::runtime::Task<void> deliver(
    std::promise<Result<std::optional<commands::update::UpdateInfo>>>& answer,
    base::AppHandle handle) {
  base::runtime::Task<Result<std::optional<commands::update::UpdateInfo>>> checking =
      commands::update::check_for_updates(std::move(handle));
  answer.set_value(co_await std::move(checking));
}

// A quit, from the tray or by closing the window where no tray shows, while
// the update check waits on a name the name servers never answer: the check
// ends with "cancelled" at once, the window goes before the exit handling, and
// the whole end, the runtime's included, comes before the lookup's deadline.
TEST(ApplicationQuitTest, WaitsForNoLookupAndTheWindowGoesFirst) {
  // Both ways of quitting must keep the same promises, so the whole set-up is built afresh for
  // each.
  for (const bool from_the_tray : {true, false}) {
    SCOPED_TRACE(from_the_tray ? "Quit from the tray" : "the window closed without a tray");
    // The resolver, the promise and the results are declared outside the inner block, because they
    // are read after the application and its runtime have gone.
    auto resolver = std::make_shared<testing_support::FakeResolver>();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<bool> visible_at_the_exit_handling;
    std::promise<Result<std::optional<commands::update::UpdateInfo>>> answer;
    std::future<Result<std::optional<commands::update::UpdateInfo>>> answered = answer.get_future();
    bool in_time = false;
    {
      testing_support::TestApp data({.resolver = resolver});
      ASSERT_TRUE(config::app_config::modify_config(data.handle(), [](auto& config) {
        config.update_manifest_url = "http://updates.test/version.json";
      }));
      testing_support::FakeDesktop desktop;
      NoOpener opener;
      NoAutostart autostart;
      setup::CoreHooks hooks = setup::default_hooks();
      // The hook is called during the exit handling, so it can record whether the window was still
      // visible then. It replaces the real stopping of engines.
      hooks.stop_own_engines = [&](const base::AppHandle&) {
        visible_at_the_exit_handling = desktop.window()->is_visible();
      };
      // The application shares the test data's services, so its update check asks the fake
      // resolver.
      Application application(
          {.desktop = desktop,
           .opener = opener,
           .autostart = autostart,
           .hooks = hooks,
           .data_dir = [&] { return Result<std::filesystem::path>(data.data_dir()); },
           .services = data.handle().shared_services()});
      desktop.post([&] {
        data.runtime().spawn(deliver(answer, application.handle()), "test", "[update check]");
        // Holds the step until the lookup is really under way. Quitting earlier could end the
        // check before it had anything to wait for.
        EXPECT_TRUE(resolver->await_lookups(1));
        deadline = resolver->first_deadline();
        if (from_the_tray) {
          desktop.tray()->click("quit");
        } else {
          // With no tray shown, closing the window quits instead of hiding it.
          desktop.tray()->set_shown(false);
          desktop.window()->request_close();
        }
      });
      {
        testing_support::StderrCapture quiet;
        EXPECT_EQ(application.run(), 0);
      }
      ASSERT_TRUE(deadline);
      // Asked while the application and its runtime still exist, so an answer in time comes from
      // the quit and not from their destruction.
      in_time = answered.wait_until(*deadline) == std::future_status::ready;
    }
    // Read after the block has closed, so the time includes taking down the application and the
    // runtime.
    EXPECT_LT(std::chrono::steady_clock::now(), *deadline) << "the end waited out the lookup";
    // An empty value would mean the hook was never called, and the visibility check below would
    // have nothing to judge.
    ASSERT_TRUE(visible_at_the_exit_handling);
    EXPECT_FALSE(*visible_at_the_exit_handling) << "the window stayed through the exit handling";
    ASSERT_TRUE(in_time) << "the update check waited out its lookup";
    Result<std::optional<commands::update::UpdateInfo>> checked = answered.get();
    ASSERT_FALSE(checked);
    // The message must name the cancellation as the cause, which tells it apart from a lookup that
    // ran out of time.
    EXPECT_EQ(checked.error().message,
              "Failed to fetch http://updates.test/version.json: DNS lookup for 'updates.test' "
              "failed: cancelled");
  }
}

// The application's managed states go with it, and their ends run: the
// activity log writes at its end a line logged just before the quit, whose
// save job was still waiting behind a busy blocking pool.
TEST(ApplicationStatesTest, GoWithTheApplicationAndTheLastLogLineIsWritten) {
  // With a single blocking thread, one held job is enough to keep each later one waiting.
  testing_support::TestApp data({.blocking_threads = 1});
  testing_support::FakeDesktop desktop;
  NoOpener opener;
  NoAutostart autostart;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Weak pointers watch the states without keeping them alive, so expired() tells whether anyone
  // else still does.
  std::weak_ptr<core::logs::LogManager> logs;
  std::weak_ptr<core::stats::StatsManager> stats;
  std::weak_ptr<commands::proxy::ProxyState> proxy;
  std::weak_ptr<commands::connection_flow::Connection> connection;
  {
    Application application(
        {.desktop = desktop,
         .opener = opener,
         .autostart = autostart,
         .data_dir = [dir = data.data_dir()] { return Result<std::filesystem::path>(dir); },
         .services = data.handle().shared_services()});
    const base::AppHandle& handle = application.handle();
    desktop.post([&] {
      // The start-up clean-up is done with the blocking pool before it is held.
      handle.state<setup::StartupCleanup>().value()->wait();
      std::promise<void> holding;
      // The job takes `holding` by reference, which is sound because this step waits for it to be
      // set before going on. The shared future is copied, as the job goes on using it after the
      // step has returned.
      data.runtime().spawn_blocking(
          [&holding, released] {
            holding.set_value();
            released.wait();
          },
          "test", "[hold]");
      holding.get_future().wait();
      // This strong pointer is local to the step and is gone when the step returns, so it does not
      // delay the state's end.
      auto log = handle.state<core::logs::LogManager>().value();
      log->add_entry("info", "Logged just before the quit");
      logs = log;
      stats = handle.state<core::stats::StatsManager>().value();
      proxy = handle.state<commands::proxy::ProxyState>().value();
      connection = commands::connection_flow::Connection::of(handle).value();
      desktop.quit(0);
    });
    {
      testing_support::StderrCapture quiet;
      EXPECT_EQ(application.run(), 0);
    }
    // Checked after the loop but before the application is destroyed: the line is not on disk yet,
    // so the run itself did not save it.
    EXPECT_EQ(testing_support::read_file(data.data_dir() / "logs.json").find("just before"),
              std::string::npos)
        << "the save job is held";
  }
  // The application's scope has closed while the blocking pool is still held, so the states must
  // not need that pool in order to go.
  EXPECT_TRUE(logs.expired());
  EXPECT_TRUE(stats.expired());
  EXPECT_TRUE(proxy.expired());
  EXPECT_TRUE(connection.expired());
  // Lets the held job finish, now that the checks which needed the pool busy are done.
  release.set_value();
  auto written =
      config::storage::read_json<std::vector<core::logs::LogEntry>>(data.data_dir() / "logs.json");
  ASSERT_TRUE(written);
  ASSERT_FALSE(written->empty());
  // The line has to be the last entry, not merely present.
  EXPECT_EQ(written->back().message, "Logged just before the quit");
}

// Start-up reads the engine's digest (where that keeps nobody from changing
// the file), so the page's first connect finds it remembered and reads the
// engine file no more.
TEST(ApplicationEngineDigestTest, TheFirstConnectAfterStartUpReadsTheEngineFileNoMore) {
  // Where holding the file already blocks changes, start-up does no reading, and the hook below
  // would have nothing to show.
  if (platform::hold_blocks_changes()) GTEST_SKIP() << "nothing is read at start-up here";
  testing_support::TestApp data;
  testing_support::FakeDesktop desktop;
  NoOpener opener;
  NoAutostart autostart;
  std::promise<void> read;
  setup::CoreHooks hooks = setup::default_hooks();
  // The capture copies the real hook before the assignment replaces it, so the wrapper can call it
  // and then signal that the reading is done. A promise can be set only once, so a second call of
  // the hook would throw.
  hooks.read_engine_digest = [real = hooks.read_engine_digest, &read](const base::AppHandle& app) {
    real(app);
    read.set_value();
  };
  std::weak_ptr<commands::connection_flow::Connection> connection;
  {
    Application application(
        {.desktop = desktop,
         .opener = opener,
         .autostart = autostart,
         .hooks = hooks,
         .data_dir = [dir = data.data_dir()] { return Result<std::filesystem::path>(dir); },
         .services = data.handle().shared_services()});
    const base::AppHandle& handle = application.handle();
    // The id "a" is the one the page's connect message names below.
    ASSERT_TRUE(server::add_server(handle, testing_support::ss_server("a")));
    // A free port for the proxy keeps the test clear of the default port, which another program
    // may be using.
    const std::uint16_t port = testing_support::free_loopback_ports(1)[0];
    ASSERT_TRUE(config::app_config::modify_config(handle, [&](auto& config) {
      config.proxy_port = port;
      config.tun_mode = false;
    }));
    // The controller on a port of this process's too, not the program's 9090.
    testing_support::prefer_reserved_controller_port(
        *handle.state<commands::connection_flow::EngineOps>().value());
    // Only the connection is watched weakly; the strong engine pointer below ends with the block.
    connection = commands::connection_flow::Connection::of(handle).value();
    auto engine = handle.state<commands::sidecar_commands::SidecarState>().value();

    std::size_t after_start_up = 0;
    std::size_t after_connect = 0;
    std::uint16_t controller = 0;
    std::string connected;
    std::string disconnected;
    desktop.post([&] {
      // The count is taken once start-up has read the digest. Connecting earlier could make the
      // connect do the reading itself.
      read.get_future().wait();
      after_start_up = engine->ENGINE_DIGESTS.readings();
      application.handle_page_message(
          R"({"kind":"invoke","command":"connect","args":{"serverId":"a"}})",
          [&](std::string reply) {
            // The reply can arrive on another thread. Posting it back keeps the results and the
            // next message on the UI thread, and `reply` is copied because the task runs later.
            desktop.post([&, reply] {
              connected = reply;
              after_connect = engine->ENGINE_DIGESTS.readings();
              controller = engine->CLASH_API_PORT;
              // The disconnect is sent from inside the connect's reply, so it cannot overtake the
              // connect. Its own reply is what ends the loop.
              application.handle_page_message(
                  R"({"kind":"invoke","command":"disconnect","args":{}})", [&](std::string text) {
                    desktop.post([&, text] {
                      disconnected = text;
                      desktop.quit(0);
                    });
                  });
            });
          });
    });
    {
      testing_support::StderrCapture quiet;
      EXPECT_EQ(application.run(), 0);
    }
    EXPECT_EQ(connected, R"({"ok":null})");
    EXPECT_EQ(disconnected, R"({"ok":null})");
    EXPECT_EQ(after_start_up, 1u);
    // The count staying at 1 is the point of the test: start-up made the single reading, and the
    // connect added none.
    EXPECT_EQ(after_connect, 1u) << "the connect found the digest start-up read";
    // Confirms that the engine's controller used a port reserved for this test process.
    EXPECT_TRUE(testing_support::reserved_by_this_process(controller)) << controller;
  }
  // The tasks the connect left (the snapshot ticker sleeping out its first
  // wait) keep nothing of the application once it has gone.
  EXPECT_TRUE(testing_support::eventually([&] { return connection.expired(); }));
}

// Each refused row breaks one rule: a release build, no value, an empty value, no port, a scheme
// other than http, or a host off the loopback interface. The last row is a local network address,
// which does not count as loopback.
TEST(DevPageUrlTest, HonouredOnlyInDebugBuildsAndOnLoopback) {
  struct Row {
    bool debug;
    const char* value;
    std::optional<std::string> url;
  };
  const Row rows[] = {
      {true, "http://127.0.0.1:1420/", "http://127.0.0.1:1420/"},
      {true, "http://localhost:1420", "http://localhost:1420/"},
      {false, "http://127.0.0.1:1420/", std::nullopt},
      {true, nullptr, std::nullopt},
      {true, "", std::nullopt},
      {true, "http://127.0.0.1/", std::nullopt},
      {true, "https://127.0.0.1:1420/", std::nullopt},
      {true, "http://example.org:1420/", std::nullopt},
      {true, "http://192.168.1.5:1420/", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    EXPECT_EQ(dev_page_url(row.debug, row.value), row.url);
  }
}

}  // namespace
}  // namespace lib
