/*
 * Tests single traffic samples and the whole polling loop against a scripted local HTTP server
 * that plays the engine's controller. The fixture joins an application, a connection record and an
 * engine record whose port points at that server. Single samples go straight through poll_traffic,
 * while the loop tests run run_poller until it ends by itself. In several of them the route
 * handler steers the run: it counts requests or changes the connection state, which decides at
 * which sample the poller stops. Results are read from the connection record and the emitted
 * events.
 */
#include "core/activity/traffic.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "commands/connection_flow/connection_flow.h"
#include "core/engine/sidecar.h"
#include "platform/local_port.h"
#include "testing/http_server.h"
#include "testing/loopback_listener.h"
#include "testing/test_app.h"

namespace core::traffic {
namespace {

using commands::connection_flow::ConnectionStateWrapper;
namespace connection_flow = commands::connection_flow;
using connection::TrafficFigures;
using testing_support::ScriptedResponse;

// GoogleTest builds a new fixture for each test, so totals, recorded events and the poller slot's
// number never carry over.
class TrafficTest : public ::testing::Test {
 protected:
  TrafficTest() {
    engine_->CLASH_API_PORT = server_.port();
    app_.handle().states().manage(wrapper_);
    app_.handle().states().manage(std::make_shared<PollerSlot>());
  }

  // The poller's lookup of the engine record: this test's.
  std::function<std::shared_ptr<const sidecar::SidecarLock>(const base::AppHandle&)> engine_of() {
    // The closure shares ownership of the record instead of copying it, so a later change through
    // engine_ is seen at the poller's next lookup.
    return [engine = engine_](const base::AppHandle&) { return engine; };
  }

  // A port with nobody listening, so requests are refused at once.
  static std::uint16_t closed_port() { return testing_support::closed_loopback_port(); }

  // Calls poll_traffic outside any poller, so a test sees the error text that the loop would only
  // count as a failure. The 2000 ms bound replaces the default of 5000 ms.
  Result<void> sample() {
    auto client = platform::make_http_client();
    EXPECT_TRUE(client);
    return poll_traffic(**client, wrapper_->manager, *engine_, std::chrono::milliseconds(2000));
  }

  std::vector<testing_support::EmittedEvent> named(std::string_view name) {
    std::vector<testing_support::EmittedEvent> found;
    for (auto& event : app_.events()) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }

