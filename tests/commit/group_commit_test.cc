#include "commit/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>

#include "commit/fold_prover.h"
#include "tests/commit/fold_config.h"
#include "tests/commit/fold_instance.h"
#include "tests/support/merkle_verifier.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

using testing::fold_config;

FoldPool pool_of(uint64_t num_vars, uint64_t columns, const ProofConfig& c) {
  const std::vector<ColumnType> layout(columns, ColumnType::B32);
  const std::vector<uint8_t> marks(columns, 0);
  Result<RingSwitchPlan> plan = RingSwitchPlan::create(layout, std::nullopt, 0, 0, marks);
  EXPECT_TRUE(plan.ok());
  std::vector<FoldTableInput> tables;
  tables.push_back({std::move(plan).value(), num_vars});
  Result<FoldPool> pool = FoldPool::layout(std::move(tables), c);
  EXPECT_TRUE(pool.ok()) << (pool.ok() ? "" : pool.error().message());
  return std::move(pool).value();
}

// The committed root against a naive one: every coset encoded whole, every
// leaf hashed with its tag one by one, the whole tree level by level; on one
// thread and on many.
TEST(GroupCommit, RootEqualsNaiveRoot) {
  struct Case {
    uint64_t num_vars, columns;
    ProofConfig c;
    uint64_t omitted;  // the subtrees' height
    uint64_t left_out;  // levels the stored tree leaves out
  };
  for (const Case& tc : {Case{10, 6, fold_config(2, 3, 1, 100), 0, 0}, Case{18, 1, fold_config(2, 3, 1, 4), 1, 3}}) {
    SCOPED_TRACE(tc.num_vars);
    const FoldPool pool = pool_of(tc.num_vars, tc.columns, tc.c);
    const FoldGroup& g = *pool.find_group(0);
    EXPECT_EQ(merkle_omitted_levels(g.log_leaves, g.cap_level, pool.params.log_inv_rate), tc.omitted);
    EXPECT_EQ(group_tree_omitted_levels(g.log_leaves, g.cap_level, pool.params.log_inv_rate), tc.left_out);
    const testing::FoldUnits units = testing::make_fold_units(pool.params, 5);
    const testing::Node want = testing::naive_root(testing::group_leaf_rows(pool.params, g, units), kFoldGroupLeafTag);
    for (size_t threads : {size_t{1}, size_t{6}}) {
      Result<MerkleTree> tree =
          test::on_threads(threads, [&] { return commit_polynomials(pool, g, units.group_streams(g), nullptr); });
      ASSERT_TRUE(tree) << tree.error().message();
      EXPECT_EQ(tree->root(), want);
      EXPECT_EQ(tree->omitted_levels(), tc.left_out);
      EXPECT_EQ(tree->leaf_count(), uint64_t{1} << g.log_leaves);
    }
  }
}

// The group's root against the naive one, on one thread and on many; the
// units' shares of a leaf and fields counted.
void check_group_root(const ProofConfig& c, const std::vector<FoldUnitSpec>& specs, uint64_t seed,
                      size_t shares_at_least, size_t fields_count) {
  Result<FoldParams> params = fold_group_params(c, specs);
  ASSERT_TRUE(params) << params.error().message();
  FoldPool pool;
  pool.params = std::move(params).value();
  const FoldGroup& g = pool.params.groups[0];
  std::set<uint64_t> shares, fields;
  for (uint64_t u : g.units) {
    shares.insert(pool.params.units[u].leaf_log);
    fields.insert(pool.params.units[u].field);
  }
  EXPECT_GE(shares.size(), shares_at_least);
  EXPECT_EQ(fields.size(), fields_count);
  const testing::FoldUnits units = testing::make_fold_units(pool.params, seed);
  const testing::Node want = testing::naive_root(testing::group_leaf_rows(pool.params, g, units), kFoldGroupLeafTag);
  for (size_t threads : {size_t{1}, size_t{7}}) {
    Result<MerkleTree> tree =
        test::on_threads(threads, [&] { return commit_polynomials(pool, g, units.group_streams(g), nullptr); });
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(tree->root(), want) << "threads " << threads;
  }
}

// A group of units of every field, above and below one MiB, with several
// shares of the leaf: the root equals the naive one on one thread and on
// many. The first unit's transform has a second group of layers, and its
// coset (16 MiB) is encoded in two parts.
TEST(GroupCommit, UnitsOfEveryFieldAndShareEqualTheNaiveRoot) {
  check_group_root(fold_config(2, 3, 1, 4),
                   {{20, 1, 0, UnitKind::Trace, 1}, {12, 1, 0, UnitKind::Trace, 1}, {19, 1, 0, UnitKind::Trace, 0},
                    {16, 0, 0, UnitKind::Trace, 0}, {16, 1, 0, UnitKind::Trace, 2}},
                   13, 3, 3);
}

