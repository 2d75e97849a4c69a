// The system resolver on inputs that need no name server.

#include "platform/resolver.h"

#include <future>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Turns the callback interface into a blocking call: the callback fulfils the promise and get()
// waits for it. The callback refers to the local promise, so the function must not return before
// the answer has arrived.
platform::LookupResult resolve_now(platform::Resolver& resolver, const std::string& host) {
  std::promise<platform::LookupResult> answer;
  resolver.resolve(host, 80, std::chrono::steady_clock::now() + 5s,
                   [&](platform::LookupResult result) { answer.set_value(std::move(result)); });
  return answer.get_future().get();
}

TEST(ResolverTest, NumericHostsResolveToThemselves) {
  auto resolver = platform::make_system_resolver();
  ASSERT_TRUE(resolver) << resolver.error().message;
  auto v4 = resolve_now(**resolver, "127.0.0.1");
  ASSERT_TRUE(v4) << v4.error().message;
  // The whole list is compared, so a second address would fail the test too.
  EXPECT_EQ(*v4, std::vector<std::string>{"127.0.0.1"});
  auto v6 = resolve_now(**resolver, "2001:db8::1");
  ASSERT_TRUE(v6) << v6.error().message;
  EXPECT_EQ(*v6, std::vector<std::string>{"2001:db8::1"});
}

}  // namespace
