// The packed path of the ring kernels (sumcheck rounds 0 and 1) against the
// arena along every pair's line, weighted by the pair's Eq weight, and the
// round polynomials of a table's sumcheck with the kernels against the
// generic path.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "chiplets/ring/ring_kernels.h"
#include "program/ast_evaluator.h"
#include "program/lowering.h"
#include "program/table_column_sources.h"
#include "sumcheck/column_source.h"
#include "sumcheck/round_interpolation.h"
#include "sumcheck/sumcheck_state.h"
#include "tests/chiplets/ring/ring_kernel_fixtures.h"
#include "tests/chiplets/ring/ring_trace.h"
#include "tests/support/kernel_reference.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

using test::random_b256;
using test::RingEntry;
using test::ring_entries;

// A random trace of the entry's physical columns (every cell random; Bit
// cells random bytes 0 .. 3, so readers must take non-zero as one).
struct RandomTrace {
  uint64_t rows = 0;
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<TraceColumn> columns;
};

RandomTrace random_trace(const ChipletDef& def, uint64_t rows, std::mt19937_64& g) {
  RandomTrace t;
  t.rows = rows;
  for (ColumnType type : def.column_layout) {
    const size_t bytes = type == ColumnType::Bit ? 1 : type == ColumnType::B16 ? 2 : 4;
    std::vector<uint8_t> b(rows * bytes);
    for (auto& x : b) x = type == ColumnType::Bit ? static_cast<uint8_t>(g() % 4) : static_cast<uint8_t>(g());
    t.buffers.push_back(std::move(b));
  }
  for (size_t c = 0; c < t.buffers.size(); ++c)
    t.columns.push_back(TraceColumn::borrowed(def.column_layout[c], t.buffers[c].data(), rows));
  return t;
}

// The table's sumcheck input from its trace (lowered as the table prover
// lowers it) and the kernel built from it.
struct Table {
  SumcheckInput input;
  std::unique_ptr<InlineKernel> kernel;
};

Table lowered(const RingEntry& e, std::span<const TraceColumn> columns, uint64_t rows, std::mt19937_64& g) {
  const ChipletDef& def = e.def();
  const std::vector<PolyVariant> sources = table_column_sources(def, columns).value();
  PolyVariant::Eq eq{B256::one(), {}};
  for (uint64_t v = rows; v > 1; v /= 2) eq.point.push_back(random_b256(g));
  Table t;
  t.input = lower_constraints(def.constraint_ast, sources, eq, random_b256(g)).value();
  t.kernel = e.kernel(t.input.leaf_cache, t.input.root_scalars, t.input.root_bounds);
  return t;
}

// sum over pairs m < pairs of W(m) C_m(z), C_m the alpha-weighted roots on
// the line through the round's rows 2m and 2m + 1 (values from read_pair),
// W the Eq weight of scale s and point p.
std::vector<B256> reference_packed(const RingEntry& e, const SumcheckState& state, const ColumnHashMap& cells,
                                   std::span<const B256> alphas, uint64_t pairs, const B256& scale,
                                   std::span<const B256> p, std::span<const B256> points) {
  const ChipletDef& def = e.def();
  const AstEvaluator ev = AstEvaluator::create(def.constraint_ast).value();
  std::vector<B256> out(points.size(), B256::zero());
  std::vector<B256> cur(def.num_columns), next(def.num_columns);
  for (uint64_t m = 0; m < pairs; ++m) {
    B256 w = p.empty() ? B256::zero() : scale;
    for (size_t k = 1; k < p.size(); ++k) w *= ((m >> (k - 1)) & 1) ? p[k] : B256::one() + p[k];
    std::vector<std::pair<CellKey, B256Pair>> values;
    for (const auto& [key, slot] : cells) values.push_back({key, state.read_pair(slot, 2 * m)});
    for (size_t i = 0; i < points.size(); ++i) {
      const B256& z = points[i];
      for (const auto& [key, v] : values)
        (key.next_row ? next : cur)[key.column] = v.first + z * (v.first + v.second);
      const std::vector<B256> roots = ev.evaluate_roots({cur, next});
      B256 sum = B256::zero();
      for (size_t r = 0; r < roots.size(); ++r) sum += alphas[r] * roots[r];
      out[i] += w * sum;
    }
  }
  return out;
}

