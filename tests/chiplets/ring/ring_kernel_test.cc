// The ring kernels against the generic evaluation of their circuits: the
// lane-pair evaluate against the arena at random claims and points for all
// twelve catalogue entries, honest rows giving zero, and the factories'
// refusals.

#include "chiplets/ring/ring_kernels.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "chiplets/ring/ntt_params.h"
#include "program/inline_kernel.h"
#include "tests/chiplets/ring/ring_kernel_fixtures.h"
#include "tests/chiplets/ring/ring_trace.h"
#include "tests/field/kernel_levels.h"
#include "tests/support/kernel_reference.h"

namespace morvat {
namespace {

using test::RingEntry;
using test::ring_entries;

// Bounds for n - 1 consecutive roots starting at first: iota_bounds(7, 4) is 7, 8, 9, 10. Callers
// pass n + 1 to cover n roots.
std::vector<uint64_t> iota_bounds(uint64_t first, uint64_t n) {
  std::vector<uint64_t> b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

// The kernels divide the circuit's roots into groups by offsets of their own; the final offset
// must equal the root count of the definition, or some root would go without its alpha.
TEST(RingKernel, RootOffsetsCoverTheCircuitOfEveryEntry) {
  std::mt19937_64 g(1);
  for (const RingEntry& e : ring_entries()) {
    const ChipletDef& def = e.def();
    const uint64_t n = def.constraint_ast.roots.size();
    const test::ClaimFixture f = test::claim_fixture(def.constraint_ast, g);
    std::vector<B256> alphas(n);
    for (B256& a : alphas) a = test::random_b256(g);
    const auto kernel = e.kernel(f.cells, alphas, iota_bounds(7, n + 1));
    ASSERT_NE(kernel, nullptr) << e.name;
    // Starting at 7 instead of 0 shows that the range is taken from the bounds; its end is
    // exclusive.
    EXPECT_EQ(kernel->root_range(), (std::pair<uint64_t, uint64_t>(7, 7 + n))) << e.name;
    EXPECT_EQ(kernel->skip_kernel(), nullptr);
    const auto* base = dynamic_cast<const RingKernelBase*>(kernel.get());
    ASSERT_NE(base, nullptr);
    if (const auto* p = dynamic_cast<const PolyArithKernel*>(base)) {
      EXPECT_EQ(p->root_offsets[9], n) << e.name;
      EXPECT_EQ(p->root_offsets[0], 635u);
      EXPECT_EQ(p->value_slots.size(), 15 + 6 * p->output_count);
      EXPECT_EQ(p->root_offsets[8] - p->root_offsets[7], 4 + 2 * p->output_count);
      // The spare bits that pad the layout: 108 columns of 32 bits hold 3456, and 3441 are used.
      EXPECT_EQ(p->slot_lists.at(p->zero_list).size(), 15u);
    } else {
      const auto* t = dynamic_cast<const NttKernel*>(base);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->root_offsets[6], n) << e.name;
      const uint64_t w = t->coef_bits;
      EXPECT_EQ(t->root_offsets[2] - t->root_offsets[1], w);
      EXPECT_EQ(t->root_offsets[4] - t->root_offsets[3], 2 * w);
      // With 12-bit coefficients the 800 layout bits fill 25 columns exactly and leave no spare
      // bits; otherwise 69 * 32 - 2204 = 4 remain.
      EXPECT_EQ(t->root_offsets[6] - t->root_offsets[5], w == 12 ? 0u : 4u);
      EXPECT_EQ(t->value_slots.size(), t->output_count == 0 ? 11u : 12 + 4 * t->output_count);
      EXPECT_EQ(t->linear_terms.size(), 3 * w);
    }
    // The columns are the distinct claim slots, ascending.
    const auto cols = kernel->columns();
    EXPECT_TRUE(std::is_sorted(cols.begin(), cols.end()));
    EXPECT_EQ(std::adjacent_find(cols.begin(), cols.end()), cols.end());
  }
}

TEST(RingKernel, FactoriesRefuseWhatTheyCannotServe) {
  std::mt19937_64 g(2);
  // One entry of each kind: the NTT with K = 0 and PolyArith with K = 2 and copy.
  for (size_t i : {0u, 5u}) {
    const RingEntry& e = ring_entries()[i];
    const ChipletDef& def = e.def();
    const uint64_t n = def.constraint_ast.roots.size();
    const test::ClaimFixture f = test::claim_fixture(def.constraint_ast, g);
    const std::vector<B256> alphas(n, B256::one());
    EXPECT_NE(e.kernel(f.cells, alphas, iota_bounds(0, n + 1)), nullptr);
    // Surplus bounds are accepted; only too few are refused, as the next check shows, because n
    // bounds cannot close the last of n roots.
    EXPECT_NE(e.kernel(f.cells, alphas, iota_bounds(0, n + 9)), nullptr);
    EXPECT_EQ(e.kernel(f.cells, alphas, iota_bounds(0, n)), nullptr) << e.name;
    // The bounds are sized to match the alphas here, so the refusal comes from the disagreement
    // with the circuit's own root count.
    for (uint64_t m : {n - 1, n + 1})
      EXPECT_EQ(e.kernel(f.cells, std::vector<B256>(m, B256::one()), iota_bounds(0, m + 1)), nullptr) << e.name;
    // One missing cell anywhere (a bit, a next-row cell): none.
    CellKey next_cell{0, false};
    for (const auto& [key, slot] : f.cells)
      if (key.next_row) next_cell = key;
    // next_cell starts out as a current-row key, so this fails if the circuit has no next-row cell
    // and the loop below would not test one.
    ASSERT_TRUE(next_cell.next_row);
    for (const CellKey drop : {next_cell, CellKey{3, false}}) {
      ColumnHashMap less;
      for (const auto& [key, slot] : f.cells)
        if (!(key == drop)) less.insert(key, slot);
      EXPECT_EQ(e.kernel(less, alphas, iota_bounds(0, n + 1)), nullptr) << e.name;
    }
  }
  // The PolyArith kernel reads the spare zero bits; the FIPS 204 NTT ones too.
  for (size_t i : {1u, 4u}) {
    const RingEntry& e = ring_entries()[i];
    const ChipletDef& def = e.def();
    const test::ClaimFixture f = test::claim_fixture(def.constraint_ast, g);
    const uint64_t n = def.constraint_ast.roots.size();
    ColumnHashMap less;
    // The last bit of the last expanded column: 69 * 32 - 1 = 2207 for the NTT entry and 108 * 32
    // - 1 = 3455 for PolyArith.
    const uint64_t spare = i == 1 ? 2207 : 3455;
    for (const auto& [key, slot] : f.cells)
      if (key.column != spare) less.insert(key, slot);
    EXPECT_EQ(e.kernel(less, std::vector<B256>(n, B256::one()), iota_bounds(0, n + 1)), nullptr) << e.name;
  }
  // A foreign scratch.
  const RingEntry& e = ring_entries()[1];
  const test::ClaimFixture f = test::claim_fixture(e.def().constraint_ast, g);
  const uint64_t n = e.def().constraint_ast.roots.size();
  const auto k = e.kernel(f.cells, std::vector<B256>(n, B256::one()), iota_bounds(0, n + 1));
  ASSERT_NE(k, nullptr);
  // Built from the kernel's own column list, so it is not a difference in columns that makes
  // evaluate raise kn01.
  KernelScratch other(k->columns());
  std::vector<B256Pair> points = test::interpolation_pairs(4), out(16);
  try {
    k->evaluate(f.pairs, points, 4, out, 0, other);
    FAIL();
  } catch (const InternalFault& fault) {
    EXPECT_EQ(fault.message(), "kn01");
  }
}

// The central check: evaluate against the arena at random claims (both lanes
// different) and the sumcheck's points, for every entry, at every kernel
// level (the baseline evaluation and its AVX2 twin).
class RingKernelLevels : public testing::KernelLevelTest {};
INSTANTIATE_KERNEL_LEVELS(RingKernelLevels);

TEST_P(RingKernelLevels, EvaluateMatchesTheArenaForEveryEntry) {
  std::mt19937_64 g(3);
  const std::vector<B256Pair> points = test::interpolation_pairs(16);
  for (const RingEntry& e : ring_entries()) {
    const ChipletDef& def = e.def();
    const uint64_t n = def.constraint_ast.roots.size();
    const test::ClaimFixture f = test::claim_fixture(def.constraint_ast, g);
    std::vector<B256> alphas(n);
    for (B256& a : alphas) a = test::random_b256(g);
    const auto kernel = e.kernel(f.cells, alphas, iota_bounds(0, n + 1));
    ASSERT_NE(kernel, nullptr) << e.name;
    const size_t count = 5;
    const auto want = test::reference_kernel_sums(def.constraint_ast, f, points, 0, alphas, 0, count);
    // Guards against an empty comparison: if the reference were zero here, a kernel that wrote
    // nothing could agree with it.
    ASSERT_NE(want[2], B256Pair{});
    const auto got = test::kernel_sums(*kernel, f, points, 0, count);
    for (size_t b = 0; b < 16; ++b) EXPECT_EQ(got[b], want[b]) << e.name << " point " << b;
    // skip = 2 leaves the first two points; count above the capacity stops at 16.
    const auto part = test::kernel_sums(*kernel, f, points, 2, count);
    for (size_t b = 0; b < 16; ++b) EXPECT_EQ(part[b], b >= 2 ? want[b] : B256Pair{}) << e.name << " " << b;
    // With skip equal to count no point is left to evaluate, so all sixteen sums stay zero.
    EXPECT_EQ(test::kernel_sums(*kernel, f, points, 3, 3), std::vector<B256Pair>(16));
  }
}

// Honest rows of the script's traces (a different pair in each lane) give
// zero at points 0 and 1; a claim whose two lanes are equal on both rows
// gives the point-0 value everywhere.
TEST(RingKernel, HonestRowsGiveZero) {
  std::mt19937_64 g(4);
  const std::vector<B256Pair> points = test::interpolation_pairs(16);
  struct Case {
    size_t entry;
    const char* args;
  };
  // The script arguments must describe the same entry as the index, for example index 5 and
  // "poly_arith 2 1" for K = 2 with copy.
  for (const Case c : {Case{0, "ntt_mac 3329 0"}, Case{1, "ntt_mac 8380417 4"}, Case{5, "poly_arith 2 1"}}) {
    const RingEntry& e = ring_entries()[c.entry];
    const ChipletDef& def = e.def();
    const uint64_t n = def.constraint_ast.roots.size();
    const test::RingTrace trace = test::python_ring_trace(c.args, 9);
    const test::RingTraceView view(def, trace);
    test::ClaimFixture f = test::claim_fixture(def.constraint_ast, g);
    std::vector<B256> alphas(n);
    for (B256& a : alphas) a = test::random_b256(g);
    const auto kernel = e.kernel(f.cells, alphas, iota_bounds(0, n + 1));
    ASSERT_NE(kernel, nullptr);
    const uint64_t rows = trace.rows;
    // A trace of one row would give zero pairs, so at least one is kept.
    const uint64_t pairs = std::max<uint64_t>(1, rows / 2);
    // The first pair, the last, and one just past the middle; with 512 pairs these are 0, 511 and
    // 257. The reduction below is needed for a single pair, where pairs / 2 + 1 is 1.
    for (uint64_t m : {uint64_t{0}, pairs - 1, pairs / 2 + 1}) {
      m %= pairs;
      // Chooses another pair for the second lane, so that mixing up the lanes can show: with 512
      // pairs, m = 0 goes with 3 and m = 511 with 508.
      const uint64_t m2 = (m * 7 + 3) % pairs;
      for (const auto& entry : f.cells) {
        const CellKey key = entry.first;
        // A next-row cell reads one row further on, and the modulo wraps the last row round to row
        // 0.
        auto at = [&](uint64_t row) { return view.value(key.column, (row + key.next_row) % rows); };
        // The first member holds the even row of each lane's pair and the second the odd row, so
        // points 0 and 1 fall on real trace rows.
        f.pairs[entry.second] = {{at(2 * m), at(2 * m2)}, {at(2 * m + 1), at(2 * m2 + 1)}};
      }
      // A count of 2 stops after points 0 and 1; beyond them the claims are extrapolated between
      // rows, where honest traces need not give zero.
      const auto got = test::kernel_sums(*kernel, f, points, 0, 2);
      EXPECT_EQ(got[0], B256Pair{}) << e.name << " pair " << m;
      EXPECT_EQ(got[1], B256Pair{}) << e.name << " pair " << m;
    }
  }
}

}  // namespace
}  // namespace morvat
