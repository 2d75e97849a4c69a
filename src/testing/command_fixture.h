#pragma once

// For tests only: the command table over a fake desktop and a test
// application (temporary data directory, its own runtime), with a call helper
// that waits for the one reply. Header-only.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json.h"
#include "host/app.h"
#include "host/event_bus.h"
#include "lib/commands.h"
#include "testing/fake_desktop.h"
#include "testing/test_app.h"

namespace lib {

class CommandFixture : public ::testing::Test {
 protected:
  explicit CommandFixture(testing_support::TestApp::Options options = {})
      : test_app_(std::move(options)), app_(desktop_, events_, test_app_.handle()) {
    manage_command_states(test_app_.handle());
  }

  // The payload of a JSON text.
  static host::bridge::Payload payload(std::string_view json) {
    auto parsed = base::json::parse(json);
    EXPECT_TRUE(parsed) << json;
    return host::bridge::Payload(parsed ? *parsed : base::json::Value());
  }

  // Calls `name` through `dispatch` (the table unless given) and waits for
  // its reply, which must come exactly once.
  Result<std::string> call(std::string_view name, const host::bridge::Payload& args) {
    auto replies = std::make_shared<std::promise<Result<std::string>>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    auto answer = replies->get_future();
    const bool found = dispatch_command(app_, name, args, [replies, count](auto reply) {
      if (count->fetch_add(1) == 0) replies->set_value(std::move(reply));
    });
    EXPECT_TRUE(found) << name;
    if (!found) return Error{"not found"};
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << ": no reply within 30 s";
      return Error{"no reply"};
    }
    Result<std::string> reply = answer.get();
    // A second reply would have come by now from a spot command.
    EXPECT_EQ(count->load(), 1) << name;
    return reply;
  }

  Result<std::string> call(std::string_view name, std::string_view json = "{}") {
    return call(name, payload(json));
  }

  testing_support::TestApp test_app_;
  testing_support::FakeDesktop desktop_;
  host::EventBus events_;
  host::App app_;
};

}  // namespace lib