  testing_support::TestApp app_;
  testing_support::HttpServer server_;
  std::shared_ptr<ConnectionStateWrapper> wrapper_ = std::make_shared<ConnectionStateWrapper>();
  std::shared_ptr<sidecar::SidecarLock> engine_ = std::make_shared<sidecar::SidecarLock>();
};

TEST_F(TrafficTest, OneSampleFromTheFirstLineOfTheStream) {
  struct Row {
    const char* name;
    ScriptedResponse response;
    const char* error;  // empty: success
    // Also the expected total, because each row starts from zero.
    TrafficFigures speed;
  };
  auto chunked = [](std::string body) {
    ScriptedResponse response = ScriptedResponse::text(std::move(body));
    response.framing = ScriptedResponse::Framing::Chunked;
    return response;
  };
  const Row rows[] = {
      {"plain line", chunked("{\"up\":100,\"down\":2000}\n"), "", {100, 2000}},
      {"extra keys", chunked("{\"up\":1,\"down\":2,\"conns\":3}\r\n"), "", {1, 2}},
      {"two lines, the first counts",
       chunked("{\"up\":7,\"down\":8}\n{\"up\":9,\"down\":9}\n"),
       "",
       {7, 8}},
      {"no line feed", chunked("{\"up\":3,\"down\":4}"), "", {3, 4}},
      {"missing down",
       chunked("{\"up\":1}\n"),
       "Failed to parse traffic response '{\"up\":1}': missing field `down`",
       {}},
      {"status",
       ScriptedResponse::text("nope", 404, "Not Found"),
       "Traffic poll returned status 404 Not Found",
       {}},
      {"empty body", ScriptedResponse::text(""), "Traffic stream ended unexpectedly", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Totals add up over samples. Without this, the second row would find {101, 2002} after the
    // first row's {100, 2000}, and the failing rows could not expect zero.
    wrapper_->manager.reset_traffic();
    server_.route("/traffic", row.response);
    Result<void> sampled = sample();
    if (*row.error == '\0') {
      ASSERT_TRUE(sampled) << sampled.error().message;
      EXPECT_EQ(wrapper_->manager.get_speed(), row.speed);
      EXPECT_EQ(wrapper_->manager.get_traffic(), row.speed);
    } else {
      ASSERT_FALSE(sampled);
      // Only the beginning has to match, so parser details may follow the expected text. A shorter
      // message compares unequal.
      EXPECT_EQ(sampled.error().message.substr(0, std::string_view(row.error).size()), row.error);
      // A failed sample must add nothing, not even the readable "up" of the row without "down".
      EXPECT_EQ(wrapper_->manager.get_traffic(), TrafficFigures{});
    }
  }
}

TEST_F(TrafficTest, RefusedRequestAndTheControllerSecret) {
  engine_->CLASH_API_PORT = closed_port();
  Result<void> refused = sample();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Traffic poll request failed: "))
      << refused.error().message;

  engine_->CLASH_API_PORT = server_.port();
  engine_->CLASH_API_SECRET.set("s3cret");
  server_.route("/traffic", ScriptedResponse::text("{\"up\":1,\"down\":1}\n"));
  ASSERT_TRUE(sample());
  // The refused request never reached this server, so the last recorded one is the request that
  // followed the secret's change.
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer s3cret");
}

TEST_F(TrafficTest, PollerSendsSamplesAndEndsWhenDisconnected) {
  std::atomic<int> served{0};
  // The state changes inside the third request, before its answer is returned. That sample still
  // counts, and the poller ends at the next tick without a fourth request.
  server_.route("/traffic", [&](const testing_support::RecordedRequest&) {
    // Three samples, then the connection goes away.
    if (++served == 3) wrapper_->manager.set_state(connection::DISCONNECTED);
    return ScriptedResponse::text("{\"up\":10,\"down\":20}\n");
  });
  wrapper_->manager.set_state(connection::CONNECTED);
  bool dead_called = false;
  app_.run(run_poller(app_.handle(),
                      {.period = std::chrono::milliseconds(5),
                       .on_engine_dead = [&](base::AppHandle) -> base::runtime::Task<bool> {
                         dead_called = true;
                         co_return true;
                       },
                       .connection = connection_flow::connection_of,
                       .engine = engine_of()}));
  EXPECT_EQ(served.load(), 3);
  auto stats = named("traffic-stats");
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].payload, (base::json::Value{{"upload", 10}, {"download", 20}}));
  // The event carries one sample, the record the sum: 3 x 10 and 3 x 20.
  EXPECT_EQ(wrapper_->manager.get_traffic(), (TrafficFigures{30, 60}));
  EXPECT_TRUE(named("connection-state-changed").empty());
  EXPECT_FALSE(dead_called);
}

TEST_F(TrafficTest, DeadEngineEndsInErrorAfterTheFailuresInARow) {
  // Failures that a good sample interrupts do not add up.
  std::atomic<int> served{0};
  // Requests 1 and 2 fail, 3 succeeds and sets the count back to zero, and 4 to 6 reach the limit
  // of three. If failures simply added up, the poller would stop at request 4.
  server_.route("/traffic", [&](const testing_support::RecordedRequest&) {
    ++served;
    return served == 3 ? ScriptedResponse::text("{\"up\":1,\"down\":1}\n")
                       : ScriptedResponse::text("", 500, "Internal Server Error");
  });
  server::Server active;
  active.id = "s1";
  wrapper_->manager.set_active_server(active);
  wrapper_->manager.set_state(connection::CONNECTED);
  // With no on_engine_dead given, the poller itself writes Error and clears the active server.
  app_.run(run_poller(app_.handle(), {.period = std::chrono::milliseconds(2),
                                      .failures_to_give_up = 3,
                                      .connection = connection_flow::connection_of,
                                      .engine = engine_of()}));
  EXPECT_EQ(served.load(), 6);  // two failures, a success, three failures
  EXPECT_EQ(wrapper_->manager.get_state(),
            connection::ConnectionState::error("sing-box process died"));
  EXPECT_FALSE(wrapper_->manager.get_active_server());
  auto changes = named("connection-state-changed");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].payload, "Error");
}

