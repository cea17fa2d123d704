/*
 * Runs the slot pass over random tables and checks the helper column it produces against the
 * fraction that column stands for. A Table supplies the cells, a DenominatorPlan turns key columns
 * into gamma + key, and selector readers supply the numerators; run_slot_pass combines them, hands
 * helper values to a sink in chunks and returns a claim. The tests recompute denominators and
 * multiplicities row by row and compare cross-multiplied forms, so they need no division. The last
 * test applies selectors to a buffer directly, including column kinds that must be refused.
 */
#include "bus/logup_slot_pass.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "bus/column_value.h"
#include "field/inverse.h"
#include "platform/parallel.h"
#include "platform/worker_pool.h"

namespace morvat {
namespace {

B256 rnd(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }

std::unique_ptr<WorkerPool> make_pool(size_t threads) {
  WorkerPool::Config c;
  c.num_threads = threads;
  return WorkerPool::create(c);
}

// A table with a few key columns and selector columns of every supported kind.
struct Table {
  uint64_t rows;
  std::vector<uint8_t> b8, bits;
  std::vector<uint32_t> b32;
  std::vector<B128> b128;
  std::vector<B256> ext;
  std::vector<PolyVariant> columns;

  // The vectors get their full size in the initializer list and are only filled afterwards, so the
  // data() pointers taken below stay valid. The push order fixes the column numbers that the tests
  // use as selectors and keys.
  Table(uint64_t n, std::mt19937_64& g) : rows(n), b8(n), bits(n), b32(n), b128(n), ext(n) {
    for (uint64_t r = 0; r < n; ++r) {
      b8[r] = static_cast<uint8_t>(g());
      // About a third of the selector bits are zero, so rows with multiplicity zero turn up in the
      // larger tables.
      bits[r] = (g() % 3 == 0) ? 0 : 1;
      b32[r] = static_cast<uint32_t>(g());
      b128[r] = {g(), g()};
      ext[r] = rnd(g);
    }
    columns.push_back(PolyVariant::column(ColumnType::B8, b8.data(), n));      // 0
    columns.push_back(PolyVariant::column(ColumnType::B32, b32.data(), n));    // 1
    columns.push_back(PolyVariant::column(ColumnType::B128, b128.data(), n));  // 2
    columns.push_back(PolyVariant::ext_slice(ext.data(), n));                  // 3
    columns.push_back(PolyVariant::column(ColumnType::Bit, bits.data(), n));   // 4
    columns.push_back(PolyVariant::packed_bit(ColumnType::B32, 3, b32.data(), n));  // 5
    // 6: a selector shorter than the table, weight one past its end
    columns.push_back(PolyVariant::ext_slice(ext.data(), n / 2));
  }
};

DenominatorPlan plan_of(const Table& t, std::mt19937_64& g, std::initializer_list<size_t> key) {
  DenominatorPlan p;
  // The constant plays the part of gamma. Each key column then gets its own random weight, so the
  // denominator at a row is the constant plus the weighted sum of its cells.
  p.constant = rnd(g);
  for (size_t c : key) p.add_column(t.columns[c], rnd(g));
  return p;
}

// The kernel's own values are checked against the definition elsewhere.
B256 plan_value(const DenominatorPlan& p, uint64_t r) {
  std::vector<B256> one(1);
  // A chunk of length one starting at row r yields just that row's denominator.
  fill_denominator_chunk(p, r, one);
  return one[0];
}

// The multiplicity an endpoint's selectors give a row, from the reader's rules.
B256 multiplicity(const Table& t, std::optional<uint64_t> sel, uint64_t r) {
  // An absent selector counts as one. An absent recv selector must count as zero instead, so
  // callers test for it before calling this function.
  if (!sel) return B256::one();
  const PolyVariant& v = t.columns[*sel];
  // Column 6 holds half the rows: with 64 rows its length is 32 and rows 32 to 63 get one; with a
  // single row it is empty and row 0 gets one.
  if (r >= v.len()) return B256::one();
  return poly_value_at(v, r);
}

SlotEndpoint endpoint(const Table& t, const DenominatorPlan& p, std::optional<uint64_t> sel,
                      std::optional<uint64_t> recv) {
  // The endpoint keeps the plan's address, so the plan must outlive the pass. Both readers are
  // dereferenced without a check, which requires selectors of a supported kind.
  return {&p, *selector_reader(sel, t.columns), *selector_reader(recv, t.columns)};
}

TEST(LogUpSlotPass, HelperSatisfiesItsFractionOnEveryRow) {
  std::mt19937_64 g(7);
  auto pool1 = make_pool(1), pool4 = make_pool(4);
  for (uint64_t rows : {uint64_t{1}, uint64_t{64}, uint64_t{1} << 14}) {
    Table t(rows, g);
    const DenominatorPlan pa = plan_of(t, g, {0, 1, 2});
    const DenominatorPlan pb = plan_of(t, g, {3, 1});
    struct Case {
      std::optional<uint64_t> a_sel, a_recv, b_sel, b_recv;
      bool paired;
    };
    const Case cases[] = {
        {{}, {}, {}, {}, false},  {4, {}, {}, {}, false}, {5, 3, {}, {}, false}, {0, {}, {}, {}, false},
        {6, {}, {}, {}, false},   {3, {}, 1, 4, true},    {{}, {}, {}, {}, true}, {4, 5, 6, {}, true},
    };
    for (const Case& c : cases) {
      SlotPass pass;
      pass.first = endpoint(t, pa, c.a_sel, c.a_recv);
      if (c.paired) pass.second = endpoint(t, pb, c.b_sel, c.b_recv);
      std::vector<B256> h1(rows), h4(rows);
      auto sink = [](std::vector<B256>& h) {
        // Each chunk is placed by its own first row r0, so the column comes out the same whatever
        // order the chunks arrive in.
        return [&h](uint64_t r0, std::span<const B256> v) { std::copy(v.begin(), v.end(), h.begin() + r0); };
      };
      Result<B256> c1 = pool1->install([&] { return run_slot_pass(pass, rows, sink(h1)); });
      Result<B256> c4 = pool4->install([&] { return run_slot_pass(pass, rows, sink(h4)); });
      ASSERT_TRUE(c1.ok() && c4.ok());
      EXPECT_EQ(h1, h4);
      EXPECT_EQ(*c1, *c4);
      B256 sum{};
      for (uint64_t r = 0; r < rows; ++r) {
        const B256 da = plan_value(pa, r);
        const B256 na = multiplicity(t, c.a_sel, r) + (c.a_recv ? multiplicity(t, c.a_recv, r) : B256::zero());
        if (!c.paired) {
          // This says h = na / da: in characteristic 2 a sum is zero exactly when its two terms
          // are equal. A row with multiplicity zero must therefore hold zero.
          ASSERT_EQ(h1[r] * da + na, B256::zero()) << rows << " " << r;
        } else {
          const B256 db = plan_value(pb, r);
          const B256 nb = multiplicity(t, c.b_sel, r) + (c.b_recv ? multiplicity(t, c.b_recv, r) : B256::zero());
          // The paired form of h = na / da + nb / db, multiplied through by da * db.
          ASSERT_EQ(h1[r] * da * db + na * db + nb * da, B256::zero()) << rows << " " << r;
        }
        sum += h1[r];
      }
      EXPECT_EQ(*c1, sum);
    }
  }
}

TEST(LogUpSlotPass, LookupClaimIsTheExtensionAtThePoint) {
  std::mt19937_64 g(8);
  for (uint64_t rows : {uint64_t{1}, uint64_t{8}, uint64_t{1} << 13}) {
    Table t(rows, g);
    const DenominatorPlan p = plan_of(t, g, {1});
    SlotPass pass;
    pass.first = endpoint(t, p, 4, {});
    std::vector<B256> point;
    // One coordinate per halving: 8 rows give three, and 1 row gives none, which leaves the claim
    // equal to h[0].
    for (uint64_t k = rows; k > 1; k >>= 1) point.push_back(rnd(g));
    pass.lookup_point = point;
    std::vector<B256> h(rows);
    Result<B256> claim = run_slot_pass(pass, rows, [&](uint64_t r0, std::span<const B256> v) {
      std::copy(v.begin(), v.end(), h.begin() + r0);
    });
    ASSERT_TRUE(claim.ok());
    B256 want{};
    for (uint64_t r = 0; r < rows; ++r) {
      B256 w = B256::one();
      // Bit j of the row picks point[j] when set and 1 + point[j] when clear. Row 5 of 8 is binary
      // 101, so its weight is point[0] * (1 + point[1]) * point[2].
      for (size_t j = 0; j < point.size(); ++j) w = w * (((r >> j) & 1) ? point[j] : B256::one() + point[j]);
      want += w * h[r];
    }
    EXPECT_EQ(*claim, want) << rows;
  }
}

TEST(LogUpSlotPass, ZeroDenominatorFailsEvenWhereTheSelectorIsZero) {
  std::mt19937_64 g(9);
  Table t(1 << 13, g);
  // A zero selector makes this row's numerator zero, but the row still needs an invertible
  // denominator, so the pass must fail rather than skip it.
  t.bits[5000] = 0;
  DenominatorPlan p;
  p.add_column(t.columns[3], B256::one());
  // gamma + key vanishes on row 5000 only.
  p.constant = t.ext[5000];
  SlotPass pass;
  pass.first = endpoint(t, p, 4, {});
  Result<B256> r = run_slot_pass(pass, t.rows, [](uint64_t, std::span<const B256>) {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ProverError::protocol("LogUp", "denominator (gamma + key) evaluated to zero"));
}

TEST(LogUpSelectors, KindsAndErrors) {
  std::mt19937_64 g(10);
  Table t(16, g);
  std::vector<uint8_t> b16(32);
  for (auto& b : b16) b = static_cast<uint8_t>(g());
  std::vector<PolyVariant> cols = t.columns;
  cols.push_back(PolyVariant::column(ColumnType::B16, b16.data(), 16));             // 7
  cols.push_back(PolyVariant::column(ColumnType::B128, t.b128.data(), 16));         // 8
  cols.push_back(PolyVariant::ext_slice_next(t.ext.data(), 16));                    // 9
  cols.push_back(PolyVariant::column_next(ColumnType::B8, t.b8.data(), 16));        // 10
  cols.push_back(PolyVariant::last_row_affine(4, rnd(g)));                          // 11
  for (uint64_t sel : {0u, 3u, 4u, 5u, 6u, 7u}) {
    std::vector<B256> buf(16), want(16);
    for (uint64_t r = 0; r < 16; ++r) buf[r] = rnd(g);
    // Column 6 has length 8 here, so rows 8 to 15 keep their buffer value.
    for (uint64_t r = 0; r < 16; ++r)
      want[r] = buf[r] * (r < cols[sel].len() ? poly_value_at(cols[sel], r) : B256::one());
    ASSERT_TRUE(apply_selector(buf, sel, cols).ok());
    EXPECT_EQ(buf, want) << sel;
  }
  // The full B128 column, both next-row views and the affine last-row form have no selector
  // reading and must return an error.
  for (uint64_t sel : {8u, 9u, 10u, 11u}) {
    std::vector<B256> buf(16);
    Status s = apply_selector(buf, sel, cols);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), ProverError::protocol("LogUp", "selector column resolved to an unsupported PolyVariant"));
  }
  std::vector<B256> buf(16, B256::one());
  WipingVector<B256> scratch;
  // There are 12 columns, so index 99 fails the bounds check, whose error differs from the one for
  // an unsupported kind.
  EXPECT_EQ(apply_selector(buf, 99, cols).error(), ProverError::protocol("logup", "bus spec column outside the table"));
  // selector + recv_selector on one column: multiplicity zero (characteristic 2).
  ASSERT_TRUE(apply_endpoint_selectors(cols, 3, 3, buf, scratch).ok());
  EXPECT_EQ(buf, std::vector<B256>(16, B256::zero()));
  buf.assign(16, B256::one());
  ASSERT_TRUE(apply_endpoint_selectors(cols, {}, {}, buf, scratch).ok());
  EXPECT_EQ(buf, std::vector<B256>(16, B256::one()));
}

}  // namespace
}  // namespace morvat
