/*
 * Checks that ManagedStates names a missing type in its error, keeps the first instance registered
 * for a type, and is shared by copies of an AppHandle.
 */
#include "base/managed_states.h"

#include <gtest/gtest.h>

#include "base/app_handle.h"

namespace some_module {
struct ProxyState {
  int value = 0;
};
}  // namespace some_module

namespace base {
namespace {

TEST(ManagedStatesTest, MissingStateNamesItsType) {
  ManagedStates states;
  auto missing = states.get<some_module::ProxyState>();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "state some_module::ProxyState not managed");
}

TEST(ManagedStatesTest, FirstRegistrationWinsAndEveryHandleCopySeesIt) {
  AppHandle app([] { return Result<std::filesystem::path>(Error{"none"}); },
                [](std::string_view, const json::Value&) { return Result<void>(); });
  const AppHandle copy = app;

  EXPECT_TRUE(app.states().manage(std::make_shared<some_module::ProxyState>(1)));
  // Registering through the copy is refused because the original handle already holds this type;
  // the value read below therefore stays 1.
  EXPECT_FALSE(copy.states().manage(std::make_shared<some_module::ProxyState>(2)));

  auto state = copy.state<some_module::ProxyState>();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->value, 1);
  EXPECT_FALSE(copy.state<int>());
}

}  // namespace
}  // namespace base
