/*
 * Drives a fresh bus in each test with lambdas that record into local variables, then compares the
 * record once emit returns. No waiting or locking is needed, because emit calls everything on the
 * test's own thread. The cases pin down delivery order, payload text, name checking, throwing
 * listeners and changes made from inside a listener.
 */
#include "host/event_bus.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace host {
namespace {

TEST(EventBusTest, CoreListenersGetRawTextOnTheEmittingThreadBeforePageSinks) {
  EventBus bus;
  std::vector<std::string> seen;
  std::thread::id listener_thread;
  bus.listen("tun2proxy-died", [&](std::string_view payload) {
    listener_thread = std::this_thread::get_id();
    seen.push_back("first " + std::string(payload));
  });
  bus.listen("other-event", [&](std::string_view) { seen.push_back("wrong listener"); });
  bus.listen("tun2proxy-died",
             [&](std::string_view payload) { seen.push_back("second " + std::string(payload)); });
  bus.add_page_sink([&](std::string_view event, std::string_view payload) {
    seen.push_back("page " + std::string(event) + " " + std::string(payload));
  });

  base::json::Value payload = {{"exit_status", "1"}, {"adapter_conflict", false}};
  ASSERT_TRUE(bus.emit("tun2proxy-died", payload));

  EXPECT_EQ(listener_thread, std::this_thread::get_id());
  // exit_status is given first but adapter_conflict leads the text, as the object is written with
  // its keys sorted.
  const std::string text = R"({"adapter_conflict":false,"exit_status":"1"})";
  EXPECT_EQ(seen, (std::vector<std::string>{"first " + text, "second " + text,
                                            "page tun2proxy-died " + text}));
}

TEST(EventBusTest, StringPayloadKeepsItsQuotes) {
  EventBus bus;
  std::string seen;
  bus.listen("upstream-status-changed", [&](std::string_view payload) { seen = payload; });
  ASSERT_TRUE(bus.emit("upstream-status-changed", "down"));
  // Listeners get JSON text and not the bare string, so the four letters arrive as six characters.
  EXPECT_EQ(seen, "\"down\"");
}

TEST(EventBusTest, ListenersMayEmitAndUnsubscribeFromInside) {
  EventBus bus;
  int nested = 0;
  // Declared before listen, since the lambda captures it by reference and reads it only when the
  // event arrives.
  EventBus::ListenerId self = 0;
  self = bus.listen("outer", [&](std::string_view) {
    (void)bus.emit("inner", nullptr);
    bus.unlisten(self);
  });
  bus.listen("inner", [&](std::string_view) { ++nested; });

  ASSERT_TRUE(bus.emit("outer", nullptr));
  ASSERT_TRUE(bus.emit("outer", nullptr));
  // The first outer emit raises nested to 1 and drops the listener. The second finds no listener
  // and still succeeds, so the count stays 1.
  EXPECT_EQ(nested, 1);
}

TEST(EventBusTest, InvalidNamesReachNobody) {
  EventBus bus;
  int calls = 0;
  bus.add_page_sink([&](std::string_view, std::string_view) { ++calls; });
  // An empty name, a space, a quote, a control character and bytes outside ASCII. The sink
  // receives every event, so it would count one that slipped through.
  for (const char* name : {"", "has space", "quote\"", "new\nline", "emoji-\xF0\x9F\x98\x80"}) {
    SCOPED_TRACE(name);
    auto result = bus.emit(name, nullptr);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("invalid event name"), std::string::npos);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(is_valid_event_name("plugin:window/close_requested"));
}

TEST(EventBusTest, ThrowingListenerIsLoggedAndTheRestStillRun) {
  base::log::CaptureSink capture;
  EventBus bus;
  bool later_ran = false;
  // The throwing listener subscribes first, so later_ran proves that the loop went on after it.
  bus.listen("tray-action", [](std::string_view) { throw std::runtime_error("boom"); });
  bus.listen("tray-action", [&](std::string_view) { later_ran = true; });

  ASSERT_TRUE(bus.emit("tray-action", "quit"));
  EXPECT_TRUE(later_ran);
  EXPECT_TRUE(capture.contains(base::log::Level::Error, "listener of tray-action failed: boom"));
}

TEST(EventBusTest, HandleEmitterEmitsOnTheBus) {
  EventBus bus;
  std::string seen;
  bus.listen("traffic-stats", [&](std::string_view payload) { seen = payload; });
  // The directory callback just returns an error, as emitting needs no directory.
  base::AppHandle app([] { return Result<std::filesystem::path>(Error{"no directory"}); },
                      bus.emitter());

  ASSERT_TRUE(app.emit("traffic-stats", {{"upload", 1}, {"download", 2}}));
  EXPECT_EQ(seen, R"({"download":2,"upload":1})");
}

}  // namespace
}  // namespace host
