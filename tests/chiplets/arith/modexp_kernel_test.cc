/*
 * Checks ModexpKernel, which computes the alpha-weighted sum of the chiplet's roots directly,
 * against a generic evaluation of the same constraint AST. A fixture draws random claims and
 * alphas from a seed and builds the kernel from the claim cells; tests then overwrite claim pairs
 * or alpha pairs and compare sums at interpolation points. The kernel stores slots into the claim
 * pairs, so values may change after it is built, but the cell map may not. Values come in pairs of
 * two independent lanes, and the parameterised tests repeat the comparisons for each kernel level.
 * Other tests cover when the factory declines, the point window and the catalog lookup.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chiplets/arith/modexp_kernel.h"
#include "chiplets/arith/modexp_root_sum.h"
#include "field/dispatch.h"
#include "platform/internal_fault.h"
#include "program/ast_evaluator.h"
#include "program/chiplet_catalog.h"
#include "program/chiplet_fingerprint.h"
#include "tests/chiplets/arith/modexp_rows.h"
#include "tests/field/kernel_levels.h"
#include "tests/support/kernel_reference.h"

namespace morvat {
namespace {

const ModexpChiplet& chiplet() {
  static const ModexpChiplet* c = new ModexpChiplet(std::move(ModexpChiplet::create()).value());
  return *c;
}
const ConstraintAst& ast() { return chiplet().chiplet_circuit.definition.constraint_ast; }

// Gives 3, 8, 13 and so on. Since a position never equals its index, code that mixes up the two is
// noticed. A kernel over n roots takes n + 1 positions, the last one closing the range.
std::vector<uint64_t> positions(size_t n) {
  std::vector<uint64_t> p;
  for (size_t i = 0; i < n; ++i) p.push_back(5 * i + 3);
  return p;
}

std::vector<B256> random_alphas(size_t n, std::mt19937_64& rng) {
  std::vector<B256> a;
  for (size_t i = 0; i < n; ++i) a.push_back(test::random_b256(rng));
  return a;
}

struct Fixture {
  test::ClaimFixture claims;
  std::vector<B256> alphas;
  ModexpKernel kernel;
};

// The same seed gives the same fixture, as claims and alphas are drawn in a fixed order from one
// generator. The kernel is created before both are moved into the result, because it reads them
// while being built.
Fixture make_fixture(uint64_t seed) {
  std::mt19937_64 rng(seed);
  test::ClaimFixture claims = test::claim_fixture(ast(), rng);
  std::vector<B256> alphas = random_alphas(kModexpRoots, rng);
  std::optional<ModexpKernel> k = ModexpKernel::create(chiplet(), claims.cells, alphas, positions(kModexpRoots + 1));
  if (!k) ADD_FAILURE() << "no kernel";
  return {std::move(claims), std::move(alphas), std::move(*k)};
}

TEST(ModexpKernel, FactoryGating) {
  std::mt19937_64 rng(1);
  const test::ClaimFixture f = test::claim_fixture(ast(), rng);
  const std::vector<B256> alphas = random_alphas(kModexpRoots + 1, rng);
  const std::span<const B256> a(alphas);
  const std::vector<uint64_t> p = positions(kModexpRoots + 2);
  const std::span<const uint64_t> ps(p);
  // The kernel accepts exactly 3684 alphas and 3685 positions. One alpha fewer, one more, or a
  // missing closing position gives a null pointer rather than a fault.
  EXPECT_EQ(modexp_kernel_factory(f.cells, a.first(3683), ps), nullptr);
  EXPECT_EQ(modexp_kernel_factory(f.cells, a.first(3685), ps), nullptr);
  EXPECT_EQ(modexp_kernel_factory(f.cells, a.first(3684), ps.first(3684)), nullptr);
  const std::unique_ptr<InlineKernel> k = modexp_kernel_factory(f.cells, a.first(3684), ps.first(3685));
  ASSERT_NE(k, nullptr);
  // The range runs from the first position to the closing one, here 3 to 5 * 3684 + 3 = 18423.
  EXPECT_EQ(k->root_range(), std::make_pair(p[0], p[3684]));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(k.get()) % 64, 0u);

  // The next-row cell of a chain's last product column is needed; the
  // other prod columns' next-row cells never are.
  const ModexpLayout& l = chiplet().layout;
  // Chains are 16 products long, so index 15 ends chain 0 and 16 * 40 + 15 = 655 ends chain 40.
  // Only the next-row entry is dropped; the current-row cell of the same column stays in the map.
  for (uint64_t col : {l.prod[0].at(15), l.prod[1].at(16 * 40 + 15)}) {
    ColumnHashMap less;
    for (const auto& [key, slot] : f.cells)
      if (!(key.column == col && key.next_row)) less.insert(key, slot);
    EXPECT_EQ(modexp_kernel_factory(less, a.first(3684), ps.first(3685)), nullptr) << col;
  }
  ColumnHashMap more = f.cells;
  for (uint64_t i = 0; i < 16 * 64; ++i)
    if (i % 16 != 15) {
      EXPECT_FALSE(more.get_next(l.prod[0].at(i)).has_value());
    }
  // A cell that the roots do not read is ignored, even with a slot number far beyond the claims.
  // Missing cells make the factory decline, extra ones do not.
  more.insert({l.prod[0].at(3), true}, 999999);
  EXPECT_NE(modexp_kernel_factory(more, a.first(3684), ps.first(3685)), nullptr);
  // Any other cell the roots read.
  for (CellKey key : {CellKey{l.emit - 1, false}, CellKey{l.gap_carry_in, true}, CellKey{8552, false},
                      CellKey{l.limbs[ModexpLayout::kGap].at(63), true}, CellKey{l.carry_hi_bits.at(63), false}}) {
    // Rebuilds the map without one key, so each refusal can be traced to that single cell. The
    // keys mix current-row and next-row reads and include 8552, the last virtual column.
    ColumnHashMap less;
    for (const auto& [k2, slot] : f.cells)
      if (!(k2 == key)) less.insert(k2, slot);
    EXPECT_EQ(modexp_kernel_factory(less, a.first(3684), ps.first(3685)), nullptr) << key.column;
  }
}

TEST(ModexpKernel, ListsAndColumns) {
  const Fixture fx = make_fixture(2);
  const ModexpKernel& k = fx.kernel;
  for (const ModexpKernelSide& s : k.sides) {
    EXPECT_EQ(s.limb_bits.size(), 2048u);
    // 1024 products in chains of 16 give 64 chains, with one top for each.
    EXPECT_EQ(s.tops.size(), 64u);
    EXPECT_EQ(s.prod.size(), 1024u);
    EXPECT_EQ(s.word_sq.size(), 31u);
  }
  // Each carry has 64 low bits and 6 high bits. Eight carries use 48 of the 64 carry_hi_bits
  // columns, which leaves the 16 counted in carry_hi_top.
  for (const PositionList& c : k.carry_bits) EXPECT_EQ(c.size(), 70u);
  EXPECT_EQ(k.carry_hi_top.size(), 16u);
  EXPECT_EQ(k.sides[1].carry_index, (std::array<uint64_t, 4>{2, 3, 6, 7}));
  // Every cell but quot_word's B64 view and emit, and 773 next-row cells.
  EXPECT_EQ(k.columns().size(), 9324u);
  EXPECT_EQ(k.columns().size(), fx.claims.cells.size());
  EXPECT_TRUE(std::is_sorted(k.columns().begin(), k.columns().end()));
  EXPECT_EQ(k.alpha_pairs.size(), kModexpRoots);
  // An alpha is stored twice, once for each lane, so both lanes are weighted alike.
  EXPECT_EQ(k.alpha_pairs[17].first, fx.alphas[17]);
  EXPECT_EQ(k.alpha_pairs[17].second, fx.alphas[17]);
  // Positions point back at the slots of their cells.
  const ModexpLayout& l = chiplet().layout;
  EXPECT_EQ(k.columns()[k.block_end], *fx.claims.cells.get(l.block_end));
  // tops[7] must lead to the next-row cell of product 16 * 7 + 15 = 127, not to its current-row
  // cell.
  EXPECT_EQ(k.columns()[k.sides[1].tops[7]], *fx.claims.cells.get_next(l.prod[1].at(16 * 7 + 15)));
  // Entry 65 of carry 3 lies past the 64 low bits, so it is high bit 1 of that carry: column 3 * 6
  // + 1 = 19 of carry_hi_bits.
  EXPECT_EQ(k.columns()[k.carry_bits[3][65]], *fx.claims.cells.get(l.carry_hi_bits.at(18 + 1)));
  // Constants: P_i + 1, GEN1 and T32 in the polynomial basis.
  EXPECT_EQ(k.power_pair(5).first, B256::from_b128(chiplet().powers[5] + B128::one()));
  EXPECT_EQ(k.gen1_pair().first, B256::from_b128(tower_to_poly(chiplet().generator) + B128::one()));
  EXPECT_EQ(k.p32one_pair().second, k.power_pair(32).second);
  EXPECT_EQ(k.t32_pair().first, B256::from_b128(TOWER_TO_POLY[32]));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(k.alpha_pairs.data()) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&k.one_pair()) % 64, 0u);
}

TEST(ModexpKernel, SharedSlotsCollapse) {
  std::mt19937_64 rng(3);
  test::ClaimFixture f = test::claim_fixture(ast(), rng);
  const ModexpLayout& l = chiplet().layout;
  // Two cells read through one claim slot.
  f.cells.insert({l.init_row, false}, *f.cells.get(l.block_end));
  const std::vector<B256> alphas = random_alphas(kModexpRoots, rng);
  const std::optional<ModexpKernel> k = ModexpKernel::create(chiplet(), f.cells, alphas, positions(3685));
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->columns().size(), 9323u);
  EXPECT_EQ(k->init_row, k->block_end);
}

class ModexpKernelLevels : public testing::KernelLevelTest {};

// Random B256 cells (points past 1 carry arbitrary values), and random B128
// cells as in a table's first round.
TEST_P(ModexpKernelLevels, MatchesTheArenaAtEveryPoint) {
  Fixture fx = make_fixture(4);
  const std::vector<B256Pair> points = test::interpolation_pairs(16);
  std::mt19937_64 rng(5);
  for (bool narrow : {false, true}) {
    // The first pass uses full-width values. The pairs are redrawn at the end of the loop body,
    // and the second pass then clears the upper half of y0 and y1 in both lanes, so the narrow
    // cells are fresh random values too.
    if (narrow)
      for (ColumnPair& p : fx.claims.pairs)
        for (B256Pair* v : {&p.y0, &p.y1}) {
          v->first.c1 = {};
          v->second.c1 = {};
        }
    const std::vector<B256Pair> got = test::kernel_sums(fx.kernel, fx.claims, points, 0, 7);
    const std::vector<B256Pair> want = test::reference_kernel_sums(ast(), fx.claims, points, 0, fx.alphas, 0, 7);
    EXPECT_EQ(got, want) << (narrow ? "B128 cells" : "B256 cells");
    test::randomize_pairs(fx.claims.pairs, rng);
  }
}

TEST_P(ModexpKernelLevels, SingleRootsAndAllZeroCells) {
  Fixture fx = make_fixture(6);
  ModexpKernel& k = fx.kernel;
  const std::vector<B256Pair> points = test::interpolation_pairs(16);
  const ModexpLayout& l = chiplet().layout;
  // Sets the weight of root r to one and all others to zero, so the kernel's sum is the bare value
  // of that root. It overwrites the fixture's alphas inside the kernel, and they have to be
  // written back before a full sum is taken.
  auto only = [&](size_t r) {
    for (size_t i = 0; i < kModexpRoots; ++i) k.alpha_pairs[i] = i == r ? k.one_pair() : B256Pair{};
  };
  // Returns a reference to the current-row value at the first point, so the tests can both read
  // and set it. At point index 0 the interpolated cell is y0 itself.
  auto y0 = [&](uint64_t column) -> B256Pair& { return fx.claims.pairs[*fx.claims.cells.get(column)].y0; };

  // Root 1: x^2 + x for gap_carry_mid.
  only(1);
  const B256Pair x = y0(l.gap_carry_mid);
  EXPECT_EQ(test::kernel_sums(k, fx.claims, points, 0, 1)[0],
            (B256Pair{x.first * x.first + x.first, x.second * x.second + x.second}));
  // One and zero are the two solutions of x^2 + x = 0, tried here in one call, one in each lane.
  y0(l.gap_carry_mid) = {B256::one(), B256::zero()};
  EXPECT_EQ(test::kernel_sums(k, fx.claims, points, 0, 1)[0], B256Pair{});

  // Root 658: acc_word + sum_m phase[m] (acc[2m] + T32 acc[2m + 1]).
  only(658);
  B256 want[2];
  // Recomputes the root for each lane by plain field arithmetic. The phase cells are random here
  // rather than a one-hot selector, so all 32 terms contribute and a wrong limb index in any of
  // them changes the sum.
  for (int lane = 0; lane < 2; ++lane) {
    auto v = [&](uint64_t c) { return lane == 0 ? y0(c).first : y0(c).second; };
    want[lane] = v(l.acc_word);
    const B256 t32 = k.t32_pair().first;
    const ColRange acc = l.limbs[ModexpLayout::kAcc];
    for (uint64_t m = 0; m < 32; ++m) want[lane] += v(l.phase.at(m)) * (v(acc.at(2 * m)) + t32 * v(acc.at(2 * m + 1)));
  }
  EXPECT_EQ(test::kernel_sums(k, fx.claims, points, 0, 1)[0], (B256Pair{want[0], want[1]}));

  // All cells zero: the first step of the ten 32-bit chains, of the word
  // chains, of the limb chains and of the carry chains, and the empty top
  // positions, are the roots that are one.
  for (ColumnPair& p : fx.claims.pairs) p = {};
  // Puts back the random weights that only() replaced. They make the final sum depend on which
  // roots are one, not just on how many.
  for (size_t r = 0; r < kModexpRoots; ++r) k.alpha_pairs[r] = {fx.alphas[r], fx.alphas[r]};
  std::set<size_t> ones;
  const std::vector<B256> roots = [&] {
    const test::LaneCells c = test::lane_cells(fx.claims, points, 0, 0);
    return (*AstEvaluator::create(ast())).evaluate_roots({c.current, c.next});
  }();
  B256 expected;
  for (size_t r = 0; r < roots.size(); ++r) {
    EXPECT_TRUE(roots[r].is_zero() || roots[r] == B256::one()) << r;
    if (roots[r] == B256::one()) {
      ones.insert(r);
      expected += fx.alphas[r];
    }
  }
  // The 10 are the first steps of the 32-bit chains, at roots 3521, 3537 and so on up to 3665, 16
  // roots apart. The other 142 split evenly as 71 and 71.
  EXPECT_EQ(ones.size(), 10u + 2 * 71);
  for (size_t r = 3521; r < 3681; r += 16) EXPECT_TRUE(ones.count(r)) << r;
  EXPECT_EQ(test::kernel_sums(k, fx.claims, points, 0, 1)[0], (B256Pair{expected, expected}));
}

TEST_P(ModexpKernelLevels, HonestRowsAddNothing) {
  Fixture fx = make_fixture(7);
  std::mt19937_64 rng(8);
  const auto [base, modulus] = test::random_operands(rng);
  // Only the rows needed are listed: each evaluated row and its successor. The modulo below makes
  // row 0 the successor of row 1023, and at() throws if a row was not generated.
  const test::ModexpRows t = test::modexp_rows(chiplet(), base, modulus, {30, 31, 32, 543, 544, 1023, 0});
  const std::vector<B256Pair> points = test::interpolation_pairs(16);
  // Lane 0: rows (30, 31) then (31, 32); lane 1: (543, 544) then (1023, 0).
  for (const auto& entry : fx.claims.cells) {
    const CellKey key = entry.first;
    auto cell = [&](uint64_t row) { return t.rows.at((row + (key.next_row ? 1 : 0)) % kModexpRows)[key.column]; };
    // y0 becomes the value at the first point and y1 at the second, so sums[0] covers rows 30 and
    // 543 and sums[1] rows 31 and 1023. Valid rows satisfy every root, and the weighted sum is
    // then zero whatever the alphas are.
    fx.claims.pairs[entry.second] = {{cell(30), cell(543)}, {cell(31), cell(1023)}};
  }
  const std::vector<B256Pair> sums = test::kernel_sums(fx.kernel, fx.claims, points, 0, 4);
  EXPECT_EQ(sums[0], B256Pair{});
  EXPECT_EQ(sums[1], B256Pair{});
  EXPECT_NE(sums[2], B256Pair{});  // a point between two rows is no row
  EXPECT_EQ(sums, test::reference_kernel_sums(ast(), fx.claims, points, 0, fx.alphas, 0, 4));
}

TEST_P(ModexpKernelLevels, LanesAreIndependent) {
  Fixture fx = make_fixture(9);
  const std::vector<B256Pair> points = test::interpolation_pairs(16);
  std::mt19937_64 rng(10);
  const std::vector<B256Pair> before = test::kernel_sums(fx.kernel, fx.claims, points, 0, 4);
  // Only the second lane of y1 changes, so the first lane must stay identical at all four points.
  // The difference is looked for at index 2, since the value at the first point comes from y0
  // alone.
  for (ColumnPair& p : fx.claims.pairs) p.y1.second = test::random_b256(rng);
  const std::vector<B256Pair> after = test::kernel_sums(fx.kernel, fx.claims, points, 0, 4);
  for (size_t b = 0; b < 4; ++b) EXPECT_EQ(after[b].first, before[b].first);
  EXPECT_NE(after[2].second, before[2].second);
  // Equal lanes give equal results.
  for (ColumnPair& p : fx.claims.pairs) {
    // With the same cells in both lanes, a constant or weight that differs between lanes would
    // show up as unequal halves.
    p.y0.second = p.y0.first;
    p.y1.second = p.y1.first;
  }
  for (const B256Pair& s : test::kernel_sums(fx.kernel, fx.claims, points, 0, 4)) EXPECT_EQ(s.first, s.second);
}

INSTANTIATE_KERNEL_LEVELS(ModexpKernelLevels);

TEST(ModexpKernel, PointWindow) {
  const Fixture fx = make_fixture(11);
  const std::vector<B256Pair> points = test::interpolation_pairs(16);
  // Returns the indices of the outputs that became non-zero. The buffer starts at zero and the
  // scratch is new for every call, so nothing carries over between windows.
  auto changed = [&](size_t skip, size_t take, size_t capacity) {
    std::vector<B256Pair> out(capacity);
    std::unique_ptr<InlineScratch> s = fx.kernel.make_scratch();
    fx.kernel.evaluate(fx.claims.pairs, points, take, out, skip, *s);
    std::vector<size_t> c;
    for (size_t b = 0; b < out.size(); ++b)
      if (out[b] != B256Pair{}) c.push_back(b);
    return c;
  };
  EXPECT_EQ(changed(4, 4, 16), std::vector<size_t>{});
  // The point count is an exclusive end and not a length: skip 1 with 6 points fills 1 to 5, and
  // skip 4 with 4 points fills nothing. The next case shows that a short output buffer cuts the
  // window, so 9 points into 4 entries fill only 0 to 3.
  EXPECT_EQ(changed(1, 6, 16), (std::vector<size_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(changed(0, 9, 4), (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(ModexpKernel, ForeignScratchAndShortValuesAreFaults) {
  const Fixture fx = make_fixture(12);
  struct Other : InlineScratch {};
  Other other;
  std::vector<B256Pair> out(16);
  try {
    // The scratch has the right base class but was not made by this kernel. A try block is used
    // because the message is checked as well as the type.
    fx.kernel.evaluate(fx.claims.pairs, test::interpolation_pairs(16), 3, out, 0, other);
    FAIL() << "no fault";
  } catch (const InternalFault& e) {
    EXPECT_EQ(e.message(), "kx01");
  }
  const std::vector<B256Pair> short_values(fx.kernel.columns().size() - 1);
  EXPECT_THROW(modexp_root_sum(fx.kernel, short_values), InternalFault);
  EXPECT_FALSE(fx.kernel.supports_packed(0, nullptr, 0));
  EXPECT_EQ(fx.kernel.skip_kernel(), nullptr);
  std::vector<B256Pair> values(fx.kernel.columns().size());
  // The values are all zero here, so a result of one cannot have been read from them; it is the
  // fallback pair.
  EXPECT_EQ(fx.kernel.sel_exp_last_or_one(values, fx.kernel.sides[0], 1), fx.kernel.one_pair());
  // An index past the last carry throws std::out_of_range, not InternalFault as the short value
  // list does.
  EXPECT_THROW(fx.kernel.carry_shift_last(values, 8), std::out_of_range);
}

TEST(ModexpCatalog, TheEntryBuildsItsKernel) {
  const ChipletCatalog& catalog = ChipletCatalog::builtin();
  const ChipletDef d = *modexp_def_factory();
  // The entry is looked up by fingerprint alone, so a change to the definition that alters its
  // fingerprint must also reach the catalog or the lookup returns null.
  const CatalogEntry* entry = catalog.find(chiplet_fingerprint(d));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(chiplet_fingerprint(*entry->def_factory()), chiplet_fingerprint(d));
  std::mt19937_64 rng(13);
  const test::ClaimFixture f = test::claim_fixture(d.constraint_ast, rng);
  const std::vector<B256> alphas = random_alphas(kModexpRoots, rng);
  const std::vector<uint64_t> bounds = positions(kModexpRoots + 1);
  const KernelSelectionInput input{d.constraint_ast, f.cells, alphas, kModexpRoots, bounds};
  const std::vector<std::unique_ptr<InlineKernel>> kernels = select_inline_kernels(catalog, d, input);
  // Exactly one kernel has to be selected, and it must span all roots from the first bound to the
  // closing one, so that no root is left to another evaluator or counted twice.
  ASSERT_EQ(kernels.size(), 1u);
  EXPECT_NE(dynamic_cast<const ModexpKernel*>(kernels[0].get()), nullptr);
  EXPECT_EQ(kernels[0]->root_range(), std::make_pair(bounds[0], bounds[kModexpRoots]));
}

}  // namespace
}  // namespace morvat
