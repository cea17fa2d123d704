#include "commit/merkle_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "field/dispatch.h"
#include "field/tower_basis.h"
#include "platform/parallel.h"
#include "tests/field/kernel_levels.h"
#include "tests/support/b3sum.h"
#include "tests/support/merkle_verifier.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

// b3sum of any byte range.
template <class Bytes>
std::string b3(const Bytes& bytes) {
  return test::b3sum_hex(std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
}


std::vector<uint8_t> random_bytes(size_t n, std::mt19937_64& g) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}

std::vector<uint8_t> concat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Digest from_hex(const std::string& h) {
  Digest d;
  for (size_t i = 0; i < 32; ++i) d[i] = static_cast<uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return d;
}

// Leaf digests of rows of `width` bytes under a tag, hashed one by one.
std::vector<Digest> leaf_digests(const std::vector<uint8_t>& rows, size_t width, uint8_t tag) {
  std::vector<Digest> out(rows.size() / width);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = testing::hash_leaf(std::span<const uint8_t>(rows).subspan(i * width, width), tag);
  return out;
}

TEST(MerkleTree, AgainstB3sum) {
  // The empty tree and a one-leaf tree hash nothing.
  EXPECT_EQ(MerkleTree::build_layers({}).root(), Digest{});
  EXPECT_EQ(MerkleTree::build_layers({}).leaf_count(), 0u);
  std::mt19937_64 g(1);
  const std::vector<uint8_t> rows = random_bytes(5 * 40, g);
  std::vector<Digest> leaves;
  for (size_t i = 0; i < 5; ++i) {
    const uint8_t tag = kFoldGroupLeafTag;
    leaves.push_back(from_hex(b3(concat({std::span(rows).subspan(40 * i, 40), {&tag, 1}}))));
  }
  const MerkleTree one = MerkleTree::build_layers(std::span(leaves).first(1));
  EXPECT_EQ(one.root(), leaves[0]);
  EXPECT_EQ(one.nodes().size(), 1u);

  // Five leaves pad to eight with zero digests (not hashes of anything).
  auto node = [](const Digest& l, const Digest& r) {
    const uint8_t tag = kMerkleNodeTag;
    return from_hex(b3(concat({l, r, {&tag, 1}})));
  };
  const Digest z{};
  const Digest want = node(node(node(leaves[0], leaves[1]), node(leaves[2], leaves[3])),
                           node(node(leaves[4], z), node(z, z)));
  const MerkleTree five = MerkleTree::build_layers(leaves);
  EXPECT_EQ(test::hex(five.root()), test::hex(want));
  EXPECT_EQ(five.leaf_count(), 8u);
  EXPECT_EQ(MerkleTree::into_root(MerkleTree::build_layers(leaves)), want);

  // hash_leaf_rows frames the same leaves.
  const RowSource src{rows.data(), rows.size(), 40};
  std::vector<Digest> hashed(5);
  std::vector<uint8_t> scratch;
  hash_leaf_rows({&src, 1}, kFoldGroupLeafTag, 0, hashed, scratch);
  EXPECT_EQ(hashed, leaves);
}

TEST(MerkleTree, LeafTagsSeparate) {
  const std::vector<uint8_t> row(48, 0x5a);
  const RowSource src{row.data(), row.size(), 48};
  std::set<Digest> seen;
  std::vector<uint8_t> scratch;
  for (uint8_t tag : {kFoldGroupLeafTag, kRowLeafTag, kFoldLayerLeafTag}) {
    std::vector<Digest> d(1);
    hash_leaf_rows({&src, 1}, tag, 0, d, scratch);
    seen.insert(d[0]);
  }
  EXPECT_EQ(seen.size(), 3u);
  // No source: each leaf is the hash of the tag alone.
  std::vector<Digest> bare(3);
  hash_leaf_rows({}, kRowLeafTag, 0, bare, scratch);
  const uint8_t tag = kRowLeafTag;
  for (const Digest& d : bare) EXPECT_EQ(test::hex(d), b3(std::span<const uint8_t>(&tag, 1)));
}

