// The ring chiplets' circuits against honest traces made by the independent
// script ring_witness.py: the trace's pin columns equal the chiplet's fixed
// columns, every root vanishes on every row, and targeted changes fire the
// roots that guard them.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chiplets/ring/ntt_chiplet.h"
#include "chiplets/ring/ntt_params.h"
#include "chiplets/ring/poly_arith_chiplet.h"
#include "chiplets/ring/pqc/census.h"
#include "tests/chiplets/ring/ring_trace.h"

namespace morvat {
namespace {

using test::python_ring_trace;
using test::RingTrace;
using test::RingTraceView;

// Physical column of a virtual column outside the expanded bits.
uint64_t physical(uint64_t virtual_column, uint64_t expanded) { return virtual_column - 31 * expanded; }

void expect_pins(const ChipletDef& def, const RingTraceView& view, uint64_t rows) {
  for (const FixedColumn& f : def.fixed_columns) {
    const std::vector<B256> pin = pinned_rows(f, rows);
    for (uint64_t r = 0; r < rows; ++r)
      ASSERT_EQ(view.tower_cell(f.col_idx, r), pin[r]) << "column " << f.col_idx << " row " << r;
  }
}

void expect_all_roots_zero(const RingTraceView& view) {
  for (uint64_t r = 0; r < view.rows(); ++r) {
    const std::vector<B256> roots = view.roots_at(r);
    for (size_t i = 0; i < roots.size(); ++i) ASSERT_TRUE(roots[i].is_zero()) << "row " << r << " root " << i;
  }
}

// The nonzero roots of the rows, as (row, root) pairs.
std::set<std::pair<uint64_t, uint64_t>> fired(const RingTraceView& view, std::initializer_list<uint64_t> rows) {
  std::set<std::pair<uint64_t, uint64_t>> out;
  for (uint64_t r : rows) {
    const std::vector<B256> roots = view.roots_at(r);
    for (size_t i = 0; i < roots.size(); ++i)
      if (!roots[i].is_zero()) out.insert({r, i});
  }
  return out;
}

// (row, label) of the fired labelled roots.
std::set<std::pair<uint64_t, std::string>> labels_of(const ChipletDef& def,
                                                     const std::set<std::pair<uint64_t, uint64_t>>& roots) {
  std::set<std::pair<uint64_t, std::string>> out;
  for (const auto& [row, root] : roots)
    if (const auto& l = def.constraint_ast.labels.at(root)) out.insert({row, *l});
  return out;
}

using Labelled = std::set<std::pair<uint64_t, std::string>>;

struct PolyArithCase {
  uint64_t k;
  bool copy;
};

TEST(RingWitness, PolyArithHonestTracesSatisfyTheCircuit) {
  for (const PolyArithCase c : {PolyArithCase{2, true}, PolyArithCase{3, false}}) {
    const PolyArithChiplet chip = *PolyArithChiplet::create(c.k, c.copy);
    const ChipletDef def = chip.circuit.into_chiplet_def().value();
    const RingTrace t = python_ring_trace("poly_arith " + std::to_string(c.k) + (c.copy ? " 1" : " 0"), 7 + c.k);
    ASSERT_EQ(t.rows, chip.num_rows);
    ASSERT_EQ(t.types, def.column_layout);
    const RingTraceView view(def, t);
    expect_pins(def, view, t.rows);
    expect_all_roots_zero(view);
  }
}

TEST(RingWitness, PolyArithChangesFireTheirRoots) {
  const PolyArithChiplet chip = *PolyArithChiplet::create(2, true);
  const ChipletDef def = chip.circuit.into_chiplet_def().value();
  const PolyArithLayout& l = chip.layout;
  const uint64_t e = l.expanded_columns;
  const RingTrace honest = python_ring_trace("poly_arith 2 1", 3);
  auto changed = [&](uint64_t column, uint64_t row, uint64_t value) {
    RingTrace t = honest;
    t.values[column][row] = value;
    return t;
  };
  // Row 10 is pair 5, output 0: it receives the term pair and holds it.
  {
    const uint64_t col = physical(l.col_b0, e);
    const RingTraceView v(def, changed(col, 10, (honest.values[col][10] + 1) % 3329));
    EXPECT_EQ(labels_of(def, fired(v, {9, 10, 11})), (Labelled{{10, "poly_arith_pack"}, {10, "poly_arith_copy"}}));
  }
  // Row 10 writes register 0, row 11 keeps it.
  {
    const uint64_t col = physical(l.reg0[0], e);
    const RingTraceView v(def, changed(col, 11, honest.values[col][11] ^ 1));
    EXPECT_EQ(labels_of(def, fired(v, {9, 10, 11, 12})), (Labelled{{10, "poly_arith_reg"}, {11, "poly_arith_reg"}}));
  }
  // An unused bit: only its zero root.
  {
    const uint64_t bit = 3450;
    const RingTraceView v(def, changed(bit / 32, 3, honest.values[bit / 32][3] | uint64_t{1} << (bit % 32)));
    const uint64_t root = def.constraint_ast.roots.size() - 15 + (bit - 3441);
    EXPECT_EQ(fired(v, {2, 3, 4}), (std::set<std::pair<uint64_t, uint64_t>>{{3, root}}));
  }
  // A carry of the first product: only gadget roots of that product.
  {
    const uint64_t bit = l.products[0].carries[3].start + 5;
    const RingTraceView v(def, changed(bit / 32, 7, honest.values[bit / 32][7] ^ uint64_t{1} << (bit % 32)));
    const auto f = fired(v, {6, 7, 8});
    ASSERT_FALSE(f.empty());
    for (const auto& [row, root] : f) {
      EXPECT_EQ(row, 7u);
      EXPECT_LT(root, 635u);
    }
  }
  // An idle row of the K = 3 table with a nonzero a0.
  {
    const PolyArithChiplet c3 = *PolyArithChiplet::create(3, false);
    const ChipletDef d3 = c3.circuit.into_chiplet_def().value();
    RingTrace t = python_ring_trace("poly_arith 3 0", 5);
    t.values[physical(c3.layout.col_a0, e)][400] = 5;
    const RingTraceView v(d3, t);
    const auto f = fired(v, {399, 400, 401});
    EXPECT_EQ(labels_of(d3, f), (Labelled{{400, "poly_arith_pack"}}));
    // The pack root and the activity root of col_a0 (3371 + 13 + 2K).
    EXPECT_EQ(f, (std::set<std::pair<uint64_t, uint64_t>>{{400, 3371}, {400, 3371 + 13 + 6}}));
  }
}

TEST(RingWitness, NttMacHonestTracesSatisfyTheCircuit) {
  struct Case {
    size_t entry;
    uint64_t rows;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1024}, Case{2, 2048}}) {
    const NttParams& p = kNttCatalogParams[c.entry];
    const NttChiplet chip = *NttChiplet::create(p, p.mac_outputs);
    const ChipletDef def = chip.circuit.into_chiplet_def().value();
    const RingTrace t =
        python_ring_trace("ntt_mac " + std::to_string(p.q()) + " " + std::to_string(p.mac_outputs), 11);
    ASSERT_EQ(t.rows, c.rows);
    ASSERT_EQ(t.types, def.column_layout);
    const RingTraceView view(def, t);
    expect_pins(def, view, t.rows);
    expect_all_roots_zero(view);
  }
}

