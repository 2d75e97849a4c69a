#include "core/app_handle.h"

#include <gtest/gtest.h>

#include "testing/test_app.h"

namespace core::app_handle {
namespace {

// One test: the slot is process-wide and is never cleared.
TEST(AppHandleSlotTest, EmptyUntilSetThenKeepsTheFirstHandle) {
  EXPECT_FALSE(try_get().has_value());

  testing_support::TestApp first;
  testing_support::TestApp second;
  set(first.handle());
  set(second.handle());

  auto stored = try_get();
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->emit("system-proxy-error", nullptr));
  EXPECT_EQ(first.events().size(), 1u);
  EXPECT_TRUE(second.events().empty());
}

}  // namespace
}  // namespace core::app_handle