// Several sources framed side by side: widths of every copy path (cell
// widths, an odd one, an empty source), frames of one and two blocks, one
// ending on a block boundary and one past a chunk, from a row inside the
// sources, at every kernel level.
TEST(MerkleTree, LeafRowsOfSeveralSources) {
  std::mt19937_64 g(11);
  const std::vector<std::vector<size_t>> layouts = {
      {4, 8}, {16, 16}, {32, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}, {7, 0, 8}, {31, 32}, {64, 999}, {0}};
  testing::for_each_kernel_level([&] {
    const KernelLevel level = kernel_level();
    for (const std::vector<size_t>& widths : layouts) {
      SCOPED_TRACE(::testing::Message() << kernel_level_name(level) << " sources " << widths.size() << " first width "
                                        << widths[0]);
      const size_t rows = 150, first = 5, count = 141;
      std::vector<std::vector<uint8_t>> data;
      std::vector<RowSource> sources;
      for (size_t w : widths) data.push_back(random_bytes(w * rows, g));
      for (size_t k = 0; k < widths.size(); ++k) sources.push_back({data[k].data(), data[k].size(), widths[k]});
      std::vector<Digest> got(count);
      std::vector<uint8_t> scratch;
      hash_leaf_rows(sources, kFoldGroupLeafTag, first, got, scratch);
      for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> row;
        for (size_t k = 0; k < widths.size(); ++k)
          row.insert(row.end(), data[k].begin() + (first + i) * widths[k], data[k].begin() + (first + i + 1) * widths[k]);
        ASSERT_EQ(got[i], testing::hash_leaf(row, kFoldGroupLeafTag)) << i;
      }
    }
  });
}

TEST(MerkleTree, HashNodePairsIgnoresOddChild) {
  std::mt19937_64 g(2);
  std::vector<Digest> children(5);
  for (auto& c : children)
    for (auto& b : c) b = static_cast<uint8_t>(g());
  std::vector<Digest> parents(2);
  hash_node_pairs(children, parents);
  EXPECT_EQ(parents[0], testing::hash_node(children[0], children[1]));
  EXPECT_EQ(parents[1], testing::hash_node(children[2], children[3]));
}

TEST(MerkleTree, ExampleOpening) {
  std::mt19937_64 g(3);
  const std::vector<uint8_t> rows = random_bytes(8 * 16, g);
  const MerkleTree tree = MerkleTree::build_layers(leaf_digests(rows, 16, kRowLeafTag));
  const RowSource src{rows.data(), rows.size(), 16};
  const std::vector<uint64_t> groups = {0, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<uint64_t> queries = {1, 2, 3};
  Result<MerkleOpening> o = tree.prove_batch(1, {&src, 1}, kRowLeafTag, groups, 1, queries);
  ASSERT_TRUE(o) << o.error().message();
  // Siblings: node 7 (leaf 0) at the leaves, node 2 two levels up.
  EXPECT_EQ(o->siblings, concat({tree.nodes()[7], tree.nodes()[2]}));
  EXPECT_TRUE(o->cap.empty());
  EXPECT_EQ(o->values, std::vector<uint8_t>(rows.begin() + 16, rows.begin() + 64));
}

TEST(MerkleTree, EdgeOpenings) {
  std::mt19937_64 g(4);
  const std::vector<uint8_t> rows = random_bytes(8 * 8, g);
  const MerkleTree tree = MerkleTree::build_layers(leaf_digests(rows, 8, kRowLeafTag));
  const RowSource src{rows.data(), rows.size(), 8};
  const std::vector<uint64_t> all = {0, 1, 2, 3, 4, 5, 6, 7};
  // No queries: the whole cap.
  Result<MerkleOpening> none = tree.prove_batch(4, {&src, 1}, kRowLeafTag, all, 1, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->siblings.empty());
  EXPECT_EQ(none->cap, concat({tree.nodes()[3], tree.nodes()[4], tree.nodes()[5], tree.nodes()[6]}));
  // A cap as wide as the leaves: no walk, the unqueried leaves as cap.
  const std::vector<uint64_t> q = {6, 1};
  Result<MerkleOpening> wide = tree.prove_batch(1000, {&src, 1}, kRowLeafTag, all, 1, q);
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->siblings.empty());
  EXPECT_EQ(wide->cap.size(), 6u * 32);
  // Sibling queries share a parent; repeats are opened once but listed twice.
  const std::vector<uint64_t> rep = {5, 4, 5};
  Result<MerkleOpening> r = tree.prove_batch(1, {&src, 1}, kRowLeafTag, all, 1, rep);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->siblings, concat({tree.nodes()[6], tree.nodes()[1]}));
  EXPECT_EQ(r->values.size(), 3u * 8);
  EXPECT_TRUE(std::equal(r->values.begin(), r->values.begin() + 8, rows.begin() + 40));
  // Out of range: the first such query in the given order.
  const std::vector<uint64_t> bad = {3, 9, 8};
  Result<MerkleOpening> e = tree.prove_batch(1, {&src, 1}, kRowLeafTag, all, 1, bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "Merkle leaf index out of bounds: leaf_index=9, num_leaves=8");
  // The empty tree refuses every query.
  const MerkleTree empty;
  const std::vector<uint64_t> zero = {0};
  Result<MerkleOpening> ee = empty.prove_batch(1, {}, kRowLeafTag, {}, 1, zero);
  ASSERT_FALSE(ee);
  EXPECT_EQ(ee.error().message(), "Merkle leaf index out of bounds: leaf_index=0, num_leaves=0");
}

