#include "commit/fold_pool.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "tests/commit/fold_config.h"

namespace morvat {
namespace {

using testing::fold_config;

using T = ColumnType;

// A table of `columns` physical columns of one type, passed through, with H
// helper polynomials.
FoldTableInput table(uint64_t num_vars, uint64_t columns, T type = T::B32, uint64_t helpers = 0, bool zk = false) {
  const std::vector<T> layout(columns, type);
  const std::vector<uint8_t> marks(columns, 0);
  Result<RingSwitchPlan> plan = RingSwitchPlan::create(layout, std::nullopt, zk ? 1 : 0, helpers, marks);
  if (!plan) ADD_FAILURE() << plan.error().message();
  return {std::move(plan).value(), num_vars};
}

FoldPool must_layout(std::vector<FoldTableInput> tables, const ProofConfig& c) {
  Result<FoldPool> pool = FoldPool::layout(std::move(tables), c);
  if (!pool) ADD_FAILURE() << pool.error().message();
  return std::move(pool).value();
}

// Invariants every layout keeps: unit t is table t's first trace unit, the
// runs of a table tile its packed columns, every present claim slot points
// into its unit's columns, each claim layer belongs to one unit and holds a
// column at most once, layers are numbered without gaps, and the block
// challenge count is the largest vars - log_rows.
void check_invariants(const FoldPool& pool) {
  const size_t t_count = pool.tables.size();
  ASSERT_GE(pool.trace_runs.size(), t_count);
  for (size_t t = 0; t < t_count; ++t) {
    EXPECT_EQ(pool.trace_runs[t].table, t);
    std::vector<TraceRun> runs = {pool.trace_runs[t]};
    const TableFold& tf = pool.tables[t];
    for (uint64_t u = tf.extra_begin; u < tf.extra_end; ++u) runs.push_back(pool.trace_runs[u]);
    uint64_t next = 0;
    for (const TraceRun& r : runs) {
      EXPECT_EQ(r.table, t);
      EXPECT_EQ(r.start, next);
      next = r.end;
    }
    EXPECT_EQ(next, tf.plan.packed_units.size());
  }
  uint64_t max_block = 0;
  for (const FoldUnit& u : pool.params.units) max_block = std::max(max_block, u.vars - u.log_rows);
  EXPECT_EQ(pool.block_challenges, max_block);
  std::vector<std::optional<uint64_t>> layer_unit(pool.claim_layer_count);
  std::set<std::pair<uint64_t, uint64_t>> layer_columns;
  for (const TableFold& tf : pool.tables) {
    ASSERT_EQ(tf.slots.size(), tf.plan.claim_slots.size());
    for (const ClaimSlot& s : tf.slots) {
      if (!s.present) continue;
      const FoldUnit& u = pool.params.units[s.unit];
      EXPECT_LT(s.column, uint64_t{1} << u.log_columns);
      ASSERT_LT(s.layer, pool.claim_layer_count);
      if (layer_unit[s.layer]) {
        EXPECT_EQ(*layer_unit[s.layer], s.unit);
      }
      layer_unit[s.layer] = s.unit;
      EXPECT_TRUE(layer_columns.insert({s.layer, s.column}).second);
    }
  }
  for (const auto& u : layer_unit) EXPECT_TRUE(u.has_value());
}

TEST(FoldPool, WorkedLayout) {
  FoldPool pool = must_layout({[] { return table(10, 6); }()}, fold_config(2, 3, 1, 100));
  const FoldParams& p = pool.params;
  ASSERT_EQ(p.units.size(), 3u);
  EXPECT_EQ(pool.trace_runs, (std::vector<TraceRun>{{0, 0, 4}, {0, 4, 5}, {0, 5, 6}}));
  const uint64_t vars[] = {12, 10, 10}, leaf_logs[] = {2, 0, 0}, log_columns[] = {2, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p.units[i].vars, vars[i]);
    EXPECT_EQ(p.units[i].leaf_log, leaf_logs[i]);
    EXPECT_EQ(p.units[i].log_columns, log_columns[i]);
    EXPECT_EQ(p.units[i].field, kUnitFieldB32);
    EXPECT_EQ(p.units[i].log_rows, 10u);
  }
  EXPECT_EQ(p.max_vars, 12u);
  EXPECT_EQ(p.final_vars, 2u);
  ASSERT_EQ(p.groups.size(), 5u);
  EXPECT_EQ(p.groups[0].units, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(p.groups[0].leaf_elements, 6u);
  EXPECT_EQ(p.groups[0].leaf_bytes, 24u);
  EXPECT_EQ(p.groups[0].log_leaves, 11u);
  EXPECT_EQ(p.groups[0].cap_level, 7u);
  const uint64_t logs[] = {9, 7, 5, 3}, caps[] = {7, 7, 5, 3};
  for (size_t j = 1; j < 5; ++j) {
    EXPECT_EQ(p.groups[j].log_leaves, logs[j - 1]);
    EXPECT_EQ(p.groups[j].cap_level, caps[j - 1]);
  }
  EXPECT_EQ(pool.extra_noise, (std::vector<uint64_t>{0, 0, 0}));
  // Claim slots: packed columns 0..3 in unit 0, 4 in unit 1, 5 in unit 2.
  const TableFold& tf = pool.tables[0];
  EXPECT_EQ(tf.extra_begin, 1u);
  EXPECT_EQ(tf.extra_end, 3u);
  EXPECT_FALSE(tf.helper.has_value());
  ASSERT_EQ(tf.slots.size(), 6u);
  // Each unit's first claim of a column is its layer 0; the units' layers follow one another.
  const ClaimSlot want[] = {{1, 0, 0, 0}, {1, 0, 1, 0}, {1, 0, 2, 0}, {1, 0, 3, 0}, {1, 1, 0, 1}, {1, 2, 0, 2}};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(tf.slots[i], want[i]) << i;
  EXPECT_EQ(pool.claim_layer_count, 3u);
  EXPECT_EQ(pool.block_challenges, 2u);
  EXPECT_EQ(tf.unit_refs(), (UnitRefs{1, 3, 0, std::nullopt}));
  EXPECT_EQ(pool.find_group(0), &p.groups[0]);
  EXPECT_EQ(pool.find_group(1), nullptr);  // no helper units without zero knowledge
  Result<const FoldGroup*> r2 = pool.round_group(2);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, &p.groups[2]);
  Result<const FoldGroup*> r0 = pool.round_group(0);
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error().message(), "Invariant violation: fo09");
  EXPECT_EQ(trace_piece_at(pool, 1), (TraceRun{0, 4, 5}));
  EXPECT_FALSE(trace_piece_at(pool, 3).has_value());
  check_invariants(pool);
}

