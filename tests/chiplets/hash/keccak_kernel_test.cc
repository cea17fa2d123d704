/*
 * Compares the Keccak kernel with the constraint tree it stands in for. reference_root_sum
 * evaluates the tree and weights its roots, giving the expected value for both ways into the
 * kernel: evaluate, which takes prepared pairs of values, and evaluate_packed, which reads bit
 * sources directly in rounds 0 and 1. A further test runs whole round polynomials through the
 * generic path and the kernel path. The traces are random and not real permutations, so the roots
 * are not zero by construction and a wrong term can show. The remaining tests cover when the
 * factory returns null and when the packed path is refused.
 */
#include "chiplets/hash/keccak_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "chiplets/hash/keccak_chiplet.h"
#include "chiplets/hash/keccak_packed_rows.h"
#include "program/ast_evaluator.h"
#include "program/lowering.h"
#include "program/table_column_sources.h"
#include "sumcheck/column_source.h"
#include "sumcheck/sumcheck_state.h"
#include "sumcheck/round_interpolation.h"
#include "tests/field/kernel_levels.h"
#include "tests/support/keccak_witness.h"
#include "tests/support/kernel_rounds.h"
#include "tests/support/reference_sources.h"
#include "tests/support/test_pools.h"
#include "tests/support/random_lowering.h"

namespace morvat {
namespace {

B256 rnd(std::mt19937_64& g) { return B256{{g(), g()}, {g(), g()}}; }

const ChipletDef& keccak_def() {
  static const ChipletDef def = keccak_def_factory().value();
  return def;
}

const AstEvaluator& keccak_ev() {
  static const AstEvaluator ev = AstEvaluator::create(keccak_def().constraint_ast).value();
  return ev;
}

// sum_l coef_l root_l with every cell (column, next) given by value(slot).
template <class Value>
B256 reference_root_sum(const ColumnHashMap& map, std::span<const B256> coef, Value&& value) {
  // Columns missing from the map keep the default zero, so this is right only while the map holds
  // every cell the roots read.
  std::vector<B256> cur(kKeccakNumColumns), next(kKeccakNumColumns);
  for (uint64_t c = 0; c < kKeccakNumColumns; ++c) {
    if (auto s = map.get(c)) cur[c] = value(*s);
    if (auto s = map.get_next(c)) next[c] = value(*s);
  }
  const std::vector<B256> roots = keccak_ev().evaluate_roots({cur, next});
  B256 sum = B256::zero();
  for (size_t l = 0; l < roots.size(); ++l) sum += coef[l] * roots[l];
  return sum;
}

// Every cell the kernel reads, on shuffled claim slots.
ColumnHashMap shuffled_map(std::mt19937_64& g, uint64_t* slot_count) {
  std::vector<CellKey> cells;
  for (unsigned x = 0; x < 5; ++x)
    for (unsigned y = 0; y < 5; ++y)
      for (unsigned z = 0; z < 64; ++z) {
        cells.push_back({keccak_bit_column(x, y, z), false});
        cells.push_back({keccak_bit_column(x, y, z), true});
      }
  for (unsigned m = 0; m < 24; ++m) cells.push_back({kKeccakRoundFlagColumn + m, false});
  cells.push_back({kKeccakRoundActiveColumn, false});
  // 3200 state cells, 24 flags and the selector make 3225 cells for 3232 slots. The seven spare
  // slots and the shuffle mean a kernel that took a cell's place in the list for its slot would
  // read wrong values.
  std::vector<uint64_t> slots(cells.size() + 7);
  std::iota(slots.begin(), slots.end(), 0);
  std::shuffle(slots.begin(), slots.end(), g);
  ColumnHashMap map;
  for (size_t i = 0; i < cells.size(); ++i) map.insert(cells[i], slots[i]);
  *slot_count = slots.size();
  return map;
}

// evaluate against the AST at random non-Boolean points with random
// coefficients, both lanes different; skipped points and a short output; at
// every kernel level.
class KeccakEvaluateLevels : public testing::KernelLevelTest {};
INSTANTIATE_KERNEL_LEVELS(KeccakEvaluateLevels);

TEST_P(KeccakEvaluateLevels, EvaluateMatchesTheAst) {
  std::mt19937_64 g(21);
  uint64_t slots = 0;
  const ColumnHashMap map = shuffled_map(g, &slots);
  std::vector<B256> coef(1600);
  for (auto& c : coef) c = rnd(g);
  std::vector<uint64_t> bounds(1601);
  // Boundaries 5 to 1605 start away from zero, so the range must come from the list and not from
  // the root count.
  std::iota(bounds.begin(), bounds.end(), 5);
  const auto kernel = keccak_kernel_factory(map, coef, bounds);
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel->root_range(), (std::pair<uint64_t, uint64_t>(5, 1605)));
  EXPECT_EQ(kernel->columns().size(), 3225u);
  EXPECT_TRUE(std::is_sorted(kernel->columns().begin(), kernel->columns().end()));
  EXPECT_EQ(kernel->skip_kernel(), static_cast<const InlineSkipKernel*>(kernel.get()));