TEST(RingWitness, NttMacChangesFireTheirRoots) {
  const NttParams& p = kNttCatalogParams[1];
  const NttChiplet chip = *NttChiplet::create(p, 4);
  const ChipletDef def = chip.circuit.into_chiplet_def().value();
  const NttLayout& l = chip.layout;
  const uint64_t e = l.expanded_columns;
  const RingTrace honest = python_ring_trace("ntt_mac 8380417 4", 2);
  auto changed = [&](uint64_t column, uint64_t row, uint64_t value) {
    RingTrace t = honest;
    t.values[column][row] = value;
    return t;
  };
  // Rows 4k + o: row 41 (k 10, output 1) writes register 1, row 42 keeps it.
  {
    const uint64_t col = physical(l.reg[1], e);
    const RingTraceView v(def, changed(col, 42, honest.values[col][42] ^ 4));
    EXPECT_EQ(labels_of(def, fired(v, {40, 41, 42, 43})), (Labelled{{41, "ntt_register"}, {42, "ntt_register"}}));
  }
  // Row 40 receives b and holds it for rows 41 .. 43.
  {
    const uint64_t col = physical(l.col_b, e);
    const RingTraceView v(def, changed(col, 40, honest.values[col][40] ^ 1));
    const auto f = fired(v, {39, 40, 41});
    EXPECT_EQ(labels_of(def, f), (Labelled{{40, "ntt_copy"}}));
    // ... and the pack root of v_b, the first value-level root (9w + 2 + P + 2w).
    EXPECT_TRUE(f.count({40, 9 * 23 + 2 + 1885 + 2 * 23}));
  }
  // out1 on row 45 no longer matches v_sum, nor the register it writes.
  {
    const uint64_t col = physical(l.col_out1, e);
    const RingTraceView v(def, changed(col, 45, (honest.values[col][45] + 1) % p.q()));
    EXPECT_EQ(labels_of(def, fired(v, {44, 45, 46})), (Labelled{{45, "ntt_register"}}));
  }
}