// Layouts of tables of 17 to 20 variables, with and without zero knowledge:
// the smaller candidate is never larger than the base one, and the
// invariants hold.
TEST(FoldPool, LargerLayouts) {
  for (bool zk : {false, true}) {
    for (uint64_t nv = 17; nv <= 20; ++nv) {
      SCOPED_TRACE(::testing::Message() << "zk " << zk << " vars " << nv);
      std::vector<FoldTableInput> tables;
      tables.push_back(table(nv - 3, 5, T::B64, 2, zk));
      tables.push_back(table(nv - 2, 3, T::B8, 0, zk));
      tables.push_back(table(nv, 7, T::B32, 1, zk));
      FoldPool pool = must_layout(std::move(tables), fold_config(2, 3, 1, 30, zk));
      check_invariants(pool);
      for (const FoldUnit& u : pool.params.units) {
        if (zk) {
          EXPECT_EQ(u.field, kUnitFieldB128);
        }
        EXPECT_LE(u.vars, pool.params.max_vars);
        EXPECT_GE(u.vars + pool.params.fold_arity_log, pool.params.max_vars);
      }
      EXPECT_NE(pool.find_group(1), nullptr);  // helper units (and mask units with zk)
      if (zk) {
        size_t masks = 0;
        for (const FoldUnit& u : pool.params.units) masks += u.kind == UnitKind::Mask;
        EXPECT_EQ(masks, 2u);
        // Every non-mask unit holds its noise cells.
        for (const FoldUnit& u : pool.params.units)
          if (u.kind != UnitKind::Mask) {
            EXPECT_GE(u.noise_columns << u.log_rows, u.noise_cells);
          }
      } else {
        EXPECT_EQ(pool.extra_noise, std::vector<uint64_t>(pool.extra_noise.size(), 0));
      }
    }
  }
}

TEST(FoldPool, Refusals) {
  // num_vars + log_inv_rate = 64: before any plan is looked at.
  Result<FoldPool> big = FoldPool::layout({table(63, 1)}, fold_config(2, 3, 1, 10));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "largest polynomial has 63 variables at rate 2^-1, past the 64-bit codeword index");
  // A table without packed columns still has its (empty) main run.
  Result<FoldPool> empty = FoldPool::layout({table(4, 0)}, fold_config(2, 3, 1, 10));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->trace_runs, (std::vector<TraceRun>{{0, 0, 0}}));
  // Parameter errors of the candidates pass through.
  Result<FoldPool> arity = FoldPool::layout({table(8, 2)}, fold_config(0, 3, 1, 10));
  ASSERT_FALSE(arity);
  EXPECT_EQ(arity.error().message(), "fold_arity_log (0) must lie in 1..=4");
}

TEST(FoldPool, SplitsOnlyWhatMustBeSplit) {
  // A small table keeps one run while the large one is split; the helper
  // unit's size blocks no attempt here.
  FoldPool pool = must_layout({table(6, 2, T::B32, 1), table(10, 6)}, fold_config(2, 3, 1, 100));
  check_invariants(pool);
  const TableFold& small = pool.tables[0];
  EXPECT_EQ(small.extra_begin, small.extra_end);
  EXPECT_GT(pool.tables[1].extra_end, pool.tables[1].extra_begin);
  EXPECT_TRUE(small.helper.has_value());
  ASSERT_EQ(small.slots.size(), 3u);
  EXPECT_EQ(small.slots[2].unit, *small.helper);  // the helper polynomial
  // A helper unit larger than the target blocks the attempts: the base
  // layout stays.
  FoldPool blocked = must_layout({table(11, 1, T::B32, 4), table(10, 6)}, fold_config(2, 3, 1, 100));
  check_invariants(blocked);
  EXPECT_EQ(blocked.tables[1].extra_begin, blocked.tables[1].extra_end);
}

TEST(FoldPool, EdgeSizes) {
  // e0 = 1: only the target 0, which cannot reach a fold round; e0 = 0: no
  // attempt (and one fold round is refused).
  FoldPool one = must_layout({table(1, 1)}, fold_config(1, 0, 1, 4));
  EXPECT_EQ(one.params.max_vars, 1u);
  EXPECT_EQ(one.trace_runs.size(), 1u);
  Result<FoldPool> zero = FoldPool::layout({table(0, 1)}, fold_config(1, 0, 1, 4));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "largest polynomial has 0 variables, below one fold round of 1");
}

}  // namespace
}  // namespace morvat