TEST_F(TrafficTest, ADeadEngineHandlerTakesTheConnectionDownInsteadOfThePoller) {
  server_.route("/traffic", ScriptedResponse::text("", 500, "Internal Server Error"));
  wrapper_->manager.set_state(connection::CONNECTED);
  // The first call declines (another flow holds the connection): the poller
  // goes on and asks again at the next failure. The second takes it down.
  std::vector<connection::ConnectionState> seen;
  app_.run(run_poller(app_.handle(),
                      {.period = std::chrono::milliseconds(2),
                       .failures_to_give_up = 2,
                       .on_engine_dead = [&](base::AppHandle) -> base::runtime::Task<bool> {
                         seen.push_back(wrapper_->manager.get_state());
                         // The current call is already in the list, so size 1 means the first
                         // call.
                         if (seen.size() == 1) co_return false;
                         // The text differs from the poller's own "sing-box process died", so the
                         // final state shows which of the two wrote it.
                         wrapper_->manager.set_state(connection::ConnectionState::error("gone"));
                         co_return true;
                       },
                       .connection = connection_flow::connection_of,
                       .engine = engine_of()}));
  // The poller wrote no Error of its own before or after the handler.
  EXPECT_EQ(seen, (std::vector<connection::ConnectionState>{connection::CONNECTED,
                                                            connection::CONNECTED}));
  EXPECT_EQ(wrapper_->manager.get_state(), connection::ConnectionState::error("gone"));
  auto changes = named("connection-state-changed");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].payload, "Error");
}

TEST_F(TrafficTest, NewerPollerEndsTheOlderOne) {
  server_.route("/traffic", ScriptedResponse::text("{\"up\":1,\"down\":1}\n"));
  wrapper_->manager.set_state(connection::CONNECTED);
  std::atomic<bool> older_ended{false};
  // The lambda object is a temporary that is gone before the coroutine finishes. Its data
  // therefore comes in as parameters, which live in the coroutine frame, and not as captures,
  // which would dangle.
  app_.runtime().spawn(
      [](base::AppHandle app, std::atomic<bool>& ended,
         PollerOptions options) -> base::runtime::Task<void> {
        co_await run_poller(app, std::move(options));
        ended = true;
      }(app_.handle(), older_ended,
                                {.period = std::chrono::milliseconds(5),
                                 .connection = connection_flow::connection_of,
                                 .engine = engine_of()}),
      "test", "[older]");
  // The older poller is running before the newer one starts.
  while (server_.requests().empty()) std::this_thread::yield();
  // The newer poller stops as soon as it sees the older one gone.
  server_.route("/traffic", [&](const testing_support::RecordedRequest&) {
    // Disconnecting only after the older poller has ended makes its end the condition for this
    // test to finish. If it kept running, the state would stay Connected and the test would hang.
    if (older_ended) wrapper_->manager.set_state(connection::DISCONNECTED);
    return ScriptedResponse::text("{\"up\":1,\"down\":1}\n");
  });
  // The number in the slot is taken at the call, so this poller is the newer one only because the
  // older has already made a request.
  app_.run(run_poller(app_.handle(), {.period = std::chrono::milliseconds(5),
                                      .connection = connection_flow::connection_of,
                                      .engine = engine_of()}));
  EXPECT_TRUE(older_ended.load());
}

}  // namespace
}  // namespace core::traffic
