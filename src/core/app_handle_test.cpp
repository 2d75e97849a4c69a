#include "core/app_handle.h"

#include <gtest/gtest.h>

#include "testing/test_app.h"

namespace core::app_handle {
namespace {

// One test: the slot is process-wide. It keeps its first handle while that
// application lives, and does not keep it alive: its managed states go with
// its last handle, and the slot takes the next application's.
TEST(AppHandleSlotTest, EmptyUntilSetThenKeepsTheFirstHandleWhileItLives) {
  EXPECT_FALSE(try_get().has_value());

  std::weak_ptr<int> state;
  {
    testing_support::TestApp first;
    testing_support::TestApp second;
    auto managed = std::make_shared<int>(1);
    state = managed;
    first.handle().states().manage(std::move(managed));
    set(first.handle());
    set(second.handle());

    auto stored = try_get();
    ASSERT_TRUE(stored.has_value());
    ASSERT_TRUE(stored->emit("system-proxy-error", nullptr));
    EXPECT_EQ(first.events().size(), 1u);
    EXPECT_TRUE(second.events().empty());
  }
  EXPECT_TRUE(state.expired());
  EXPECT_FALSE(try_get().has_value());

  testing_support::TestApp next;
  set(next.handle());
  auto stored = try_get();
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->emit("system-proxy-error", nullptr));
  EXPECT_EQ(next.events().size(), 1u);
}

}  // namespace
}  // namespace core::app_handle
