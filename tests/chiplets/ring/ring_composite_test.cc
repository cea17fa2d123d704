// The ring composite of tests/support: its coefficient bus balances as the
// bus sees it. Every "coef" endpoint of every table is read off the traces
// (its label, position and value columns on the rows its selector picks),
// and the main table's tuples, computed with integers, are exactly the
// chiplets' tuples: this is what a wrong column or selector on an endpoint
// breaks, which the pinned-column census cannot see. The circuits hold on
// the chiplet traces.

#include "tests/support/ring_composite.h"

#include <gtest/gtest.h>

#include <array>
#include <map>

#include "field/tower_basis.h"
#include "program/ast_evaluator.h"
#include "program/table_column_sources.h"
#include "sumcheck/column_source.h"

namespace morvat {
namespace {

using Tuple = std::array<B256, 3>;

struct TupleLess {
  bool operator()(const Tuple& x, const Tuple& y) const {
    for (size_t i = 0; i < 3; ++i) {
      const std::array<uint64_t, 4> a = {x[i].c0.lo, x[i].c0.hi, x[i].c1.lo, x[i].c1.hi};
      const std::array<uint64_t, 4> b = {y[i].c0.lo, y[i].c0.hi, y[i].c1.lo, y[i].c1.hi};
      if (a != b) return a < b;
    }
    return false;
  }
};
using Census = std::map<Tuple, uint64_t, TupleLess>;

std::vector<ColumnSource> sources_of(const Result<std::vector<PolyVariant>>& poly) {
  std::vector<ColumnSource> out;
  for (const PolyVariant& p : poly.value()) out.push_back(ColumnSource::from_poly_variant(p));
  return out;
}

uint64_t column_of(const BusSource& s) {
  const auto* c = s.kind.get_if<SourceKind::Column>();
  EXPECT_NE(c, nullptr);
  return c ? c->column : 0;
}

// The tuples the table's "coef" endpoints emit, in tower form.
void add_emissions(Census& census, const std::vector<PermutationCheck>& checks,
                   const std::vector<ColumnSource>& sources, uint64_t rows, uint64_t& endpoints) {
  for (const PermutationCheck& e : checks) {
    if (e.bus_id != "coef") continue;
    ++endpoints;
    ASSERT_EQ(e.spec.sources.size(), 3u);
    ASSERT_TRUE(e.spec.selector.has_value());
    const ColumnSource& sel = sources.at(*e.spec.selector);
    for (uint64_t r = 0; r < rows; ++r) {
      const B256 s = sel.value_at(r);
      if (s.is_zero()) continue;
      ASSERT_EQ(s, B256::one()) << "selector not a bit, row " << r;
      Tuple t;
      for (size_t i = 0; i < 3; ++i) t[i] = poly_to_tower(sources.at(column_of(e.spec.sources[i])).value_at(r));
      ++census[t];
    }
  }
}

TEST(RingComposite, TheCoefficientBusBalancesAndTheChipletsHold) {
  const test::RingComposite c = test::build_ring_composite(11);
  ASSERT_EQ(c.program.chiplet_defs.size(), 2u);
  ASSERT_EQ(c.chiplet_traces.size(), 2u);

  Census from_main, from_chiplets;
  uint64_t main_endpoints = 0, chiplet_endpoints = 0;
  add_emissions(from_main, c.program.permutation_checks,
                sources_of(table_column_sources(c.program, c.main_trace.columns())), c.main_trace.num_rows(),
                main_endpoints);
  for (size_t i = 0; i < 2; ++i) {
    const ChipletDef& def = c.program.chiplet_defs[i];
    const ColumnTrace& trace = c.chiplet_traces[i];
    const std::vector<ColumnSource> sources = sources_of(table_column_sources(def, trace.columns()));
    add_emissions(from_chiplets, def.permutation_checks, sources, trace.num_rows(), chiplet_endpoints);

    // Every root on every row (the next row of the last is row 0).
    const AstEvaluator ev = AstEvaluator::create(def.constraint_ast).value();
    std::vector<B256> cur(sources.size()), next(sources.size());
    const uint64_t rows = trace.num_rows();
    for (uint64_t r = 0; r < rows; ++r) {
      for (size_t k = 0; k < sources.size(); ++k) {
        cur[k] = sources[k].value_at(r);
        next[k] = sources[k].value_at((r + 1) % rows);
      }
      const std::vector<B256> roots = ev.evaluate_roots({cur, next});
      for (size_t k = 0; k < roots.size(); ++k) ASSERT_TRUE(roots[k].is_zero()) << def.name << " row " << r << " root " << k;
    }
  }
  EXPECT_EQ(main_endpoints, 1u);
  EXPECT_EQ(chiplet_endpoints, 8u + 4u);

  // 5 PolyArith and 9 NTT polynomials of 256 coefficients each, both ways.
  uint64_t main_total = 0, chiplet_total = 0;
  for (const auto& entry : from_main) main_total += entry.second;
  for (const auto& entry : from_chiplets) chiplet_total += entry.second;
  EXPECT_EQ(main_total, 14u * 256);
  EXPECT_EQ(chiplet_total, 14u * 256);
  EXPECT_TRUE(from_main == from_chiplets);
  // So every tuple of the bus is emitted an even number of times.
  Census all = from_main;
  for (const auto& entry : from_chiplets) all[entry.first] += entry.second;
  for (const auto& entry : all) EXPECT_EQ(entry.second % 2, 0u);
}

}  // namespace
}  // namespace morvat
