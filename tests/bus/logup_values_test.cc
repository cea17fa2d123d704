#include "bus/logup_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "bus/column_value.h"
#include "bus/rank_generator.h"
#include "field/inverse.h"
#include "field/subfield_embedding.h"
#include "field/tower_basis.h"
#include "platform/parallel.h"
#include "platform/worker_pool.h"
#include "program/bus_tag.h"
#include "tests/support/bus_endpoints.h"

namespace morvat {
namespace {

using test::endpoint;
using test::src;

B256 rnd(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }

std::vector<B256> rank_column(const std::optional<RankClock>& clock, uint64_t rows) {
  std::vector<B256> rank(rows);
  if (clock) {
    EXPECT_TRUE(fill_rank_clock(*clock, rank, B256::one()).ok());
  }
  return rank;
}

// The key of an endpoint at row r, straight from the slot definitions.
B256 key_at(const PermutationCheck& ep, const B256& beta, std::span<const PolyVariant> cols,
            const std::vector<B256>& rank, uint64_t r) {
  const BusKeyTerms t = bus_key_terms(ep, beta);
  B256 key = t.tag_term;
  for (const WeightedKeySlot& w : t.slots) {
    B256 v{};
    if (auto* c = w.slot.get_if<KeySlot::Column>()) v = poly_value_at(cols[c->column], r);
    if (auto* k = w.slot.get_if<KeySlot::Constant>())
      v = B256::from_b128(tower_to_poly(B128{uint64_t(k->value), uint64_t(k->value >> 64)}));
    if (auto* n = w.slot.get_if<KeySlot::RowIndexLeBytes>())
      v = B256::from_b128(tower_to_poly(B128{n->bytes >= 8 ? r : r & ((uint64_t{1} << (8 * n->bytes)) - 1), 0}));
    if (auto* b = w.slot.get_if<KeySlot::RowIndexByte>())
      v = B256::from_b128(tower_to_poly(B128{b->byte >= 8 ? 0 : (r >> (8 * b->byte)) & 0xff, 0}));
    if (w.slot.get_if<KeySlot::EmitRank>()) v = rank[r];
    key += w.coefficient * v;
  }
  return key;
}

B256 mult_at(std::span<const PolyVariant> cols, std::optional<uint64_t> sel, uint64_t r) {
  if (!sel) return B256::one();
  return r < cols[*sel].len() ? poly_value_at(cols[*sel], r) : B256::one();
}

std::unique_ptr<WorkerPool> pool_of(size_t n) {
  WorkerPool::Config c;
  c.num_threads = n;
  return WorkerPool::create(c);
}

// One table's cells: key columns of B32 and B8, a B128 column, a Bit selector.
struct Cells {
  uint64_t rows;
  std::vector<uint32_t> a;
  std::vector<uint8_t> b, sel, sel2;
  std::vector<B128> c;
  std::vector<PolyVariant> cols;
  explicit Cells(uint64_t n) : rows(n), a(n), b(n), sel(n), sel2(n), c(n) {}
  void finish() {
    cols = {PolyVariant::column(ColumnType::B32, a.data(), rows), PolyVariant::column(ColumnType::B8, b.data(), rows),
            PolyVariant::column(ColumnType::B128, c.data(), rows), PolyVariant::column(ColumnType::Bit, sel.data(), rows),
            PolyVariant::column(ColumnType::Bit, sel2.data(), rows)};
  }
};

TEST(LogUpValues, HelperColumnsSatisfyTheirFractions) {
  std::mt19937_64 g(3);
  const uint64_t rows = uint64_t{1} << 13;
  Cells t(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    t.a[r] = uint32_t(g()), t.b[r] = uint8_t(g()), t.c[r] = {g(), g()};
    t.sel[r] = g() & 1, t.sel2[r] = g() & 1;
  }
  t.finish();
  const std::vector<PermutationCheck> eps = {
      endpoint("p", BusKind::Permutation,
               {src(SourceKind::Column{0}), src(SourceKind::Constant{u128(7) << 70 | 3}),
                src(SourceKind::Columns{{1, 2}}), src(SourceKind::RowIndexByte{1})},
               3),
      endpoint("q", BusKind::Permutation, {src(SourceKind::EmitRank{EmitSide::Request}), src(SourceKind::Column{1})},
               3, 4),
      endpoint("l", BusKind::Lookup, {src(SourceKind::Column{2}), src(SourceKind::RowIndexLeBytes{2})}),
      endpoint("p2", BusKind::Permutation, {src(SourceKind::PhaseColumn{0})}),
  };
  std::vector<std::optional<RankClock>> clocks(4);
  clocks[1] = RankClock{RowRuns{RowRuns::Runs{{SelectorRun{{0, 3}, 5, 1000, 7}}}}, 11, 13};
  const B256 gamma = rnd(g), beta = rnd(g);
  LookupBusPoints points;
  for (int j = 0; j < 15; ++j) points["l"].push_back(rnd(g));
  const LogUpTableContext ctx{gamma, beta, t.cols, clocks};
  // The denominators alone, endpoint by endpoint.
  for (size_t e = 0; e < eps.size(); ++e) {
    std::vector<B256> d(rows);
    ASSERT_TRUE(logup_h_columns(ctx, e, eps[e], d).ok());
    const auto rank = rank_column(clocks[e], rows);
    for (uint64_t r = 0; r < rows; r += 37) ASSERT_EQ(d[r], gamma + key_at(eps[e], beta, t.cols, rank, r)) << e;
  }
  // No sources: the key is the tag term on every row.
  {
    const PermutationCheck bare = endpoint("bare", BusKind::Permutation, {});
    std::vector<B256> d(rows);
    ASSERT_TRUE(logup_h_columns(ctx, 0, bare, d).ok());
    EXPECT_EQ(d, std::vector<B256>(rows, gamma + bus_tag_element("bare")));
  }
  auto pool1 = pool_of(1), pool5 = pool_of(5);
  for (uint64_t degree : {3u, 4u}) {
    for (const HelperSlot& slot : pair_bus_helpers(eps, degree)) {
      std::vector<B256> h(rows), h5(rows);
      Result<B256> claim = pool1->install([&] { return helper_slot_values(slot, ctx, eps, points, h); });
      Result<B256> claim5 = pool5->install([&] { return helper_slot_values(slot, ctx, eps, points, h5); });
      ASSERT_TRUE(claim.ok() && claim5.ok());
      EXPECT_EQ(h, h5);
      EXPECT_EQ(*claim, *claim5);
      const PermutationCheck& a = eps[slot.first];
      const auto rank_a = rank_column(clocks[slot.first], rows);
      const auto rank_b = rank_column(clocks[slot.paired ? slot.second : 0], rows);
      B256 sum{};
      for (uint64_t r = 0; r < rows; ++r) {
        const B256 da = gamma + key_at(a, beta, t.cols, rank_a, r);
        const B256 na = mult_at(t.cols, a.spec.selector, r) +
                        (a.spec.recv_selector ? mult_at(t.cols, a.spec.recv_selector, r) : B256::zero());
        if (!slot.paired) {
          ASSERT_EQ(h[r] * da + na, B256::zero()) << degree << " " << slot.first << " " << r;
        } else {
          const PermutationCheck& b = eps[slot.second];
          const B256 db = gamma + key_at(b, beta, t.cols, rank_b, r);
          const B256 nb = mult_at(t.cols, b.spec.selector, r) +
                          (b.spec.recv_selector ? mult_at(t.cols, b.spec.recv_selector, r) : B256::zero());
          ASSERT_EQ(h[r] * da * db + na * db + nb * da, B256::zero()) << r;
        }
        sum += h[r];
      }
      if (!slot.lookup) {
        EXPECT_EQ(tower_to_poly(*claim), sum);
      } else {
        // factor x the extension at the first 13 coordinates.
        B256 want{};
        const auto& r = points["l"];
        for (uint64_t row = 0; row < rows; ++row) {
          B256 w = B256::one();
          for (int j = 0; j < 13; ++j) w = w * (((row >> j) & 1) ? tower_to_poly(r[j]) : B256::one() + tower_to_poly(r[j]));
          want += w * h[row];
        }
        want = want * (B256::one() + tower_to_poly(r[13])) * (B256::one() + tower_to_poly(r[14]));
        EXPECT_EQ(tower_to_poly(*claim), want);
      }
    }
  }
}

// Two tables sending on one Permutation bus: the claims cancel exactly when the
// selected rows of both carry the same multiset of keys.
TEST(LogUpValues, PermutationClaimsBalanceExactlyWhenTheTrafficDoes) {
  std::mt19937_64 g(4);
  const uint64_t na = 1 << 12, nb = 1 << 11;
  Cells ta(na), tb(nb);
  for (uint64_t r = 0; r < na; ++r) ta.a[r] = uint32_t(g()), ta.b[r] = uint8_t(g()), ta.sel[r] = 1;
  // Table B sends every row of A once: half through its first endpoint (rows
  // where sel is 1), half through its second (sel2), in shuffled order.
  std::vector<uint64_t> perm(na);
  for (uint64_t i = 0; i < na; ++i) perm[i] = i;
  std::shuffle(perm.begin(), perm.end(), g);
  // Each B row holds two A rows: cells (a, b) for endpoint 1 in columns 0, 1 and
  // for endpoint 2 in the B128 column's two words.
  for (uint64_t r = 0; r < nb; ++r) {
    const uint64_t x = perm[2 * r], y = perm[2 * r + 1];
    tb.a[r] = ta.a[x], tb.b[r] = ta.b[x];
    tb.c[r] = {ta.a[y], ta.b[y]};
    tb.sel[r] = 1, tb.sel2[r] = 1;
  }
  ta.finish();
  tb.finish();
  // Endpoint 2 of B reads two more columns holding y's cells as B32 and B8.
  std::vector<uint32_t> ya(nb);
  std::vector<uint8_t> yb(nb);
  for (uint64_t r = 0; r < nb; ++r) ya[r] = uint32_t(tb.c[r].lo), yb[r] = uint8_t(tb.c[r].hi);
  tb.cols.push_back(PolyVariant::column(ColumnType::B32, ya.data(), nb));  // 5
  tb.cols.push_back(PolyVariant::column(ColumnType::B8, yb.data(), nb));   // 6

  const std::vector<PermutationCheck> eps_a = {
      endpoint("bus", BusKind::Permutation, {src(SourceKind::Column{0}), src(SourceKind::Column{1})}, 3)};
  const std::vector<PermutationCheck> eps_b = {
      endpoint("bus", BusKind::Permutation, {src(SourceKind::Column{0}), src(SourceKind::Column{1})}, 3),
      endpoint("bus", BusKind::Permutation, {src(SourceKind::Column{5}), src(SourceKind::Column{6})}, 4)};
  const B256 gamma = rnd(g), beta = rnd(g);
  auto total = [&](std::vector<uint8_t>* flip) {
    if (flip) (*flip)[17] ^= 1;
    B256 sum{};
    const LogUpTableContext ca{gamma, beta, ta.cols, {}}, cb{gamma, beta, tb.cols, {}};
    for (const HelperSlot& s : pair_bus_helpers(eps_a, 4)) {
      std::vector<B256> h(na);
      sum += *helper_slot_values(s, ca, eps_a, {}, h);
    }
    for (const HelperSlot& s : pair_bus_helpers(eps_b, 4)) {
      std::vector<B256> h(nb);
      sum += *helper_slot_values(s, cb, eps_b, {}, h);
    }
    if (flip) (*flip)[17] ^= 1;
    return sum;
  };
  EXPECT_EQ(pair_bus_helpers(eps_b, 4).size(), 1u);
  EXPECT_EQ(total(nullptr), B256::zero());
  // One row left out (selector 0), or one key changed: the sums no longer cancel.
  EXPECT_NE(total(&tb.sel2), B256::zero());
  EXPECT_NE(total(&ta.b), B256::zero());
}

// An ordered bus: the requester sends (value, rank) on every row, the responder
// sends the same values in rank order on its selected rows.
TEST(LogUpValues, OrderedBusBalancesThroughItsRankClocks) {
  std::mt19937_64 g(5);
  const uint64_t nm = 1 << 8, nc = 1 << 10;
  Cells tm(nm), tc(nc);
  std::vector<FixedColumn> fixed_c;
  std::vector<B256> cadence(4);
  cadence[1] = cadence[3] = B256::one();  // rows 4j + 1 and 4j + 3: 512 rows
  fixed_c.push_back({FixedShapeKind{FixedShapeKind::Cadence{cadence, 4, 256, 0}}, 3});
  for (uint64_t r = 0; r < nm; ++r) tm.a[r] = uint32_t(g());
  // The responder's i-th emission is row 2i + 1; the first 256 carry the
  // requester's first endpoint's values in order, the next 256 its second's.
  for (uint64_t j = 0; j < 256; ++j)
    for (uint64_t k : {1u, 3u}) {
      const uint64_t i = 2 * j + (k == 3);
      tc.a[4 * j + k] = i < nm ? tm.a[i] : tm.a[i - nm] ^ 0x5a5a;
      tc.sel[4 * j + k] = 1;
    }
  std::vector<uint32_t> shifted(nm);
  for (uint64_t r = 0; r < nm; ++r) shifted[r] = tm.a[r] ^ 0x5a5a;
  tm.finish();
  tc.finish();
  tm.cols.push_back(PolyVariant::column(ColumnType::B32, shifted.data(), nm));  // 5
  const auto req = [](uint64_t col) {
    return endpoint("ord", BusKind::Permutation,
                    {src(SourceKind::Column{col}), src(SourceKind::EmitRank{EmitSide::Request})});
  };
  const std::vector<PermutationCheck> eps_m = {req(0), req(5)};
  const std::vector<PermutationCheck> eps_c = {
      endpoint("ord", BusKind::Permutation, {src(SourceKind::Column{0}), src(SourceKind::EmitRank{EmitSide::Service})},
               3)};
  const std::vector<OrderedBusTable> tables = {{TableHeight::main(8), eps_m, {}},
                                               {TableHeight::chiplet(10), eps_c, fixed_c}};
  Result<std::vector<TableRankClocks>> clocks = assign_rank_clocks(tables);
  ASSERT_TRUE(clocks.ok());
  const B256 gamma = rnd(g), beta = rnd(g);
  const LogUpTableContext cm{gamma, beta, tm.cols, (*clocks)[0]}, cc{gamma, beta, tc.cols, (*clocks)[1]};
  auto total = [&] {
    B256 sum{};
    for (const HelperSlot& s : pair_bus_helpers(eps_m, 3)) {
      std::vector<B256> h(nm);
      sum += *helper_slot_values(s, cm, eps_m, {}, h);
    }
    for (const HelperSlot& s : pair_bus_helpers(eps_c, 3)) {
      std::vector<B256> h(nc);
      sum += *helper_slot_values(s, cc, eps_c, {}, h);
    }
    return sum;
  };
  EXPECT_EQ(total(), B256::zero());
  // The same values in another rank order do not balance.
  std::swap(tc.a[1], tc.a[3]);
  EXPECT_NE(total(), B256::zero());
}

// A Lookup bus joins tables row by row: a table of 2^n rows stands for the
// first 2^n rows of the tallest one. Two tables whose fractions cancel on
// every row (the taller one silent past the shorter one's height) give claims
// that cancel; one row off and they do not.
TEST(LogUpValues, LookupClaimsBalanceRowByRow) {
  std::mt19937_64 g(7);
  const uint64_t tall = 1 << 6, low = 1 << 4;
  Cells ta(tall), tb(low);
  for (uint64_t r = 0; r < tall; ++r) ta.a[r] = uint32_t(g()), ta.sel[r] = r < low;
  for (uint64_t r = 0; r < low; ++r) tb.a[r] = ta.a[r], tb.sel[r] = 1;
  ta.finish();
  tb.finish();
  const std::vector<PermutationCheck> eps = {endpoint("lk", BusKind::Lookup, {src(SourceKind::Column{0})}, 3)};
  LookupBusPoints points;
  for (int j = 0; j < 6; ++j) points["lk"].push_back(rnd(g));
  const B256 gamma = rnd(g), beta = rnd(g);
  auto total = [&] {
    B256 sum{};
    std::vector<B256> ha(tall), hb(low);
    const HelperSlot slot = pair_bus_helpers(eps, 3)[0];
    sum += *helper_slot_values(slot, {gamma, beta, ta.cols, {}}, eps, points, ha);
    sum += *helper_slot_values(slot, {gamma, beta, tb.cols, {}}, eps, points, hb);
    return sum;
  };
  EXPECT_EQ(total(), B256::zero());
  ta.sel[20] = 1;
  EXPECT_NE(total(), B256::zero());
  ta.sel[20] = 0;
  std::swap(tb.a[2], tb.a[3]);
  EXPECT_NE(total(), B256::zero());
}

TEST(LogUpValues, ErrorsComeInStepOrder) {
  std::mt19937_64 g(6);
  Cells t(64);
  for (uint64_t r = 0; r < 64; ++r) t.a[r] = uint32_t(r);
  t.finish();
  const B256 gamma = B256::from_b128(embed_b32_cell(9)), beta = B256::one();
  std::vector<B256> h(64);
  const LogUpTableContext ctx{gamma, beta, t.cols, {}};
  auto run = [&](std::vector<PermutationCheck> eps, uint64_t degree = 3) {
    return helper_slot_values(pair_bus_helpers(eps, degree).at(0), ctx, eps, {}, h);
  };
  // A Lookup key a[r]: gamma + key vanishes on row 9, which also beats an
  // unsupported selector (the B128 column) and a missing lookup point.
  const auto zero = ProverError::protocol("LogUp", "denominator (gamma + key) evaluated to zero");
  const auto unsupported = ProverError::protocol("LogUp", "selector column resolved to an unsupported PolyVariant");
  EXPECT_EQ(run({endpoint("l", BusKind::Lookup, {src(SourceKind::Column{0})}, 2)}).error(), zero);
  EXPECT_EQ(run({endpoint("l", BusKind::Lookup, {src(SourceKind::Column{1})}, 2)}).error(), unsupported);
  EXPECT_EQ(run({endpoint("l", BusKind::Lookup, {src(SourceKind::Column{1})}, 3, 2)}).error(), unsupported);
  EXPECT_EQ(run({endpoint("l", BusKind::Lookup, {src(SourceKind::Column{1})})}).error(),
            ProverError::protocol("LogUp", "lookup bus spec missing r_bus point"));
  EXPECT_EQ(run({endpoint("p", BusKind::Permutation, {src(SourceKind::EmitRank{EmitSide::Request})})}).error(),
            ProverError::protocol("emit_rank", "ordered bus spec has no rank clock"));
  EXPECT_EQ(run({endpoint("p", BusKind::Permutation, {src(SourceKind::Column{40})})}).error(),
            ProverError::protocol("logup", "bus spec column outside the table"));
  // In a pair, the first endpoint's denominator errors come before the second's.
  EXPECT_EQ(run({endpoint("p", BusKind::Permutation, {src(SourceKind::Column{1})}, 2),
                 endpoint("p", BusKind::Permutation, {src(SourceKind::EmitRank{EmitSide::Request})})},
                4)
                .error(),
            ProverError::protocol("emit_rank", "ordered bus spec has no rank clock"));
  // A rank clock made for another height.
  std::vector<std::optional<RankClock>> clocks = {RankClock{RowRuns{RowRuns::Rows{{1}}}, 0, 5}};
  const LogUpTableContext ctx2{gamma, beta, t.cols, clocks};
  const std::vector<PermutationCheck> eps = {
      endpoint("p", BusKind::Permutation, {src(SourceKind::EmitRank{EmitSide::Request})})};
  EXPECT_EQ(helper_slot_values(pair_bus_helpers(eps, 3)[0], ctx2, eps, {}, h).error(),
            ProverError::protocol("emit_rank", "clock buffer length differs from the table height"));
}

}  // namespace
}  // namespace morvat