// A unit of 32 MiB of cells (four parts) beside one of one MiB (whole, its
// ranges inside a part) and a small one.
TEST(GroupCommit, UnitsInFourPartsEqualTheNaiveRoot) {
  check_group_root(fold_config(2, 3, 1, 4),
                   {{21, 1, 0, UnitKind::Trace, 1}, {17, 1, 0, UnitKind::Trace, 0}, {10, 0, 0, UnitKind::Trace, 2}},
                   17, 2, 3);
}

// Two units encoded by parts, in four and in two: the second starts its
// part at every other part of the group.
TEST(GroupCommit, UnitsOfDifferentPartCountsEqualTheNaiveRoot) {
  check_group_root(fold_config(2, 3, 1, 4),
                   {{21, 1, 0, UnitKind::Trace, 1}, {21, 1, 0, UnitKind::Trace, 0}, {10, 0, 0, UnitKind::Trace, 2}},
                   23, 1, 3);
}

// Subtree roots of every height, counts that are and are not a whole number
// of the batches hashed together, from a subtree inside the sources: each
// root equals the naive root of its leaf rows, on one thread and on many.
TEST(GroupCommit, SubtreeRootsEqualNaiveRoots) {
  std::mt19937_64 gen(12);
  for (uint64_t s : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{5}, uint64_t{6}}) {
    for (size_t count : {size_t{8}, size_t{13}, size_t{77}}) {
      SCOPED_TRACE(::testing::Message() << "height " << s << " count " << count);
      const uint64_t w = uint64_t{1} << s, first = 2, rows = (first + count) * w;
      std::vector<uint8_t> a(rows * 32), b(rows * 8);
      for (auto& x : a) x = static_cast<uint8_t>(gen());
      for (auto& x : b) x = static_cast<uint8_t>(gen());
      const RowSource sources[] = {{a.data(), a.size(), 32}, {b.data(), b.size(), 8}};
      for (size_t threads : {size_t{1}, size_t{6}}) {
        std::vector<Digest> roots(count);
        test::on_threads(threads, [&] { hash_subtree_roots(sources, kFoldGroupLeafTag, s, first, roots); });
        for (size_t t = 0; t < count; ++t) {
          std::vector<std::vector<uint8_t>> leaf_rows;
          for (uint64_t r = (first + t) * w; r < (first + t + 1) * w; ++r) {
            std::vector<uint8_t> row(a.begin() + r * 32, a.begin() + (r + 1) * 32);
            row.insert(row.end(), b.begin() + r * 8, b.begin() + (r + 1) * 8);
            leaf_rows.push_back(std::move(row));
          }
          ASSERT_EQ(roots[t], testing::naive_root(leaf_rows, kFoldGroupLeafTag)) << t;
        }
      }
    }
  }
}

TEST(GroupCommit, RefusalsAndCancellation) {
  const FoldPool pool = pool_of(10, 6, fold_config(2, 3, 1, 100));
  const FoldGroup& g = *pool.find_group(0);
  const testing::FoldUnits units = testing::make_fold_units(pool.params, 6);
  std::vector<const MaskStream*> streams = units.group_streams(g);
  std::atomic<uint8_t> cancel{1};
  Result<MerkleTree> cancelled = commit_polynomials(pool, g, streams, &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancellation());
  // Streams that do not match the units: before any work.
  streams.pop_back();
  Result<MerkleTree> fewer = commit_polynomials(pool, g, streams, nullptr);
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error().message(), "Invariant violation: fo08");
  streams = units.group_streams(g);
  std::swap(streams[0], streams[1]);  // 12 and 10 variables
  EXPECT_EQ(commit_polynomials(pool, g, streams, nullptr).error().message(), "Invariant violation: fo08");
}

// A unit of zero variables (one cell) commits as its constant on every coset
// and opens like any other.
TEST(GroupCommit, OneCellUnitCommitsAndOpens) {
  const ProofConfig c = fold_config(1, 0, 1, 4);
  const std::vector<FoldUnitSpec> specs = {{1, 0, 0, UnitKind::Trace, 2}, {0, 0, 0, UnitKind::Trace, 2}};
  Result<FoldParams> params = fold_group_params(c, specs);
  ASSERT_TRUE(params) << params.error().message();
  FoldPool pool;
  pool.params = std::move(params).value();
  ASSERT_EQ(pool.params.units[1].vars, 0u);
  const FoldGroup& g = pool.params.groups[0];
  const testing::FoldUnits units = testing::make_fold_units(pool.params, 7);
  const auto rows = testing::group_leaf_rows(pool.params, g, units);
  Result<MerkleTree> tree = commit_polynomials(pool, g, units.group_streams(g), nullptr);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->root(), testing::naive_root(rows, kFoldGroupLeafTag));
  const std::vector<uint64_t> leaves = {0, 1};
  Result<MerkleOpening> o = open_group_queries(pool, g, units.group_streams(g), *tree, leaves);
  ASSERT_TRUE(o) << o.error().message();
  auto root = testing::opening_root(tree->leaf_count(), c.num_queries, leaves, g.leaf_bytes, kFoldGroupLeafTag,
                                    o->values, o->siblings, o->cap);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, tree->root());
}