TEST(MerkleTree, SortedQueryIndices) {
  const std::vector<uint64_t> q = {5, 1, 5, 3};
  Result<std::vector<uint64_t>> s = sorted_query_indices(8, q);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::vector<uint64_t>{1, 3, 5}));
  std::vector<uint64_t> many;
  for (uint64_t i = 0; i < 50; ++i) many.push_back((i * 37) % 23);
  Result<std::vector<uint64_t>> m = sorted_query_indices(23, many);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 23u);
  EXPECT_TRUE(std::is_sorted(m->begin(), m->end()));
  const std::vector<uint64_t> edge = {8};
  EXPECT_FALSE(sorted_query_indices(8, edge));
}

TEST(MerkleTree, UpperLayersTiling) {
  std::vector<Digest> roots(1 << 14);
  EXPECT_TRUE(MerkleTree::build_upper_layers(1 << 20, 6, roots));
  Result<MerkleTree> few = MerkleTree::build_upper_layers(1 << 20, 6, std::span(roots).first(1 << 13));
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message(), "8192 Merkle subtree roots do not tile 1048576 leaves at level 6");
  EXPECT_FALSE(MerkleTree::build_upper_layers((1 << 20) + 64, 6, roots));
  Result<MerkleTree> bare = MerkleTree::build_upper_layers(64, 3, {});
  ASSERT_FALSE(bare);  // 8 roots expected
  Result<MerkleTree> nothing = MerkleTree::build_upper_layers(0, 0, {});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->root(), Digest{});
}

// Built in the caller's node array: the same tree as from a copy of the
// roots, and the same tiling errors, an array that is no heap among them.
TEST(MerkleTree, UpperLayersInTheCallersArray) {
  std::mt19937_64 g(12);
  for (uint64_t e : {1, 2, 8, 1024, 4096}) {
    LargeArray<Digest> nodes(2 * e - 1);
    std::span<Digest> level = MerkleTree::stored_level(nodes);
    ASSERT_EQ(level.size(), e);
    ASSERT_EQ(level.data(), nodes.data() + (e - 1));
    for (Digest& d : level)
      for (uint8_t& b : d) b = static_cast<uint8_t>(g());
    const std::vector<Digest> roots(level.begin(), level.end());
    Result<MerkleTree> copied = MerkleTree::build_upper_layers(e << 3, 3, roots);
    Result<MerkleTree> in_place = MerkleTree::build_upper_layers_in(e << 3, 3, std::move(nodes));
    ASSERT_TRUE(copied);
    ASSERT_TRUE(in_place);
    EXPECT_EQ(in_place->root(), copied->root()) << e;
    EXPECT_TRUE(std::equal(in_place->nodes().begin(), in_place->nodes().end(), copied->nodes().begin(),
                           copied->nodes().end()));
    EXPECT_EQ(in_place->leaf_count(), e << 3);
    EXPECT_EQ(in_place->omitted_levels(), 3u);
  }
  Result<MerkleTree> few = MerkleTree::build_upper_layers_in(1 << 20, 6, LargeArray<Digest>(2 * 8192 - 1));
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message(), "8192 Merkle subtree roots do not tile 1048576 leaves at level 6");
  EXPECT_FALSE(MerkleTree::build_upper_layers_in(16, 1, LargeArray<Digest>(16)));  // 8 roots, no heap
  EXPECT_FALSE(MerkleTree::build_upper_layers_in(64, 3, LargeArray<Digest>()));
  Result<MerkleTree> nothing = MerkleTree::build_upper_layers_in(0, 0, LargeArray<Digest>());
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->root(), Digest{});
  LargeArray<Digest> none;
  EXPECT_TRUE(MerkleTree::stored_level(none).empty());
}