  std::vector<ColumnPair> pairs(slots);
  // A pair holds the values at both ends of a line, y0 and y1, and each end carries two
  // independent lanes.
  for (auto& p : pairs) p = {{rnd(g), rnd(g)}, {rnd(g), rnd(g)}};
  std::vector<B256Pair> points(6);
  // Points 0 and 1 are interpolation points shared by both lanes; the other four differ between
  // lanes, so mixing up the lanes is visible.
  for (size_t k = 0; k < points.size(); ++k) points[k] = k < 2 ? B256Pair{interpolation_point(k), interpolation_point(k)} : B256Pair{rnd(g), rnd(g)};
  auto scratch = kernel->make_scratch();
  for (size_t first : {0, 2}) {
    std::vector<B256Pair> out(16);
    kernel->evaluate(pairs, points, 6, out, first, *scratch);
    for (size_t k = 0; k < 16; ++k) {
      if (k < first || k >= 6) {
        EXPECT_EQ(out[k], (B256Pair{})) << k;
        continue;
      }
      for (int lane = 0; lane < 2; ++lane) {
        const B256 t = lane ? points[k].second : points[k].first;
        const B256 expect = reference_root_sum(map, coef, [&](uint64_t s) {
          const B256 a = lane ? pairs[s].y0.second : pairs[s].y0.first;
          const B256 b = lane ? pairs[s].y1.second : pairs[s].y1.first;
          // The line through a at t = 0 and b at t = 1; in characteristic 2, b - a is a + b.
          return a + t * (a + b);
        });
        EXPECT_EQ(lane ? out[k].second : out[k].first, expect) << "first " << first << " k " << k << " lane " << lane;
      }
    }
  }
  // An output shorter than the points stops there; first = n adds nothing.
  std::vector<B256Pair> three(3), all(16);
  kernel->evaluate(pairs, points, 6, three, 2, *scratch);
  kernel->evaluate(pairs, points, 6, all, 2, *scratch);
  EXPECT_EQ(three[2], all[2]);
  std::vector<B256Pair> none(16);
  kernel->evaluate(pairs, points, 6, none, 6, *scratch);
  for (const auto& v : none) EXPECT_EQ(v, (B256Pair{}));
  // A zero selector at both points: nothing.
  const uint64_t sel = *map.get(kKeccakRoundActiveColumn);
  // Both ends become zero, so the selector is zero along the line at every t, and it is a factor
  // of the roots.
  pairs[sel] = {};
  std::vector<B256Pair> gated(16);
  kernel->evaluate(pairs, points, 6, gated, 0, *scratch);
  for (const auto& v : gated) EXPECT_EQ(v, (B256Pair{}));
  // A foreign scratch is the fault kk01.
  KernelScratch foreign(kernel->columns());
  try {
    // This scratch is built over the kernel's own columns and is still refused: it has to come
    // from make_scratch.
    kernel->evaluate(pairs, points, 6, gated, 0, foreign);
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_EQ(f.message(), "kk01");
  }
}

TEST(KeccakKernel, FactoryRefusals) {
  std::mt19937_64 g(5);
  uint64_t slots = 0;
  const ColumnHashMap map = shuffled_map(g, &slots);
  std::vector<B256> coef(1600, B256::one());
  std::vector<uint64_t> bounds(1601, 0);
  // The complete map is accepted even with an empty root range, so each null below comes from the
  // one input changed.
  EXPECT_NE(keccak_kernel_factory(map, coef, bounds), nullptr);
  EXPECT_EQ(keccak_kernel_factory(ColumnHashMap{}, coef, bounds), nullptr);
  EXPECT_EQ(keccak_kernel_factory(map, std::span<const B256>(coef).first(1599), bounds), nullptr);
  EXPECT_EQ(keccak_kernel_factory(map, coef, std::span<const uint64_t>(bounds).first(1600)), nullptr);
  // Longer lists are cut: the range is boundaries 0 and 1600.
  std::vector<B256> more(1700, B256::one());
  std::vector<uint64_t> long_bounds(1701);
  std::iota(long_bounds.begin(), long_bounds.end(), 0);
  EXPECT_EQ(keccak_kernel_factory(map, more, long_bounds)->root_range(), (std::pair<uint64_t, uint64_t>(0, 1600)));
  // One missing cell of each kind.
  const CellKey missing[] = {{keccak_bit_column(4, 4, 63), true}, {keccak_bit_column(2, 1, 5), false},
                             {kKeccakRoundFlagColumn + 23, false}, {kKeccakRoundActiveColumn, false}};
  // The four keys are a next-row state bit, a current state bit, the last round flag and the
  // selector; dropping any one is enough for a refusal.
  for (const CellKey& key : missing) {
    ColumnHashMap m;
    for (const auto& [k, v] : map) {
      if (!(k == key)) m.insert(k, v);
    }
    EXPECT_EQ(keccak_kernel_factory(m, coef, bounds), nullptr) << key.column << " " << key.next_row;
  }
}

// A random Keccak-shaped trace: random lanes, flags and selector bits.
struct RandomTrace {
  std::array<std::vector<uint64_t>, 25> lanes;
  std::vector<uint32_t> flags;
  std::vector<uint8_t> active, link;
  uint64_t rows;