// Openings of committed groups, with and without left-out levels, verify and
// carry the naive leaf rows.
TEST(GroupCommit, OpeningsVerify) {
  std::mt19937_64 gen(8);
  for (uint64_t nv : {uint64_t{10}, uint64_t{18}}) {
    const ProofConfig c = nv == 10 ? fold_config(2, 3, 1, 100) : fold_config(2, 3, 1, 4);
    const FoldPool pool = pool_of(nv, nv == 10 ? 6 : 1, c);
    const FoldGroup& g = *pool.find_group(0);
    const testing::FoldUnits units = testing::make_fold_units(pool.params, 9);
    Result<MerkleTree> tree = commit_polynomials(pool, g, units.group_streams(g), nullptr);
    ASSERT_TRUE(tree);
    const auto rows = testing::group_leaf_rows(pool.params, g, units);
    std::vector<uint64_t> queries(c.num_queries);
    for (auto& q : queries) q = gen() % tree->leaf_count();
    const std::vector<uint64_t> leaves = group_query_leaves(queries, pool.params.fold_arity_log, 1);
    Result<MerkleOpening> o = open_group_queries(pool, g, units.group_streams(g), *tree, leaves);
    ASSERT_TRUE(o) << o.error().message();
    auto root = testing::opening_root(tree->leaf_count(), c.num_queries, leaves, g.leaf_bytes, kFoldGroupLeafTag,
                                      o->values, o->siblings, o->cap);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(*root, tree->root());
    for (size_t i = 0; i < leaves.size(); ++i)
      EXPECT_TRUE(std::equal(rows[leaves[i]].begin(), rows[leaves[i]].end(), o->values.begin() + i * g.leaf_bytes));
  }
}

// The levels left out: the subtrees', then enough to keep 2^14 stored
// digests, never past the cap level nor the rate, nor to subtrees of more
// than 2^10 leaves.
TEST(GroupCommit, LeftOutLevels) {
  struct Case {
    uint64_t log_leaves, cap, rate, left_out;
  } cases[] = {{10, 7, 1, 0}, {16, 7, 1, 2}, {17, 7, 1, 3}, {20, 7, 1, 6}, {22, 7, 2, 8}, {25, 7, 2, 10},
               {26, 7, 2, 10}, {22, 17, 2, 5}, {22, 7, 15, 7}, {30, 7, 1, 10}};
  for (const Case& c : cases)
    EXPECT_EQ(group_tree_omitted_levels(c.log_leaves, c.cap, c.rate), c.left_out)
        << c.log_leaves << " " << c.cap << " " << c.rate;
}

// A tree that keeps only its upper levels opens, on one thread and on many,
// exactly as the whole tree over the naive leaf rows: the same values,
// siblings and cap.
TEST(GroupCommit, OpeningsEqualTheWholeTreesOpenings) {
  std::mt19937_64 gen(15);
  const ProofConfig c = fold_config(2, 3, 1, 4);
  const FoldPool pool = pool_of(18, 1, c);
  const FoldGroup& g = *pool.find_group(0);
  const uint64_t s = merkle_omitted_levels(g.log_leaves, g.cap_level, pool.params.log_inv_rate);
  ASSERT_GT(group_tree_omitted_levels(g.log_leaves, g.cap_level, pool.params.log_inv_rate), s);
  const testing::FoldUnits units = testing::make_fold_units(pool.params, 16);
  const auto rows = testing::group_leaf_rows(pool.params, g, units);
  std::vector<Digest> leaf_digests;
  for (const auto& r : rows) leaf_digests.push_back(testing::hash_leaf(r, kFoldGroupLeafTag));
  const MerkleTree full = MerkleTree::build_layers(leaf_digests);
  for (size_t threads : {size_t{1}, size_t{6}}) {
    Result<MerkleTree> tree =
        test::on_threads(threads, [&] { return commit_polynomials(pool, g, units.group_streams(g), nullptr); });
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(tree->root(), full.root());
    for (int trial = 0; trial < 3; ++trial) {
      std::vector<uint64_t> queries(c.num_queries + trial * 50);
      for (auto& q : queries) q = gen() % tree->leaf_count();
      const std::vector<uint64_t> leaves = group_query_leaves(queries, pool.params.fold_arity_log, 1);
      std::vector<uint64_t> groups(leaves.begin(), leaves.end());
      sort_unique_indices(groups);
      std::vector<uint8_t> group_rows;
      for (uint64_t l : groups) group_rows.insert(group_rows.end(), rows[l].begin(), rows[l].end());
      const RowSource src{group_rows.data(), group_rows.size(), g.leaf_bytes};
      Result<MerkleOpening> want = full.prove_batch(c.num_queries, {&src, 1}, kFoldGroupLeafTag, groups, 1, leaves);
      Result<MerkleOpening> got = test::on_threads(
          threads, [&] { return open_group_queries(pool, g, units.group_streams(g), *tree, leaves); });
      ASSERT_TRUE(want) << want.error().message();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *want) << threads << " " << trial;
    }
  }
}

}  // namespace
}  // namespace morvat