std::vector<B256> run_packed(const InlineKernel& k, const SumcheckState& state, uint64_t pairs, const B256& scale,
                             std::span<const B256> p, std::span<const B256> points, size_t threads, size_t first) {
  std::vector<B256> out(first + points.size(), B256::zero());
  PackedRoundArgs args;
  args.bound = state.round();
  args.sources = state.sources().data();
  args.source_count = state.sources().size();
  args.eq_scale = scale;
  args.eq_point = p;
  args.pending_eq = state.pending_eq();
  args.pair_count = pairs;
  args.points = points;
  args.threads = threads;
  args.output = out;
  test::on_threads(std::max<size_t>(threads, 1), [&] { k.evaluate_packed(args); });
  return out;
}

// Rounds 0 and 1 of the packed path against the arena, for a PolyArith and
// two NTT entries on random columns: 65 pairs (a short last block), every
// pair, no pair, Eq points of one and no coordinate; 1, 2 and 8 threads.
TEST(RingPacked, RoundsZeroAndOneMatchTheArena) {
  std::mt19937_64 g(5);
  for (size_t entry : {1u, 0u, 5u}) {
    const RingEntry& e = ring_entries()[entry];
    const uint64_t rows = 256;
    const RandomTrace trace = random_trace(e.def(), rows, g);
    Table t = lowered(e, trace.columns, rows, g);
    ASSERT_NE(t.kernel, nullptr) << e.name;
    const InlineKernel& k = *t.kernel;
    SumcheckState state = SumcheckState::create(t.input, {});
    const std::vector<B256> points = {random_b256(g), random_b256(g), random_b256(g)};
    for (uint64_t round = 0; round < 2; ++round) {
      ASSERT_TRUE(k.supports_packed(round, state.sources().data(), state.sources().size())) << e.name << round;
      const uint64_t all = rows >> (round + 1);
      const B256 scale = random_b256(g);
      std::vector<B256> p(8 - round);
      for (B256& x : p) x = random_b256(g);
      struct Case {
        uint64_t pairs;
        size_t point_len;
      };
      for (const Case c : {Case{65, p.size()}, Case{all, p.size()}, Case{0, p.size()}, Case{all, 1}, Case{33, 0}}) {
        if (c.pairs > all) continue;
        const std::span<const B256> pt(p.data(), c.point_len);
        const std::vector<B256> want =
            reference_packed(e, state, t.input.leaf_cache, t.input.root_scalars, c.pairs, scale, pt, points);
        const size_t first = round == 0 ? 2 : 1;
        for (size_t threads : {1u, 2u, 8u}) {
          const std::vector<B256> got = run_packed(k, state, c.pairs, scale, pt, points, threads, first);
          for (size_t i = 0; i < first; ++i) EXPECT_EQ(got[i], B256::zero());
          for (size_t i = 0; i < points.size(); ++i)
            EXPECT_EQ(got[first + i], want[i]) << e.name << " round " << round << " pairs " << c.pairs << " point "
                                               << c.point_len << " threads " << threads << " z " << i;
        }
      }
      state.bind(random_b256(g));
    }
    EXPECT_FALSE(k.supports_packed(2, state.sources().data(), state.sources().size()));
  }
}

