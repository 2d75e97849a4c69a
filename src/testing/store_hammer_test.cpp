#include "testing/store_hammer.h"

#include <gtest/gtest.h>

#include "config/storage.h"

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

// Rounds of an editor running free (no write hook: it starts at a moment of
// its own in each change and saves in place, through a temporary, by
// deleting and writing anew, or partly for a while) against each store's
// additions, updates and removals: no change that replied ok and no record is
// lost, every change replies ok or "Not saved: ...", no file is left
// unparsable, and the copies kept aside stay within their bound. The program
// store_hammer --free runs the same for as many rounds as asked.
TEST(StoreHammerTest, AnEditorRunningFreeLosesNoChangeAndNoRecord) {
  const auto figures = testing_support::hammer::run_free(40);
  const std::string table = testing_support::hammer::free_table(figures);
  ASSERT_EQ(figures.size(), 7u);
  for (const auto& store : figures) {
    SCOPED_TRACE(store.store);
    EXPECT_EQ(store.changes_lost, 0u) << table;
    EXPECT_EQ(store.records_lost, 0u) << table;
    EXPECT_EQ(store.left_damaged, 0u) << table;
    EXPECT_EQ(store.failed, 0u) << table;
    EXPECT_LE(store.copies_at_most, config::storage::OUTSIDE_COPIES_KEPT) << table;
  }
}

}  // namespace
