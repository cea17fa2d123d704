/*
 * Holds the SHA-256 kernel to the circuit's own constraints. The comparisons give the kernel a map
 * from circuit cells to claim slots and a coefficient per root, and expect the weighted sum of the
 * roots. For evaluate, eval_rows and evaluate_packed that sum is recomputed from the constraint
 * AST by one slow helper; for whole sumcheck rounds the generic path supplies the values to match.
 * Definitions and their evaluators are built once per r and shared by the tests.
 */
#include "chiplets/hash/sha256_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "chiplets/hash/sha256_chiplet.h"
#include "program/ast_evaluator.h"
#include "program/lowering.h"
#include "program/table_column_sources.h"
#include "sumcheck/column_source.h"
#include "sumcheck/round_interpolation.h"
#include "sumcheck/sumcheck_state.h"
#include "tests/field/kernel_levels.h"
#include "tests/support/kernel_rounds.h"
#include "tests/support/reference_sources.h"
#include "tests/support/sha256_witness.h"
#include "tests/support/test_pools.h"
#include "tests/support/random_lowering.h"

namespace morvat {
namespace {

B256 rnd(std::mt19937_64& g) { return B256{{g(), g()}, {g(), g()}}; }

struct Chip {
  ChipletDef def;
  AstEvaluator ev;
};

// Builds the definition and evaluator on the first request for an r and hands out the cached pair
// afterwards. References stay valid while other r are added, since map nodes do not move. An r the
// factory refuses has no value to take, so pass only 1, 2, 4, 8 or 16.
const Chip& chip(uint64_t r) {
  static std::map<uint64_t, Chip> cache;
  auto it = cache.find(r);
  if (it == cache.end()) {
    ChipletDef def = sha256_def_factory(r).value();
    AstEvaluator ev = AstEvaluator::create(def.constraint_ast).value();
    it = cache.emplace(r, Chip{std::move(def), std::move(ev)}).first;
  }
  return it->second;
}

// The slow reference for the kernel. It fills a current and a next row through the map, with
// value(slot) deciding what each claim slot holds, evaluates the roots on the two rows and returns
// the sum of coef[l] times root l. Cells without a slot keep their default, and coef needs an
// entry for every root.
template <class Value>
B256 reference_root_sum(uint64_t r, const ColumnHashMap& map, std::span<const B256> coef, Value&& value) {
  const Chip& c = chip(r);
  const uint64_t n = c.def.num_columns;
  std::vector<B256> cur(n), next(n);
  for (uint64_t col = 0; col < n; ++col) {
    if (auto s = map.get(col)) cur[col] = value(*s);
    if (auto s = map.get_next(col)) next[col] = value(*s);
  }
  const std::vector<B256> roots = c.ev.evaluate_roots({cur, next});
  B256 sum = B256::zero();
  for (size_t l = 0; l < roots.size(); ++l) sum += coef[l] * roots[l];
  return sum;
}

// Every cell the circuit reads, on shuffled claim slots (plus unused ones).
ColumnHashMap shuffled_map(uint64_t r, std::mt19937_64& g, uint64_t* slot_count) {
  std::vector<CellKey> cells;
  for (const auto& [key, node] : chip(r).def.constraint_ast.cell_map) cells.push_back(key);
  // Sorting by column, current row before next, makes the slots depend on the seed alone and not
  // on the order in which cell_map is walked.
  std::sort(cells.begin(), cells.end(), [](const CellKey& a, const CellKey& b) {
    return a.column != b.column ? a.column < b.column : a.next_row < b.next_row;
  });
  // Eleven slots stay unmapped at random places, so a kernel that took slots by position instead
  // of through the map would read wrong values.
  std::vector<uint64_t> slots(cells.size() + 11);
  std::iota(slots.begin(), slots.end(), 0);
  std::shuffle(slots.begin(), slots.end(), g);
  ColumnHashMap map;
  for (size_t i = 0; i < cells.size(); ++i) map.insert(cells[i], slots[i]);
  *slot_count = slots.size();
  return map;
}

// n roots need n + 1 bounds, and consecutive numbers give each root a range of width one:
// bounds_from(3, 521) runs from 3 to 523, the root range that 520 roots should report.
std::vector<uint64_t> bounds_from(uint64_t first, uint64_t count) {
  std::vector<uint64_t> b(count);
  std::iota(b.begin(), b.end(), first);
  return b;
}

// evaluate and eval_rows against the AST with random non-Boolean cells, for
// every r, both lanes different, at every kernel level.
class Sha256EvaluateLevels : public testing::KernelLevelTest {};
INSTANTIATE_KERNEL_LEVELS(Sha256EvaluateLevels);

TEST_P(Sha256EvaluateLevels, EvaluateMatchesTheAst) {
  std::mt19937_64 g(31);
  for (uint64_t r : {1u, 2u, 4u, 8u, 16u}) {
    uint64_t slots = 0;
    const ColumnHashMap map = shuffled_map(r, g, &slots);
    const uint64_t n = sha256_num_roots(r);
    std::vector<B256> coef(n);
    for (auto& c : coef) c = rnd(g);
    const auto kernel = sha256_kernel_factory(r, map, coef, bounds_from(3, n + 1));
    ASSERT_NE(kernel, nullptr) << r;
    EXPECT_EQ(kernel->root_range(), (std::pair<uint64_t, uint64_t>(3, 3 + n)));
    EXPECT_EQ(kernel->skip_kernel(), nullptr);
    // Words that name the same cells are counted once. At r = 1 that gives 962 columns against 928
    // + 66 = 994, 32 fewer for the one shared word.
    EXPECT_LT(kernel->columns().size(), 928 * r + 66);
    std::vector<ColumnPair> pairs(slots);
    for (auto& p : pairs) p = {{rnd(g), rnd(g)}, {rnd(g), rnd(g)}};
    // The round evaluator's points (the scratch steps from one to the next);
    // the cells are random field elements.
    std::vector<B256Pair> points(4);
    for (size_t k = 0; k < points.size(); ++k) points[k] = {interpolation_point(k), interpolation_point(k)};
    auto scratch = kernel->make_scratch();
    std::vector<B256Pair> out(16);
    kernel->evaluate(pairs, points, 4, out, 0, *scratch);
    for (size_t k = 0; k < 4; ++k)
      for (int lane = 0; lane < 2; ++lane) {
        const B256 t = lane ? points[k].second : points[k].first;
        // a and b are the cell's values at the two ends of the pair. Field addition is xor, so a +
        // t * (a + b) is a at t = 0 and a + a + b = b at t = 1.
        const B256 expect = reference_root_sum(r, map, coef, [&](uint64_t s) {
          const B256 a = lane ? pairs[s].y0.second : pairs[s].y0.first;
          const B256 b = lane ? pairs[s].y1.second : pairs[s].y1.first;
          return a + t * (a + b);
        });
        ASSERT_EQ(lane ? out[k].second : out[k].first, expect) << "r " << r << " k " << k << " lane " << lane;
      }
    for (size_t k = 4; k < 16; ++k) EXPECT_EQ(out[k], (B256Pair{}));
    // eval_rows at each point, from the scratch brought to it.
    KernelScratch values(kernel->columns());
    for (size_t k = 0; k < 4; ++k) {
      values.bring_to_point(kernel->columns(), pairs, points, k);
      EXPECT_EQ(kernel->eval_rows(values.values()), out[k]) << "r " << r << " k " << k;
    }
    // S = 2 and N = 4 on 16 accumulators: only 2 and 3.
    std::vector<B256Pair> part(16);
    // The scratch has already been through the full call, so this also shows that evaluate can
    // start again at point 2 whatever point the scratch was left at.
    kernel->evaluate(pairs, points, 4, part, 2, *scratch);
    for (size_t k = 0; k < 16; ++k) EXPECT_EQ(part[k], k == 2 || k == 3 ? out[k] : B256Pair{}) << k;
  }
}

TEST(Sha256Kernel, WiringAndFactoryRefusals) {
  // With one claim slot per distinct cell, r = 1 reads 962 of them: 896 bit
  // cells of 28 distinct words and 66 B32 cells.
  const Chip& c = chip(1);
  ColumnHashMap dense;
  uint64_t next = 0;
  for (const auto& [key, node] : c.def.constraint_ast.cell_map) dense.insert(key, next++);
  std::vector<B256> coef(520, B256::one());
  const auto k = sha256_kernel_factory(1, dense, coef, bounds_from(0, 521));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->columns().size(), 962u);
  // Words 11 and 27 name the same cells.
  EXPECT_EQ(k->blocks[0].words[11], k->blocks[0].words[27]);
  // The bounds fit each wrong count here, so the refusal comes from the number of coefficients: r
  // = 1 has 520 roots.
  for (uint64_t n : {519u, 521u}) {
    std::vector<B256> cn(n, B256::one());
    EXPECT_EQ(sha256_kernel_factory(1, dense, cn, bounds_from(0, n + 1)), nullptr) << n;
  }
  EXPECT_EQ(sha256_kernel_factory(1, dense, coef, bounds_from(0, 520)), nullptr);
  EXPECT_NE(sha256_kernel_factory(1, dense, coef, bounds_from(0, 600)), nullptr);
  for (uint64_t r : {0u, 3u, 32u}) EXPECT_EQ(sha256_kernel_factory(r, dense, coef, bounds_from(0, 521)), nullptr);
  // The next-row cell of one msg word missing.
  const Sha256Chiplet ch = Sha256Chiplet::create(64, 1).value();
  ColumnHashMap less;
  for (const auto& [key, v] : dense) {
    if (!(key.column == ch.layout.msg.at(5) && key.next_row)) less.insert(key, v);
  }
  EXPECT_EQ(sha256_kernel_factory(1, less, coef, bounds_from(0, 521)), nullptr);
  // A foreign scratch.
  auto scratch = k->make_scratch();
  class Other : public InlineScratch {};
  Other other;
  std::vector<ColumnPair> pairs(next);
  std::vector<B256Pair> points(2), out(16);
  try {
    k->evaluate(pairs, points, 2, out, 0, other);
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_EQ(f.message(), "kh01");
  }
}

// A random SHA-256-shaped trace (every column random), lowered as the table
// prover lowers it.
struct Table {
  std::vector<std::vector<uint32_t>> words;
  std::array<std::vector<uint8_t>, 3> bits;
  uint64_t rows;
  // The columns borrow the vectors, so the table must outlive them. Words come first and the three
  // bit columns last, which is the order table_column_sources gets them in.
  std::vector<TraceColumn> columns() const {
    std::vector<TraceColumn> out;
    for (const auto& w : words) out.push_back(TraceColumn::borrowed(ColumnType::B32, w.data(), rows));
    for (const auto& b : bits) out.push_back(TraceColumn::borrowed(ColumnType::Bit, b.data(), rows));
    return out;
  }
};
Table random_table(std::mt19937_64& g, uint64_t r, uint64_t rows) {
  Table t;
  t.rows = rows;
  t.words.assign(32 + 16 * r, std::vector<uint32_t>(rows));
  for (auto& w : t.words)
    for (auto& x : w) x = static_cast<uint32_t>(g());
  for (auto& b : t.bits) {
    b.resize(rows);
    // Bytes of 0, 1 or 2: a bit column here may hold a byte other than 0 and 1, and the kernel and
    // the reference must read it alike.
    for (auto& x : b) x = static_cast<uint8_t>(g() % 3);
  }
  return t;
}

// The central check: round polynomials with the kernel (packed round 0,
// folded rounds 1 and 2, then one pass over the owned cells a round) equal
// the generic path's in every round, on a valid witness and on random cells,
// for r = 1 and 4, with one chunk or several a round, on 1 and 8 threads, at
// every kernel level (the portable level, whose generic path is slow, on the
// small r = 1 tables only).
TEST_P(Sha256EvaluateLevels, RoundPolynomialsEqualTheGenericPath) {
  std::mt19937_64 g(12);
  const bool portable = GetParam() == KernelLevel::Portable;
  for (uint64_t r : {1u, 4u}) {
    if (portable && r != 1) continue;
    // Shape 0 is a valid witness of four block lengths, shape 1 random cells of the same size,
    // shape 2 a valid witness of sixteen. At r = 1 these are 256, 256 and 1024 rows.
    for (int shape = 0; shape < (portable ? 2 : 3); ++shape) {
      const bool valid = shape != 1;
      const uint64_t per = 64 / r;
      const uint64_t rows = (shape == 2 ? 16 : 4) * per;
      Table table;
      if (valid) {
        // One block fewer than fits leaves the last 64 / r rows as padding: three blocks in the
        // 256 rows of r = 1, shape 0.
        std::vector<std::pair<test::Sha256State, test::Sha256Block>> blocks(rows / per - 1);
        for (auto& [s, b] : blocks) {
          for (auto& x : s) x = static_cast<uint32_t>(g());
          for (auto& x : b) x = static_cast<uint32_t>(g());
        }
        const test::Sha256Witness w = test::sha256_witness(blocks, r, rows);
        // Copied out because w ends with this branch while the trace columns below borrow from
        // table.
        table.words = w.words;
        table.bits = w.bits;
        table.rows = rows;
      } else {
        table = random_table(g, r, rows);
      }
      const std::vector<TraceColumn> cols = table.columns();
      const ChipletDef& def = chip(r).def;
      const std::vector<PolyVariant> sources = table_column_sources(def, cols).value();
      const uint64_t nv = static_cast<uint64_t>(__builtin_ctzll(rows));
      const SumcheckInput in = test::lower_at_random_point(def.constraint_ast, sources, nv, g);
      std::vector<B256> challenges(nv);
      for (auto& c : challenges) c = rnd(g);
      // The kernel is made from the lowered input's own leaf cache, scalars and bounds, so both
      // paths work on the same claim slots and weights.
      test::expect_kernel_rounds_match_generic(
          in, [&] { return sha256_kernel_factory(r, in.leaf_cache, in.root_scalars, in.root_bounds); }, challenges, nv,
          "r " + std::to_string(r) + " shape " + std::to_string(shape));
    }
  }
}

// evaluate_packed at pair counts 0, 65 and 100 and on short columns, against
// the AST along every pair's line weighted by the Eq rows.
TEST(Sha256Kernel, PackedRowsMatchTheAstAlongEveryPair) {
  std::mt19937_64 g(44);
  struct Case {
    uint64_t rows, pairs;
  };
  // 256 rows make 128 pairs, so 65 and 100 stop partway through them. 64 rows with 32 pairs use
  // the whole table, and with 0 pairs the expected sums are zero.
  for (const Case c : {Case{256, 65}, Case{256, 100}, Case{64, 32}, Case{256, 0}}) {
    const uint64_t r = 2;
    const Table table = random_table(g, r, c.rows);
    const std::vector<TraceColumn> cols = table.columns();
    const ChipletDef& def = chip(r).def;
    const std::vector<PolyVariant> poly = table_column_sources(def, cols).value();
    // Sources: every current cell, then every next cell the circuit reads.
    std::vector<PolyVariant> list;
    ColumnHashMap map;
    for (uint64_t col = 0; col < def.num_columns; ++col) {
      map.insert({col, false}, list.size());
      list.push_back(poly[col]);
    }
    for (const auto& [key, node] : def.constraint_ast.cell_map) {
      if (!key.next_row) continue;
      const auto* p = poly[key.column].get_if<PolyVariant::Column>();
      ASSERT_NE(p, nullptr);
      map.insert(key, list.size());
      list.push_back(PolyVariant::column_next(p->column.type, p->column.data, p->column.len));
    }
    const uint64_t n = sha256_num_roots(r);
    std::vector<B256> coef(n);
    for (auto& x : coef) x = rnd(g);
    const auto kernel = sha256_kernel_factory(r, map, coef, bounds_from(0, n + 1));
    ASSERT_NE(kernel, nullptr);
    std::vector<ColumnSource> srcs;
    for (const auto& p : list) srcs.push_back(ColumnSource::from_poly_variant(p));
    ASSERT_TRUE(kernel->supports_packed(0, srcs.data(), srcs.size()));
    EXPECT_FALSE(kernel->supports_packed(1, srcs.data(), srcs.size()));
    std::vector<std::vector<B256>> vals;
    for (size_t i = 0; i < list.size(); ++i) vals.push_back(test::reference_rows(list, i, c.rows));
    const uint64_t nv = static_cast<uint64_t>(__builtin_ctzll(c.rows));
    std::vector<B256> eq_point(nv);
    for (auto& p : eq_point) p = rnd(g);
    const B256 scale = rnd(g);
    std::vector<B256> eq_rows = test::reference_eq_table(eq_point);
    for (auto& e : eq_rows) e *= scale;
    const std::vector<B256> points = {rnd(g), rnd(g)};
    std::vector<B256> expect(points.size(), B256::zero());
    for (size_t i = 0; i < points.size(); ++i)
      for (uint64_t p = 0; p < c.pairs; ++p) {
        const B256& t = points[i];
        // Rows 2 * p and 2 * p + 1 differ only in the round's variable, and adding their Eq
        // entries removes its factor, since the two values of that factor sum to one. What is left
        // is the weight of the other variables: pair 3 uses rows 6 and 7.
        expect[i] += (eq_rows[2 * p] + eq_rows[2 * p + 1]) * reference_root_sum(r, map, coef, [&](uint64_t s) {
                       const B256 a = vals[s][2 * p], b = vals[s][2 * p + 1];
                       return a + t * (a + b);
                     });
      }
    for (size_t threads : {1, 8}) {
      // Two points go into four outputs: entry i + 2 takes point i, and the first two entries must
      // stay zero.
      std::vector<B256> out(4, B256::zero());
      PackedRoundArgs args;
      args.sources = srcs.data();
      args.source_count = srcs.size();
      args.eq_scale = scale;
      args.eq_point = eq_point;
      args.pair_count = c.pairs;
      args.points = points;
      args.threads = threads;
      args.output = out;
      test::on_threads(threads, [&] { kernel->evaluate_packed(args); });
      EXPECT_EQ(out[0], B256::zero());
      EXPECT_EQ(out[1], B256::zero());
      EXPECT_EQ(out[2], expect[0]) << c.pairs << " threads " << threads;
      EXPECT_EQ(out[3], expect[1]) << c.pairs << " threads " << threads;
      // A nonzero round count over raw columns does nothing.
      args.bound = 1;
      std::vector<B256> before = out;
      kernel->evaluate_packed(args);
      EXPECT_EQ(out, before);
    }
    // A Gathered source behind one bit cell turns the packed path off.
    std::vector<ColumnSource> changed = srcs;
    const uint64_t idx = 0;
    // The Gathered source points at idx and at the bit data, so both have to stay alive through
    // the check below.
    changed[*map.get(0)] = ColumnSource(ColumnSource::Gathered{{ColumnType::Bit, table.bits[0].data(), c.rows}, &idx, 1});
    EXPECT_FALSE(kernel->supports_packed(0, changed.data(), changed.size()));
  }
}

}  // namespace
}  // namespace morvat