  RandomTrace(std::mt19937_64& g, uint64_t n, bool selector_zero = false) : rows(n) {
    for (auto& l : lanes) {
      l.resize(n);
      for (auto& c : l) c = g();
    }
    flags.resize(n);
    for (auto& f : flags) f = static_cast<uint32_t>(g());
    active.resize(n);
    link.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      active[i] = selector_zero ? 0 : static_cast<uint8_t>(g() % 3);  // 2 reads as one
      link[i] = g() & 1;
    }
  }
  // The columns borrow this object's vectors: the trace must outlive them and its vectors must not
  // be resized. The order is that of the table layout: 25 lanes, the flags, then the two selector
  // bits.
  std::vector<TraceColumn> columns() const {
    std::vector<TraceColumn> out;
    for (const auto& l : lanes) out.push_back(TraceColumn::borrowed(ColumnType::B64, l.data(), rows));
    out.push_back(TraceColumn::borrowed(ColumnType::B32, flags.data(), rows));
    out.push_back(TraceColumn::borrowed(ColumnType::Bit, active.data(), rows));
    out.push_back(TraceColumn::borrowed(ColumnType::Bit, link.data(), rows));
    return out;
  }
};

// The sumcheck input of the chiplet's table, lowered as the table prover
// lowers it (Eq source 0, one source per cell).
SumcheckInput lowered(std::span<const PolyVariant> column_sources, std::mt19937_64& g, uint64_t num_vars) {
  return test::lower_at_random_point(keccak_def().constraint_ast, column_sources, num_vars, g);
}

// The central check: the table's round polynomials with the kernel (packed
// rounds 0 and 1, per-pair rounds after) equal the generic ones, on 1 and 8
// threads, and the thread count changes nothing.
TEST(KeccakKernel, RoundPolynomialsEqualTheGenericPath) {
  std::mt19937_64 g(8);
  for (uint64_t num_vars : {7u, 9u}) {
    const RandomTrace trace(g, uint64_t{1} << num_vars);
    const std::vector<TraceColumn> cols = trace.columns();
    const std::vector<PolyVariant> sources = table_column_sources(keccak_def(), cols).value();
    const SumcheckInput in = lowered(sources, g, num_vars);
    std::vector<B256> challenges(4);
    for (auto& c : challenges) c = rnd(g);
    // The kernel takes its slots, coefficients and boundaries from the lowered input, so both
    // paths sum the same roots with the same weights.
    test::expect_kernel_rounds_match_generic(
        in, [&] { return keccak_kernel_factory(in.leaf_cache, in.root_scalars, in.root_bounds); }, challenges, 2,
        "n " + std::to_string(num_vars));
  }
}

// evaluate_packed itself at pair counts that are not powers of two, short
// columns, the slot-by-slot layout and a zero selector, against the AST on
// the cells along each pair's line, weighted by the Eq rows.
struct PackedCase {
  uint64_t num_vars;
  // Must satisfy 4 * pairs <= 2^num_vars, because round 1 has half the rows and still uses all the
  // pairs.
  uint64_t pairs;
  bool bit_columns;  // state bits as separate Bit columns: no lane layout
  bool selector_zero;
};

class PackedRounds : public ::testing::TestWithParam<PackedCase> {};

