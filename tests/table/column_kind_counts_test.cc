/*
 * Checks that has_non_b128_column is false for a pool without tables and for one whose tables hold
 * only B128 units, and true once a single table has a narrow unit, even when it comes last.
 */
#include "table/column_kind_counts.h"

#include <gtest/gtest.h>

namespace morvat {
namespace {

TEST(ColumnKindCounts, AnyNarrowUnitOfAnyTable) {
  FoldPool pool;
  EXPECT_FALSE(has_non_b128_column(pool));
  const std::vector<uint8_t> marks(2, 0);
  const std::vector<ColumnType> wide = {ColumnType::B128, ColumnType::B128};
  const std::vector<ColumnType> narrow = {ColumnType::B128, ColumnType::Bit};
  TableFold a, b;
  a.plan = RingSwitchPlan::create(wide, std::nullopt, 0, 0, marks).value();
  b.plan = RingSwitchPlan::create(narrow, std::nullopt, 0, 0, marks).value();
  pool.tables = {a, a};
  EXPECT_FALSE(has_non_b128_column(pool));
  pool.tables = {a, b};
  EXPECT_TRUE(has_non_b128_column(pool));
}

}  // namespace
}  // namespace morvat
