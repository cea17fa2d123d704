// The claim bookkeeping a table's outer part reads of its ring-switch plan:
// next-row slots and the packing entries of columns whose whole copy shares a
// packed column.

#include <gtest/gtest.h>

#include "commit/outer/proved_table.h"

namespace morvat {
namespace {

TEST(ProvedTable, PackingEntriesOfSharedWholeColumns) {
  // Two B16 columns passed through (whole copies, since they are also
  // expanded) and expanded into bits that share one bit unit.
  const std::vector<ColumnType> layout = {ColumnType::B16, ColumnType::B16};
  const std::vector<ExpanderEntryRecord> entries = {
      {EntryListKind::PassThrough, ColumnType::B16, 2, 2},
      {EntryListKind::ReusedExpandBits, ColumnType::B16, 0, 2},
  };
  std::vector<uint8_t> marks(2 + 32, 0);
  marks[0] = 1;  // the first whole copy read at the next row
  for (bool packing : {false, true}) {
    Result<RingSwitchPlan> plan = RingSwitchPlan::build(layout, entries, 1, 0, marks, packing);
    ASSERT_TRUE(plan) << plan.error().message();
    const std::vector<PackingEntry> packed = table_packing_entries(*plan);
    if (!packing) {
      // Each column keeps its own packed column: nothing to tie.
      EXPECT_TRUE(packed.empty());
      continue;
    }
    ASSERT_EQ(packed.size(), 2u);
    EXPECT_EQ(packed[0], (PackingEntry{0, 2, 16}));
    EXPECT_EQ(packed[1], (PackingEntry{1, 18, 16}));
    // The flagged whole copy flags, through its whole link, the bit unit it is
    // packed into (all 32 bits); noise units are always flagged.
    const std::vector<NextRowSlot> next = table_next_row_slots(*plan);
    ASSERT_EQ(next.size(), plan->next_row_slots.size());
    uint64_t present = 0;
    for (size_t i = 0; i < next.size(); ++i) {
      EXPECT_EQ(next[i].has_value(), plan->next_row_slots[i].present != 0) << i;
      if (next[i]) {
        EXPECT_EQ(*next[i], present++) << i;
      }
    }
    EXPECT_EQ(present, plan->num_next_row_slots);
    EXPECT_TRUE(next[0] && next[2] && next[33] && next[34]);
    EXPECT_FALSE(next[1]);
  }
}

}  // namespace
}  // namespace morvat