TEST_P(PackedRounds, MatchTheAstAlongEveryPair) {
  const PackedCase pc = GetParam();
  std::mt19937_64 g(100 + pc.pairs + pc.num_vars);
  const uint64_t rows = uint64_t{1} << pc.num_vars;
  const RandomTrace trace(g, rows, pc.selector_zero);
  const std::vector<TraceColumn> cols = trace.columns();
  std::vector<PolyVariant> poly = table_column_sources(keccak_def(), cols).value();
  // Per-bit Bit columns: the same bits, read slot by slot.
  std::vector<std::vector<uint8_t>> bit_cols;
  if (pc.bit_columns) {
    for (unsigned b = 0; b < 1600; ++b) {
      bit_cols.emplace_back(rows);
      // State bit b is coordinate b % 64 of lane b / 64; bit 130 is coordinate 2 of lane 2.
      for (uint64_t r = 0; r < rows; ++r) bit_cols.back()[r] = test::reference_coordinate(64, trace.lanes[b / 64][r], b % 64);
      // Growing bit_cols moves the inner vectors but not their buffers, so pointers taken earlier
      // stay valid.
      poly[b] = PolyVariant::column(ColumnType::Bit, bit_cols.back().data(), rows);
    }
  }
  // Sources: every current cell, then every next cell of the state.
  std::vector<PolyVariant> list;
  ColumnHashMap map;
  // Slots follow the list order: current column c gets slot c, and the next-row cell of state bit
  // c gets 1659 + c.
  for (uint64_t c = 0; c < kKeccakNumColumns; ++c) {
    map.insert({c, false}, list.size());
    list.push_back(poly[c]);
  }
  for (uint64_t c = 0; c < 1600; ++c) {
    map.insert({c, true}, list.size());
    if (const auto* p = poly[c].get_if<PolyVariant::PackedBit>())
      list.push_back(PolyVariant::packed_bit_next(p->column.type, p->bit, p->column.data, p->column.len));
    else
      list.push_back(PolyVariant::column_next(ColumnType::Bit, poly[c].get_if<PolyVariant::Column>()->column.data, rows));
  }
  std::vector<B256> coef(1600);
  for (auto& c : coef) c = rnd(g);
  std::vector<uint64_t> bounds(1601, 0);
  const auto kernel = keccak_kernel_factory(map, coef, bounds);
  ASSERT_NE(kernel, nullptr);
  std::vector<std::vector<B256>> ref_rows;
  for (size_t i = 0; i < list.size(); ++i) ref_rows.push_back(test::reference_rows(list, i, rows));

  std::vector<B256> eq_point(pc.num_vars);
  for (auto& p : eq_point) p = rnd(g);
  const B256 scale = rnd(g);
  std::vector<B256> points = {rnd(g), rnd(g), rnd(g)};

  for (uint64_t bound : {0u, 1u}) {
    const B256 r = rnd(g);
    // Sources are rebuilt from the unfolded list for each bound, so round 1 starts from exactly
    // one fold and not from whatever round 0 left.
    std::vector<ColumnSource> srcs;
    for (const auto& p : list) srcs.push_back(ColumnSource::from_poly_variant(p));
    std::vector<B256> pending;
    std::vector<B256> eq_now = eq_point;
    B256 scale_now = scale;
    // Row values of every source and of the Eq polynomial in this round.
    std::vector<std::vector<B256>> vals = ref_rows;
    std::vector<B256> eq_rows = test::reference_eq_table(eq_point);
    for (auto& e : eq_rows) e *= scale;
    if (bound == 1) {
      for (auto& s : srcs) s.fold({r, 2, std::span<const B256>{}, false}, false);
      // Folding gives a + r (a + b) = (1 + r) a + r b, so these are the weights of the even and
      // the odd row.
      pending = {B256::one() + r, r};
      for (auto& v : vals) v = test::reference_fold(v, r);
      eq_rows = test::reference_fold(eq_rows, r);
      // With e the first Eq coordinate, its factor e r + (1 + e)(1 + r) reduces to 1 + e + r in
      // characteristic 2. It moves into the scale as the coordinate leaves the point, matching the
      // fold of eq_rows above.
      scale_now = scale * (B256::one() + eq_point[0] + r);
      eq_now.erase(eq_now.begin());
    }
    const uint64_t len = rows >> bound;
    ASSERT_LE(2 * pc.pairs, len);
    const bool supported = kernel->supports_packed(bound, srcs.data(), srcs.size());
    if (pc.bit_columns && bound == 1) {
      // Bit columns fold into owned values: round 1 runs per pair.
      EXPECT_FALSE(supported);
      continue;
    }
    ASSERT_TRUE(supported) << bound;
    // The first f outputs stay untouched; values for the given points start at index f, after two
    // entries in round 0 and one in round 1.
    const size_t f = bound == 0 ? 2 : 1;
    std::vector<B256> expect(points.size(), B256::zero());
    for (size_t i = 0; i < points.size(); ++i)
      for (uint64_t p = 0; p < pc.pairs; ++p) {
        const B256& t = points[i];
        // Adding both rows cancels the Eq factor of the current variable, since (1 + e) + e = 1
        // for its coordinate e. What remains is the pair's weight in the later variables, so the
        // expected value leaves that factor out.
        const B256 w = eq_rows[2 * p] + eq_rows[2 * p + 1];
        expect[i] += w * reference_root_sum(map, coef, [&](uint64_t s) {
          const B256 a = vals[s][2 * p], b = vals[s][2 * p + 1];
          return a + t * (a + b);
        });
      }
    for (size_t threads : {1, 8}) {
      std::vector<B256> out(f + points.size(), B256::zero());
      PackedRoundArgs args;
      args.bound = bound;
      args.sources = srcs.data();
      args.source_count = srcs.size();
      args.eq_scale = scale_now;
      args.eq_point = eq_now;
      args.pending_eq = pending;
      // The sources may hold more pairs than this count; those beyond it must add nothing.
      args.pair_count = pc.pairs;
      args.points = points;
      args.threads = threads;
      args.output = out;
      test::on_threads(threads, [&] { kernel->evaluate_packed(args); });
      for (size_t i = 0; i < f; ++i) EXPECT_EQ(out[i], B256::zero());
      for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(out[f + i], expect[i]) << "bound " << bound << " threads " << threads << " point " << i;
        if (pc.selector_zero) {
          // Folding zeros gives zeros, so a selector that is off in all rows also silences round
          // 1.
          EXPECT_EQ(out[f + i], B256::zero());
        }
      }
    }
  }
}

