// The deadline resolver on inputs that need no name server.

#include "platform/resolver.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ResolverTest, NumericHostsResolveToThemselves) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto v4 = platform::resolve_host("127.0.0.1", 80, deadline);
  ASSERT_TRUE(v4) << v4.error().message;
  EXPECT_EQ(*v4, std::vector<std::string>{"127.0.0.1"});
  auto v6 = platform::resolve_host("2001:db8::1", 443, deadline);
  ASSERT_TRUE(v6) << v6.error().message;
  EXPECT_EQ(*v6, std::vector<std::string>{"2001:db8::1"});
}

TEST(ResolverTest, PassedDeadlineFailsWithoutLookup) {
  auto result = platform::resolve_host("127.0.0.1", 80, std::chrono::steady_clock::now() - 1ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "lookup timed out");
}

}  // namespace