TEST(MerkleTree, OmittedLevels) {
  EXPECT_EQ(merkle_omitted_levels(16, 7, 1), 0u);
  EXPECT_EQ(merkle_omitted_levels(20, 7, 1), 4u);
  EXPECT_EQ(merkle_omitted_levels(30, 7, 1), 6u);
  EXPECT_EQ(merkle_omitted_levels(20, 17, 1), 3u);
  EXPECT_EQ(merkle_omitted_levels(3, 7, 1), 0u);
  EXPECT_EQ(opening_cap_level(100, 11), 7u);
  EXPECT_EQ(opening_cap_level(100, 3), 3u);
  EXPECT_EQ(opening_cap_level(1, 11), 0u);
}

struct TreeCase {
  uint64_t leaves;  // digests given (the tree pads to a power of two)
  uint64_t omitted;
};

// Random query sets over trees with and without left-out levels: every
// opening leads the independent verifier to the root, and a left-out tree's
// root equals the whole tree's.
TEST(MerkleTree, OpeningsVerify) {
  std::mt19937_64 g(5);
  const size_t width = 24;
  for (TreeCase tc : {TreeCase{1, 0}, TreeCase{2, 0}, TreeCase{13, 0}, TreeCase{64, 0}, TreeCase{256, 2},
                      TreeCase{1024, 4}, TreeCase{4096, 6}}) {
    const uint64_t n = tc.leaves;
    const uint64_t w = std::bit_ceil(n);
    std::vector<uint8_t> rows = random_bytes(w * width, g);
    // Padding leaves are zero digests, which no row hashes to: keep n = w
    // where levels are left out.
    const std::vector<Digest> leaves = leaf_digests(std::vector<uint8_t>(rows.begin(), rows.begin() + n * width),
                                                    width, kFoldGroupLeafTag);
    const MerkleTree full = MerkleTree::build_layers(leaves);
    const uint64_t d = tc.omitted;
    const uint64_t sub = uint64_t{1} << d;
    MerkleTree tree = full;
    if (d > 0) {
      std::vector<Digest> roots(w / sub);
      for (uint64_t t = 0; t < roots.size(); ++t)
        roots[t] = MerkleTree::build_layers(std::span(leaves).subspan(t * sub, sub)).root();
      Result<MerkleTree> upper = MerkleTree::build_upper_layers(w, d, roots);
      ASSERT_TRUE(upper);
      EXPECT_EQ(upper->root(), full.root());
      tree = std::move(upper).value();
    }
    for (uint64_t cap_count : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{5}, w}) {
      for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE(::testing::Message() << "leaves " << n << " d " << d << " cap " << cap_count << " trial " << trial);
        std::vector<uint64_t> queries(g() % 9);
        for (auto& q : queries) q = g() % n;
        // The rows of the touched groups, group after group.
        std::vector<uint64_t> groups;
        for (uint64_t q : queries) groups.push_back(q / sub);
        std::sort(groups.begin(), groups.end());
        groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
        if (d > 0 && (w >> d) < (uint64_t{1} << opening_cap_level(cap_count, std::countr_zero(w)))) {
          groups.clear();  // the cap lies inside the subtrees: every subtree is rebuilt
          for (uint64_t t = 0; t < (w >> d); ++t) groups.push_back(t);
        }
        std::vector<uint8_t> group_rows;
        for (uint64_t gi : groups)
          group_rows.insert(group_rows.end(), rows.begin() + gi * sub * width, rows.begin() + (gi + 1) * sub * width);
        const RowSource src{group_rows.data(), group_rows.size(), width};
        Result<MerkleOpening> o = tree.prove_batch(cap_count, {&src, 1}, kFoldGroupLeafTag, groups, sub, queries);
        ASSERT_TRUE(o) << o.error().message();
        auto root = testing::opening_root(w, cap_count, queries, width, kFoldGroupLeafTag, o->values, o->siblings,
                                          o->cap);
        ASSERT_TRUE(root.has_value());
        EXPECT_EQ(*root, full.root());
        // A tampered row: a left-out tree notices while rebuilding, the
        // verifier of a stored tree reaches another root.
        if (!queries.empty()) {
          group_rows[(queries[0] % sub + (std::lower_bound(groups.begin(), groups.end(), queries[0] / sub) -
                                          groups.begin()) * sub) * width] ^= 1;
          Result<MerkleOpening> t = tree.prove_batch(cap_count, {&src, 1}, kFoldGroupLeafTag, groups, sub, queries);
          if (d > 0) {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().message(), "Merkle subtree " + std::to_string(queries[0] >> d) +
                                               " rebuilt to a root the tree does not hold");
          } else {
            ASSERT_TRUE(t);
            auto bad = testing::opening_root(w, cap_count, queries, width, kFoldGroupLeafTag, t->values,
                                             t->siblings, t->cap);
            EXPECT_TRUE(!bad.has_value() || *bad != full.root());
          }
        }
      }
    }
  }
}

