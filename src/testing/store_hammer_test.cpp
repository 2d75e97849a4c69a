#include "testing/store_hammer.h"

#include <gtest/gtest.h>

namespace {

// Rounds of outside edits against each store's additions, every way the
// editor can meet a write four times over: no addition that replied ok is
// missing after any round, and every version the editor wrote is in the file
// or kept aside as written. The program store_hammer runs the same for as
// many rounds as asked.
TEST(StoreHammerTest, OutsideEditsLoseNoAdditionAndNoHandEdit) {
  const auto figures = testing_support::hammer::run(20);
  const std::string table = testing_support::hammer::table(figures);
  ASSERT_EQ(figures.size(), 7u);
  for (const auto& store : figures) {
    SCOPED_TRACE(store.store);
    EXPECT_EQ(store.saved, store.rounds) << table;
    EXPECT_EQ(store.additions_lost, 0u) << table;
    EXPECT_EQ(store.edits_lost, 0u) << table;
    EXPECT_EQ(store.edits, store.rounds) << table;
  }
}

}  // namespace