// Sources the packed path does not take turn it off; round 1 needs views
// folded exactly once.
TEST(RingPacked, SupportsPackedRefusals) {
  std::mt19937_64 g(6);
  const RingEntry& e = ring_entries()[1];
  const RandomTrace trace = random_trace(e.def(), 256, g);
  Table t = lowered(e, trace.columns, 256, g);
  ASSERT_NE(t.kernel, nullptr);
  const auto* k = dynamic_cast<const NttKernel*>(t.kernel.get());
  ASSERT_NE(k, nullptr);
  SumcheckState state = SumcheckState::create(t.input, {});
  std::vector<ColumnSource> sources = state.sources();
  EXPECT_TRUE(k->supports_packed(0, sources.data(), sources.size()));
  // sel_inverse as an owned vector, or a bit as a plain B32 column.
  std::vector<ColumnSource> changed = sources;
  changed[k->value_slots[NttKernel::kSelectorSlot]] = ColumnSource(ColumnSource::ExtOwned{});
  EXPECT_FALSE(k->supports_packed(0, changed.data(), changed.size()));
  changed = sources;
  changed[k->slot_lists[0][0]] = sources[k->value_slots[0]];
  EXPECT_FALSE(k->supports_packed(0, changed.data(), changed.size()));
  state.bind(random_b256(g));
  sources = state.sources();
  EXPECT_TRUE(k->supports_packed(1, sources.data(), sources.size()));
  EXPECT_FALSE(k->supports_packed(0, sources.data(), sources.size()));
  for (uint64_t pending : {0u, 2u}) {
    changed = sources;
    auto* f = changed[k->slot_lists[3][1]].get_if<ColumnSource::PackedBitFolded>();
    ASSERT_NE(f, nullptr);
    f->pending = pending;
    EXPECT_FALSE(k->supports_packed(1, changed.data(), changed.size())) << pending;
  }
  EXPECT_FALSE(k->supports_packed(5, sources.data(), sources.size()));
  // A later round does nothing.
  const std::vector<B256> points = {random_b256(g)};
  std::vector<B256> out(3, B256::zero());
  PackedRoundArgs args;
  args.bound = 2;
  args.sources = sources.data();
  args.source_count = sources.size();
  args.pair_count = 64;
  args.points = points;
  args.output = out;
  t.kernel->evaluate_packed(args);
  EXPECT_EQ(out, std::vector<B256>(3, B256::zero()));
}

// The round polynomials of a whole sumcheck with the kernel (packed rounds
// 0 and 1, lane pairs after) equal the generic path's, on honest and random
// traces, at 1 and 8 threads.
TEST(RingPacked, RoundPolynomialsEqualTheGenericPath) {
  std::mt19937_64 g(7);
  struct Case {
    size_t entry;
    const char* args;
  };
  for (const Case c : {Case{5, "poly_arith 2 1"}, Case{1, "ntt_mac 8380417 4"}, Case{4, nullptr}, Case{2, nullptr}}) {
    const RingEntry& e = ring_entries()[c.entry];
    std::optional<test::RingTrace> honest;
    std::optional<test::RingTraceView> view;
    RandomTrace random;
    std::span<const TraceColumn> columns;
    uint64_t rows = 256;
    if (c.args) {
      honest = test::python_ring_trace(c.args, 21);
      view.emplace(e.def(), *honest);
      columns = view->columns();
      rows = honest->rows;
    } else {
      random = random_trace(e.def(), rows, g);
      columns = random.columns;
    }
    Table t = lowered(e, columns, rows, g);
    ASSERT_NE(t.kernel, nullptr);
    std::vector<B256> challenges(4);
    for (B256& x : challenges) x = random_b256(g);
    std::vector<std::vector<B256>> by_threads[2];
    int ti = 0;
    for (size_t threads : {1u, 8u}) {
      test::on_threads(threads, [&] {
        SumcheckState plain = SumcheckState::create(t.input, {});
        std::vector<std::unique_ptr<InlineKernel>> ks;
        ks.push_back(e.kernel(t.input.leaf_cache, t.input.root_scalars, t.input.root_bounds));
        SumcheckState with = SumcheckState::create(t.input, std::move(ks));
        B256 claim = B256::zero();
        for (size_t round = 0; round < challenges.size(); ++round) {
          EXPECT_EQ(with.kernels()[0]->supports_packed(with.round(), with.sources().data(), with.sources().size()),
                    round < 2);
          const auto a = plain.round_poly(claim), b = with.round_poly(claim);
          ASSERT_EQ(a, b) << e.name << " threads " << threads << " round " << round;
          by_threads[ti].push_back(b);
          claim = eval_round_poly(a, challenges[round]);
          plain.bind(challenges[round]);
          with.bind(challenges[round]);
        }
      });
      ++ti;
    }
    EXPECT_EQ(by_threads[0], by_threads[1]);
  }
}

}  // namespace
}  // namespace morvat