// Each output is the root of its run of the level, as a whole tree over that
// run computes it, for runs of one digest up to more than a piece, on one
// thread and on many.
TEST(MerkleTree, HashLevelsUpGivesTheRootsOfTheRuns) {
  std::mt19937_64 g(13);
  for (uint64_t levels : {0, 1, 2, 5, 10, 11}) {
    for (uint64_t n : {1, 3, 64, 100}) {
      SCOPED_TRACE(::testing::Message() << "levels " << levels << " n " << n);
      std::vector<Digest> level(n << levels);
      for (Digest& d : level)
        for (uint8_t& b : d) b = static_cast<uint8_t>(g());
      std::vector<Digest> want(n);
      for (uint64_t i = 0; i < n; ++i)
        want[i] = MerkleTree::build_layers(std::span(level).subspan(i << levels, uint64_t{1} << levels)).root();
      for (size_t threads : {size_t{1}, size_t{6}}) {
        std::vector<Digest> got(n);
        test::on_threads(threads, [&] { hash_levels_up(level, levels, got); });
        EXPECT_EQ(got, want) << threads;
      }
    }
  }
}

// A tree that keeps only its upper levels (its stored level hashed up from
// subtree roots, or from the leaves) opens exactly as the whole tree: the
// same values, siblings and cap for random queries, cap depths above and
// inside the left-out subtrees, on one thread and on many.
TEST(MerkleTree, PartlyKeptTreeOpensAsTheWholeTree) {
  std::mt19937_64 g(14);
  const size_t width = 12;
  struct Case {
    uint64_t log_leaves, base, extra;  // subtrees of 2^base leaves, then `extra` levels more left out
  };
  for (Case tc : {Case{8, 0, 3}, Case{10, 2, 2}, Case{10, 4, 4}, Case{12, 6, 1}, Case{12, 6, 4}, Case{13, 3, 6}}) {
    const uint64_t w = uint64_t{1} << tc.log_leaves, d = tc.base + tc.extra, sub = uint64_t{1} << d;
    const std::vector<uint8_t> rows = random_bytes(w * width, g);
    const std::vector<Digest> leaves = leaf_digests(rows, width, kFoldGroupLeafTag);
    const MerkleTree full = MerkleTree::build_layers(leaves);
    std::vector<Digest> base_roots(w >> tc.base);
    for (uint64_t t = 0; t < base_roots.size(); ++t)
      base_roots[t] = MerkleTree::build_layers(std::span(leaves).subspan(t << tc.base, uint64_t{1} << tc.base)).root();
    for (size_t threads : {size_t{1}, size_t{6}}) {
      Result<MerkleTree> kept = test::on_threads(threads, [&] {
        LargeArray<Digest> nodes(2 * (w >> d) - 1);
        hash_levels_up(base_roots, tc.extra, MerkleTree::stored_level(nodes));
        return MerkleTree::build_upper_layers_in(w, d, std::move(nodes));
      });
      ASSERT_TRUE(kept);
      ASSERT_EQ(kept->root(), full.root());
      ASSERT_EQ(kept->nodes().size(), 2 * (w >> d) - 1);
      for (uint64_t cap_count : {uint64_t{0}, uint64_t{2}, uint64_t{9}, w >> d, (w >> d) * 4, w}) {
        for (int trial = 0; trial < 4; ++trial) {
          SCOPED_TRACE(::testing::Message() << "leaves 2^" << tc.log_leaves << " d " << d << " cap " << cap_count
                                            << " threads " << threads << " trial " << trial);
          std::vector<uint64_t> queries(1 + g() % 40);
          for (auto& q : queries) q = g() % w;
          std::vector<uint64_t> groups;
          if ((w >> d) < (uint64_t{1} << opening_cap_level(cap_count, tc.log_leaves))) {
            for (uint64_t t = 0; t < (w >> d); ++t) groups.push_back(t);
          } else {
            for (uint64_t q : queries) groups.push_back(q / sub);
            sort_unique_indices(groups);
          }
          std::vector<uint8_t> group_rows;
          for (uint64_t gi : groups)
            group_rows.insert(group_rows.end(), rows.begin() + gi * sub * width, rows.begin() + (gi + 1) * sub * width);
          const RowSource src{group_rows.data(), group_rows.size(), width};
          Result<MerkleOpening> want = full.prove_batch(cap_count, {&src, 1}, kFoldGroupLeafTag, groups, sub, queries);
          Result<MerkleOpening> got = test::on_threads(threads, [&] {
            return kept->prove_batch(cap_count, {&src, 1}, kFoldGroupLeafTag, groups, sub, queries);
          });
          ASSERT_TRUE(want) << want.error().message();
          ASSERT_TRUE(got) << got.error().message();
          EXPECT_EQ(*got, *want);
        }
      }
    }
  }
}