// 65 pairs go one past 64, and 100 pairs end partway through a second 64. With 64 rows and 16
// pairs, round 1 uses exactly the 32 rows left after the fold. The fourth case has separate Bit
// columns and the last a zero selector.
INSTANTIATE_TEST_SUITE_P(Cases, PackedRounds,
                         ::testing::Values(PackedCase{9, 65, false, false}, PackedCase{9, 100, false, false},
                                           PackedCase{6, 16, false, false}, PackedCase{9, 65, true, false},
                                           PackedCase{8, 64, false, true}));

// Round counts past 1 and sources of other kinds turn the packed path off.
TEST(KeccakKernel, SupportsPackedOnlyOnRawOrOnceFoldedViews) {
  std::mt19937_64 g(3);
  const RandomTrace trace(g, 64);
  const std::vector<TraceColumn> cols = trace.columns();
  const std::vector<PolyVariant> sources = table_column_sources(keccak_def(), cols).value();
  const SumcheckInput in = lowered(sources, g, 6);
  auto k = keccak_kernel_factory(in.leaf_cache, in.root_scalars, in.root_bounds);
  ASSERT_NE(k, nullptr);
  std::vector<ColumnSource> srcs;
  for (const auto& p : in.sources) srcs.push_back(ColumnSource::from_poly_variant(p));
  EXPECT_TRUE(k->supports_packed(0, srcs.data(), srcs.size()));
  // These sources have not been folded, and round 1 needs sources folded once, so bound 1 is
  // refused although bound 0 works.
  EXPECT_FALSE(k->supports_packed(1, srcs.data(), srcs.size()));
  EXPECT_FALSE(k->supports_packed(2, srcs.data(), srcs.size()));
  // bound 2 does nothing.
  std::vector<B256> out(4, B256::one());
  // Ones make an untouched output distinguishable from a cleared one. No sources are set, so bound
  // 2 must return before needing them.
  PackedRoundArgs args;
  args.bound = 2;
  args.output = out;
  k->evaluate_packed(args);
  EXPECT_EQ(out, std::vector<B256>(4, B256::one()));
  // One state bit held as an owned vector: no packed path.
  const uint64_t slot = *in.leaf_cache.get(keccak_bit_column(1, 2, 3));
  std::vector<ColumnSource> changed = srcs;
  // 64 values match the trace length, so the kind of source is what differs.
  changed[slot] = ColumnSource(ColumnSource::ExtOwned{WipingVector<B256>(64)});
  EXPECT_FALSE(k->supports_packed(0, changed.data(), changed.size()));
}

}  // namespace
}  // namespace morvat
