#include "bus/logup_commit.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "bus/logup_values.h"
#include "platform/blake3_hasher.h"
#include "platform/worker_pool.h"

namespace morvat {
namespace {

BusSource src(SourceKind::Value v) { return {SourceKind{std::move(v)}, ""}; }

TEST(LogUpCommit, HelperPlanesAreTheSlotsHalves) {
  std::mt19937_64 g(1);
  const uint64_t nv = 13, rows = uint64_t{1} << nv;
  std::vector<uint64_t> a(rows), b(rows);
  for (uint64_t r = 0; r < rows; ++r) a[r] = g(), b[r] = g();
  const std::vector<PolyVariant> cols = {PolyVariant::column(ColumnType::B64, a.data(), rows),
                                         PolyVariant::column(ColumnType::B64, b.data(), rows)};
  std::vector<PermutationCheck> eps(3);
  for (uint64_t i = 0; i < 3; ++i) {
    eps[i].bus_id = "bus" + std::to_string(i);
    eps[i].spec.sources = {src(SourceKind::Column{i % 2}), src(SourceKind::RowIndexLeBytes{2})};
  }
  const B256 gamma = {{g(), g()}, {g(), g()}}, beta = {{g(), g()}, {g(), g()}};
  const LogUpTableInput table{cols, eps, 4, nv, {}};
  WorkerPool::Config one, many;
  many.num_threads = 6;
  auto p1 = WorkerPool::create(one), p6 = WorkerPool::create(many);
  auto hc = p1->install([&] { return table_helper_columns(table, gamma, beta, {}); });
  auto hc6 = p6->install([&] { return table_helper_columns(table, gamma, beta, {}); });
  ASSERT_TRUE(hc.ok() && hc6.ok() && hc->has_value());
  const HelperColumns& h = **hc;
  // Three Permutation endpoints at degree 4: the first two paired, the third alone.
  ASSERT_EQ(h.claims.size(), 2u);
  ASSERT_EQ(h.planes.size(), 4 * rows);
  ASSERT_EQ(h.plane_ranges.size(), 4u);
  EXPECT_EQ(h.plane_ranges[3], (std::pair<uint64_t, uint64_t>{3 * rows, 4 * rows}));
  EXPECT_TRUE(std::equal(h.planes.begin(), h.planes.end(), (*hc6)->planes.begin()));
  EXPECT_EQ(h.claims, (*hc6)->claims);
  const LogUpTableContext ctx{gamma, beta, cols, {}};
  const auto slots = pair_bus_helpers(eps, 4);
  for (size_t s = 0; s < 2; ++s) {
    std::vector<B256> col(rows);
    EXPECT_EQ(*helper_slot_values(slots[s], ctx, eps, {}, col), h.claims[s]);
    for (uint64_t r = 0; r < rows; ++r) {
      ASSERT_EQ(h.planes[2 * s * rows + r], col[r].c0);
      ASSERT_EQ(h.planes[(2 * s + 1) * rows + r], col[r].c1);
    }
  }
  // No endpoints, no helper columns.
  const LogUpTableInput bare{cols, {}, 4, nv, {}};
  EXPECT_FALSE(table_helper_columns(bare, gamma, beta, {})->has_value());
}

TEST(LogUpCommit, EveryTableAtItsPoolHeightAndTheHelperKeys) {
  std::mt19937_64 g(2);
  std::vector<uint8_t> cells(1 << 6);
  for (auto& c : cells) c = uint8_t(g());
  const std::vector<PolyVariant> cols = {PolyVariant::column(ColumnType::B8, cells.data(), cells.size())};
  std::vector<PermutationCheck> eps(1);
  eps[0].bus_id = "b";
  eps[0].spec.sources = {src(SourceKind::Column{0})};
  // Chiplet tables first (here one without endpoints), the main table last.
  const std::vector<LogUpTableInput> tables = {{cols, {}, 3, 0, {}}, {cols, eps, 3, 0, {}}};
  FoldPool pool;
  pool.tables.resize(2);
  pool.tables[0].num_vars = 5;
  pool.tables[1].num_vars = 6;
  const B256 gamma = {{g(), g()}, {g(), g()}}, beta = {{g(), g()}, {g(), g()}};
  auto all = all_helper_columns(tables, pool, gamma, beta, {});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_FALSE((*all)[0].has_value());
  ASSERT_TRUE((*all)[1].has_value());
  EXPECT_EQ((*all)[1]->planes.size(), 2u << 6);

  std::vector<LogUpKey> keys(3);
  for (auto& k : keys)
    for (auto& b : k) b = uint8_t(g());
  const WipingVector<LogUpKey> h = derive_helper_keys(keys);
  ASSERT_EQ(h.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // BLAKE3 of key || "logup_h" || LE64(0).
    std::vector<uint8_t> in(keys[i].begin(), keys[i].end());
    for (char c : std::string("logup_h")) in.push_back(uint8_t(c));
    in.resize(in.size() + 8, 0);
    EXPECT_EQ(h[i], Blake3Hasher::hash(in));
  }
}

TEST(LogUpCommit, SplitNeedsTwoFullPlanes) {
  std::vector<B256> h = {{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}};
  std::vector<B128> lo(2), hi(1);
  EXPECT_EQ(split_h_planes(h, lo, hi).error(), ProverError::protocol("logup", "h value does not split into B128 planes"));
  hi.resize(2);
  ASSERT_TRUE(split_h_planes(h, lo, hi).ok());
  EXPECT_EQ(lo[1], (B128{5, 6}));
  EXPECT_EQ(hi[1], (B128{7, 8}));
}

}  // namespace
}  // namespace morvat