TEST(MerkleTree, MissingGroupIsAnInvariant) {
  std::mt19937_64 g(6);
  const std::vector<uint8_t> rows = random_bytes(8 * 4, g);
  const MerkleTree tree = MerkleTree::build_layers(leaf_digests(rows, 4, kRowLeafTag));
  const RowSource src{rows.data(), rows.size(), 4};
  const std::vector<uint64_t> groups = {0, 1};
  const std::vector<uint64_t> q = {5};
  Result<MerkleOpening> o = tree.prove_batch(1, {&src, 1}, kRowLeafTag, groups, 1, q);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "Invariant violation: fo21");
}

// The element leaves against a naive framing: tower bytes of each row's
// element, then 0x03; short columns go through the lanes, tall ones through
// one hasher each.
TEST(MerkleTree, ElementLeaves) {
  std::mt19937_64 g(7);
  for (size_t m : {size_t{0}, size_t{1}, size_t{3}, size_t{31}, size_t{32}, size_t{600}}) {
    SCOPED_TRACE(m);
    const size_t n = 77;
    std::vector<std::vector<B256>> rows(m, std::vector<B256>(n + 5));
    for (auto& r : rows)
      for (auto& e : r) e = {{g(), g()}, {g(), g()}};
    std::vector<std::span<const B256>> views(rows.begin(), rows.end());
    std::vector<Digest> got(n);
    hash_element_leaves(got, 5, views);
    for (size_t j = 0; j < n; ++j) {
      Blake3Hasher h;
      for (size_t r = 0; r < m; ++r) {
        const B256 t = poly_to_tower(rows[r][5 + j]);
        h.update(&t, 32);
      }
      const uint8_t tag = kRowLeafTag;
      h.update(&tag, 1);
      ASSERT_EQ(got[j], h.finalize()) << j;
    }
  }
}

// The same tree whatever the worker count.
TEST(MerkleTree, ThreadCountChangesNothing) {
  std::mt19937_64 g(8);
  std::vector<Digest> leaves(5000);
  for (auto& l : leaves)
    for (auto& b : l) b = static_cast<uint8_t>(g());
  const MerkleTree many = MerkleTree::build_layers(leaves);
  auto pool = WorkerPool::create({1, 16u << 20, {}});
  const MerkleTree one = pool->install([&] { return MerkleTree::build_layers(leaves); });
  EXPECT_EQ(std::vector<Digest>(one.nodes().begin(), one.nodes().end()),
            std::vector<Digest>(many.nodes().begin(), many.nodes().end()));
  // A sequential reference of the whole heap.
  std::vector<Digest> ref(2 * 8192 - 1);
  for (size_t j = 0; j < 8192; ++j) ref[8191 + j] = j < leaves.size() ? leaves[j] : Digest{};
  for (size_t i = 8191; i-- > 0;) ref[i] = testing::hash_node(ref[2 * i + 1], ref[2 * i + 2]);
  EXPECT_EQ(ref, std::vector<Digest>(many.nodes().begin(), many.nodes().end()));
}

}  // namespace
}  // namespace morvat