// A schedule over q = 3329 with every kind of step: forward 1 -> 2, inverse
// 4 plus 3 -> 5, inverse of 6 subtracted from nothing -> 7, Add 8 + 9 -> 10,
// a Mac of terms 2 and 10 (the second subtracted) into 15 and 16;
// intermediates from label 100.
std::vector<NttStep> mixed_schedule() {
  return {NttTransform{std::nullopt, 1, 2, 0, 0}, NttTransform{3, 4, 5, 1, 0}, NttTransform{std::nullopt, 6, 7, 1, 1},
          NttAdd{8, 9, 10}, NttMac{{{11, 12}, {13, 14}}, {2, 10}, {0, 1}, {15, 16}}};
}

TEST(RingWitness, NttScheduleOfEveryStepKind) {
  LabelCounter counter(100);
  const NttChiplet chip = *NttChiplet::build(kMlKemRing, mixed_schedule(), counter);
  EXPECT_EQ(counter.next(), 120u);
  EXPECT_EQ(chip.num_rows, 8192u);
  EXPECT_EQ(schedule_rows(chip.schedule), 896u + 2 * 1152 + 256 + 1024);
  const ChipletDef def = chip.circuit.into_chiplet_def().value();
  const RingTrace t = python_ring_trace("ntt_schedule", 4);
  ASSERT_EQ(t.rows, chip.num_rows);
  ASSERT_EQ(t.types, def.column_layout);
  const RingTraceView view(def, t);
  expect_pins(def, view, t.rows);
  expect_all_roots_zero(view);

  // A scale row of the inverse without A (rows 2944 .. 3199) must read a = 0.
  RingTrace bad = t;
  bad.values[physical(chip.layout.col_a, chip.layout.expanded_columns)][3000] = 1;
  const RingTraceView v(def, bad);
  EXPECT_EQ(labels_of(def, fired(v, {2999, 3000, 3001})), (Labelled{{3000, "ntt_acc"}, {3000, "ntt_scale_zero"}}));

  // Inside the table the intermediates are emitted twice, everything else
  // once (its other emitter is another table).
  const CensusTable table{&def, chip.num_rows};
  const auto census = coef_census({&table, 1});
  ASSERT_TRUE(census.has_value());
  for (const auto& [tuple, count] : *census) {
    const bool inner = tuple.first >= 100 || tuple.first == 2 || tuple.first == 10;
    EXPECT_EQ(count, inner ? 2u : 1u) << tuple.first << " " << tuple.second;
  }
  EXPECT_EQ(census->size(), 256u * 36);
}

// The C++ generator of tests/support makes traces the circuits accept.
TEST(RingWitness, TheSupportGeneratorsMakeHonestTraces) {
  std::mt19937_64 g(12);
  auto poly = [&](uint32_t q) {
    std::vector<uint32_t> p(256);
    for (auto& x : p) x = static_cast<uint32_t>(g() % q);
    return p;
  };
  for (const PolyArithCase c : {PolyArithCase{2, true}, PolyArithCase{3, false}}) {
    const PolyArithChiplet chip = *PolyArithChiplet::create(c.k, c.copy);
    const ChipletDef def = chip.circuit.into_chiplet_def().value();
    std::vector<std::vector<uint32_t>> m;
    for (uint64_t o = 0; o < c.k; ++o) m.push_back(poly(3329));
    const RingTrace t = test::poly_arith_witness(c.k, c.copy, m, poly(3329));
    ASSERT_EQ(t.types, def.column_layout);
    const RingTraceView view(def, t);
    expect_pins(def, view, t.rows);
    expect_all_roots_zero(view);
  }
  for (size_t entry : {0u, 1u, 2u}) {
    const NttParams& p = kNttCatalogParams[entry];
    const NttChiplet chip = *NttChiplet::create(p, p.mac_outputs);
    const ChipletDef def = chip.circuit.into_chiplet_def().value();
    std::vector<std::vector<uint32_t>> a;
    for (uint64_t o = 0; o < p.mac_outputs; ++o) a.push_back(poly(p.q()));
    const RingTrace t = test::ntt_mac_witness(p, a, poly(p.q()));
    ASSERT_EQ(t.rows, chip.num_rows);
    const RingTraceView view(def, t);
    expect_pins(def, view, t.rows);
    expect_all_roots_zero(view);
  }
}

}  // namespace
}  // namespace morvat
