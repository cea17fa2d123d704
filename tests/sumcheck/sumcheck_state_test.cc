/*
 * Feeds hand-made SumcheckInput values and stub kernels to SumcheckState::create and compares the
 * tables it derives with values worked out by hand. Those tables cover the split into eq and plain
 * terms, the evaluation points and extrapolation weights, the packed bit groups, the lift slots,
 * the runs of eq terms outside kernels, and the sources that are live. The stubs only report a
 * term range and a column list, so no round of the sumcheck is evaluated. Window sizes, points,
 * weights and source selection are also checked by calling their free functions directly.
 */
#include "sumcheck/sumcheck_state.h"

#include <gtest/gtest.h>

#include <string>

#include "field/inverse.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "tests/support/random_sources.h"

namespace morvat {
namespace {

using test::SourceArena;

// Returns the message of an InternalFault thrown by f, or an empty string if f returns normally.
// Other exceptions pass through and fail the test. Comparing with an exact string pins the fault,
// while EXPECT_NE with "" accepts any fault that has a message.
template <class F>
std::string fault_of(F&& f) {
  try {
    f();
  } catch (const InternalFault& e) {
    return e.message();
  }
  return "";
}

// Covers a range of eq terms and reads some columns; evaluates nothing.
class RangeKernel : public InlineKernel {
 public:
  RangeKernel(uint64_t start, uint64_t end, std::vector<uint32_t> columns = {})
      : start_(start), end_(end), columns_(std::move(columns)) {}
  void evaluate(std::span<const ColumnPair>, std::span<const B256Pair>, size_t, std::span<B256Pair>, size_t,
                InlineScratch&) const override {}
  // The range is half open: (2, 3) covers term 2 alone, and (0, 0) covers no term but can still
  // name columns.
  std::pair<uint64_t, uint64_t> root_range() const override { return {start_, end_}; }
  std::span<const uint32_t> columns() const override { return columns_; }
  std::unique_ptr<InlineScratch> make_scratch() const override { return std::make_unique<InlineScratch>(); }

 private:
  uint64_t start_, end_;
  std::vector<uint32_t> columns_;
};

// Each stub is moved into its own heap object because create takes a vector of owning pointers to
// the base class.
std::vector<std::unique_ptr<InlineKernel>> kernels_of(std::vector<RangeKernel> ks) {
  std::vector<std::unique_ptr<InlineKernel>> out;
  for (auto& k : ks) out.push_back(std::make_unique<RangeKernel>(std::move(k)));
  return out;
}

// Terms, eq_source, root_groups and fold_window keep their defaults, so a test sets only those it
// is about.
SumcheckInput registry_over(std::vector<PolyVariant> sources, uint64_t n) {
  SumcheckInput in;
  in.sources = std::move(sources);
  in.num_vars = n;
  return in;
}

TEST(SumcheckState, DefaultWindowTable) {
  const struct {
    // The window is 2 up to n = 12, has grown to 6 by n = 16, is still 6 at 22 and grows again
    // from 23. The pairs 12/13 and 22/23 sit on either side of the two bends.
    uint64_t n, w;
  } cases[] = {{0, 2}, {12, 2}, {13, 3}, {16, 6}, {22, 6}, {23, 7}, {30, 14}};
  for (const auto& c : cases) {
    EXPECT_EQ(default_fold_window(c.n), c.w) << c.n;
    SumcheckInput in = registry_over({PolyVariant::eq(B256::one(), {})}, 0);
    in.num_vars = c.n;
    // With no sources left, n can go up to 30 without columns of 2^30 rows behind it.
    in.sources.clear();
    EXPECT_EQ(SumcheckState::create(in, {}).window(), c.w) << c.n;
  }
  SumcheckInput in;
  in.num_vars = 4;
  // An explicit window takes precedence over the default, which is 2 for so small an n.
  in.fold_window = 3;
  EXPECT_EQ(SumcheckState::create(in, {}).window(), 3u);
}

TEST(SumcheckState, NoTermsAndPlainSumcheck) {
  SumcheckInput in;
  in.num_vars = 3;
  const SumcheckState s = SumcheckState::create(in, {});
  // With no terms the degree is still 1, so a round keeps the two points 0 and 1. The row count is
  // 2^3 = 8.
  EXPECT_EQ(s.degree(), 1u);
  ASSERT_EQ(s.points().size(), 2u);
  EXPECT_EQ(s.points()[0], B256::zero());
  EXPECT_EQ(s.points()[1], B256::one());
  EXPECT_TRUE(s.eq_terms().empty());
  EXPECT_TRUE(s.plain_terms().empty());
  EXPECT_EQ(s.eq_point_count(), 2u);
  EXPECT_EQ(s.point_count(), 2u);
  EXPECT_EQ(s.rows(), 8u);

  // Without an Eq source the split lists stay empty whatever the terms are.
  SourceArena arena(1);
  SumcheckInput plain = registry_over(arena.every_kind(2), 2);
  plain.terms = {{B256::one(), {0, 2}}, {B256::t(), {3, 4, 5}}};
  const SumcheckState p = SumcheckState::create(plain, {});
  EXPECT_TRUE(p.eq_terms().empty() && p.plain_terms().empty() && p.term_sources().empty());
  // The union of both factor lists in ascending order. The degree below is the length of the
  // longest term, here 3.
  EXPECT_EQ(p.all_term_sources(), (std::vector<uint32_t>{0, 2, 3, 4, 5}));
  EXPECT_EQ(p.degree(), 3u);
  // A coefficient of one is stored as no value, so that it can be told apart from one that needs a
  // multiplication. Others are stored twice, as a pair.
  EXPECT_FALSE(p.term_coeff_pairs()[0].has_value());
  EXPECT_EQ(p.term_coeff_pairs()[1], B256Pair(B256::t(), B256::t()));
}

TEST(SumcheckState, InterpolationPointsAndLagrangeWeights) {
  const B128 x2{0xed09ef16e07b94c6ull, 0xb61257cfad572414ull};
  EXPECT_EQ(interpolation_point(2), B256::from_b128(x2));
  // Point 3 is the sum of points 2 and 1, following the binary digits 3 = 2 + 1. The loop below
  // checks that the first 16 points have a zero upper half.
  EXPECT_EQ(interpolation_point(3), B256::from_b128(x2) + B256::one());
  for (uint64_t j = 0; j < 16; ++j) EXPECT_TRUE(interpolation_point(j).c1 == B128::zero());

  std::vector<B256> pts;
  for (uint64_t j = 0; j <= 3; ++j) pts.push_back(interpolation_point(j));
  EXPECT_TRUE(lagrange_weights(4, pts).empty());
  const auto w = lagrange_weights(2, pts);
  const B256 X2 = pts[2];
  ASSERT_EQ(w.size(), 2u);
  // In characteristic 2 the line through the points 0 and 1 has weights x + 1 and x. At X2 that
  // gives {X2 + 1, X2}; at X2 + 1 the ones cancel in the first weight, giving {X2, X2 + 1}.
  EXPECT_EQ(w[0], (std::vector<B256>{X2 + B256::one(), X2}));
  EXPECT_EQ(w[1], (std::vector<B256>{X2, X2 + B256::one()}));
}

// Extrapolating a polynomial of degree below m from its values at the first m
// points gives its values at the others.
TEST(SumcheckState, LagrangeWeightsExtrapolate) {
  SourceArena arena(2);
  std::vector<B256> pts;
  for (uint64_t j = 0; j < 16; ++j) pts.push_back(interpolation_point(j));
  for (uint64_t m = 1; m <= 16; ++m) {
    const std::vector<B256> coeffs = arena.elements(m);
    auto eval = [&](const B256& x) {
      B256 acc = B256::zero();
      // Horner's rule from the highest coefficient down. The test decrements i before the body
      // uses it, so the unsigned index ends at 0 without wrapping inside the loop.
      for (size_t i = coeffs.size(); i-- > 0;) acc = acc * x + coeffs[i];
      return acc;
    };
    const auto w = lagrange_weights(m, pts);
    ASSERT_EQ(w.size(), 16 - m);
    for (size_t k = m; k < 16; ++k) {
      B256 got = B256::zero();
      // Row k - m holds the weights for target point k, one for each of the m known points. At m =
      // 16 no target is left and w is empty.
      for (uint64_t j = 0; j < m; ++j) got += w[k - m][j] * eval(pts[j]);
      ASSERT_EQ(got, eval(pts[k])) << m << " " << k;
    }
  }
}

TEST(SumcheckState, ZerocheckSplitAndPointCounts) {
  SourceArena arena(3);
  SumcheckInput in = registry_over(arena.every_kind(2), 2);
  in.eq_source = 2;
  in.terms = {
      {B256::one(), {2}},            // only the Eq factor: an eq term of no factors
      {B256::t(), {27, 28, 2}},      // eq term of two
      {B256::one(), {2, 27}},        // Eq not last: plain
      {B256::one(), {27, 28, 29, 30}},  // plain of four
  };
  const SumcheckState s = SumcheckState::create(in, {});
  // A term counts as an eq term only when the Eq source is its last factor, and that factor is
  // then dropped. Order matters: {27, 28, 2} becomes {27, 28}, while {2, 27} stays plain with both
  // factors.
  ASSERT_EQ(s.eq_terms().size(), 2u);
  EXPECT_TRUE(s.eq_terms()[0].factors.empty());
  EXPECT_EQ(s.eq_terms()[1].factors, (std::vector<uint64_t>{27, 28}));
  ASSERT_EQ(s.plain_terms().size(), 2u);
  EXPECT_EQ(s.plain_terms()[0].factors, (std::vector<uint64_t>{2, 27}));
  // The longest eq term has two factors left and needs 3 points; the longest plain term has four
  // and needs 5. The eq part is therefore extrapolated to the 5 - 3 = 2 remaining points. Source 2
  // is listed below because the plain term {2, 27} reads it as an ordinary factor.
  EXPECT_EQ(s.eq_point_count(), 3u);
  EXPECT_EQ(s.point_count(), 5u);
  EXPECT_EQ(s.degree(), 4u);
  EXPECT_EQ(s.term_sources(), (std::vector<uint32_t>{2, 27, 28, 29, 30}));
  EXPECT_EQ(s.eq_extrapolation().size(), 2u);
  EXPECT_EQ(s.extrapolation().size(), 0u);

  SumcheckInput only_eq = registry_over({PolyVariant::eq(B256::one(), arena.elements(2))}, 2);
  only_eq.eq_source = 0;
  only_eq.terms = {{B256::one(), {0}}};
  const SumcheckState e = SumcheckState::create(only_eq, {});
  EXPECT_EQ(e.eq_terms().size(), 1u);
  // A term with no factors left would need one point, but the count does not go below two.
  EXPECT_EQ(e.eq_point_count(), 2u);
}

TEST(SumcheckState, PackedGroups) {
  SourceArena arena(4);
  const ColumnSlice col = arena.column(ColumnType::B8, 8);
  const ColumnSlice other = arena.column(ColumnType::B8, 8);
  std::vector<PolyVariant> src = {
      PolyVariant::packed_bit(ColumnType::B8, 3, col.data, 8),
      PolyVariant::packed_bit(ColumnType::B8, 5, col.data, 8),
      PolyVariant::packed_bit_next(ColumnType::B8, 3, col.data, 8),  // other flag: no group of its own
      PolyVariant::packed_bit(ColumnType::B8, 3, col.data, 8),       // bit 3 taken: single
      PolyVariant::packed_bit(ColumnType::B8, 1, col.data, 4),       // other length: alone
      PolyVariant::packed_bit(ColumnType::B8, 0, other.data, 8),
  };
  const SumcheckState s = SumcheckState::create(registry_over(std::move(src), 3), {});
  ASSERT_EQ(s.packed_groups().size(), 1u);
  const PackedBitGroup& g = s.packed_groups()[0];
  EXPECT_EQ(g.members, (std::vector<uint64_t>{0, 1}));
  // Bits 3 and 5 give 8 + 32 = 40. The position table maps a bit to its place in members, with 255
  // for a bit that has none, so a bit can belong to one member only and the second source with bit
  // 3 stays single.
  EXPECT_EQ(g.mask, 40u);
  EXPECT_EQ(g.width_code, 0);
  for (unsigned b = 0; b < 64; ++b) EXPECT_EQ(g.position[b], b == 3 ? 0 : b == 5 ? 1 : 255) << b;
  EXPECT_EQ(s.singles(), (std::vector<uint64_t>{2, 3, 4, 5}));
  EXPECT_EQ(s.grouped(), (std::vector<uint8_t>{1, 1, 0, 0, 0, 0}));
  // Bit numbers run from 0 to 63, so 64 has no slot in the table and create must fault.
  EXPECT_NE(fault_of([] { PackedBitGroup::create({0}, {64}, 3); }), "");
}

TEST(SumcheckState, LiftSlotsNumberTheNarrowFamilies) {
  SourceArena arena(5);
  const SumcheckState s = SumcheckState::create(registry_over(arena.every_kind(2), 2), {});
  uint32_t next = 0;
  for (size_t i = 0; i < s.sources().size(); ++i) {
    const uint32_t t = s.sources()[i].tag();
    const bool narrow = (t >= 11 && t <= 14) || (t >= 17 && t <= 20) || (t >= 23 && t <= 26) ||
                        (t >= 29 && t <= 32) || (t >= 35 && t <= 38);
    // Slots are handed out in source order, and next advances only on a narrow source, so the
    // numbering has no gaps. The other sources hold the all-ones marker.
    EXPECT_EQ(s.lift_slots()[i], narrow ? next++ : 0xFFFFFFFFu) << i;
  }
  EXPECT_EQ(s.lift_slot_count(), 20u);
}

TEST(SumcheckState, RunsAndNormalisedCoefficients) {
  SourceArena arena(6);
  const B256 p = arena.element(), c = arena.element();
  SumcheckInput in = registry_over({PolyVariant::eq(B256::one(), arena.elements(2)), PolyVariant::eq(B256::t(), {})},
                                   2);
  in.eq_source = 0;
  in.terms = {{p, {1, 0}}, {c, {1, 0}}, {c, {1, 1, 0}}, {p * c, {0}}};
  in.root_groups = {{p, 0, 4}};
  const SumcheckState s = SumcheckState::create(in, kernels_of({RangeKernel(2, 3)}));
  // The root group spans terms 0 to 3, but the kernel takes term 2, which cuts the span into the
  // runs [0, 2) and [3, 4). Both keep the group's scale p.
  ASSERT_EQ(s.eq_term_runs().size(), 2u);
  EXPECT_EQ(s.eq_term_runs()[0].start, 0u);
  EXPECT_EQ(s.eq_term_runs()[0].end, 2u);
  EXPECT_EQ(s.eq_term_runs()[1].start, 3u);
  EXPECT_EQ(s.eq_term_runs()[1].end, 4u);
  EXPECT_EQ(s.eq_term_runs()[0].scale, B256Pair(p, p));
  EXPECT_EQ(s.eq_term_runs()[1].scale, B256Pair(p, p));
  const B256 c_over_p = c * *b256_inverse(p);
  EXPECT_FALSE(s.eq_term_coeff_pairs()[0].has_value());  // c = p
  // Inside a scaled run each coefficient is divided by p, because the scale puts p back: p becomes
  // one and is stored as no value, c becomes c / p, and p * c becomes c. Term 2 lies outside the
  // runs, so its c is not divided.
  EXPECT_EQ(s.eq_term_coeff_pairs()[1], B256Pair(c_over_p, c_over_p));
  EXPECT_EQ(s.eq_term_coeff_pairs()[2], B256Pair(c, c));  // covered: kept
  EXPECT_EQ(s.eq_term_coeff_pairs()[3], B256Pair(c, c));
  // Term 2 is covered, so its factors are not in the generic lists.
  EXPECT_EQ(s.term_sources(), (std::vector<uint32_t>{1}));

  // Terms outside every span form their own run without a scale.
  SumcheckInput two = in;
  two.root_groups = {{p, 0, 1}};
  const SumcheckState t = SumcheckState::create(two, {});
  ASSERT_EQ(t.eq_term_runs().size(), 2u);
  // The group now ends after term 0 and no kernel cuts the rest, so terms 1 to 3 form a single
  // run.
  EXPECT_EQ(t.eq_term_runs()[1].start, 1u);
  EXPECT_EQ(t.eq_term_runs()[1].end, 4u);
  EXPECT_FALSE(t.eq_term_runs()[1].scale.has_value());
}

TEST(SumcheckState, KernelCoverageFaults) {
  SumcheckInput in = registry_over({PolyVariant::eq(B256::one(), {B256::t(), B256::t()})}, 2);
  in.eq_source = 0;
  in.terms = {{B256::one(), {0}}, {B256::one(), {0}}, {B256::one(), {0}}, {B256::one(), {0}}};
  // The four terms have indices 0 to 3, so a range ending at 5 reaches index 4. The second case
  // has two kernels that both claim term 1, and the message names that term.
  EXPECT_EQ(fault_of([&] { SumcheckState::create(in, kernels_of({RangeKernel(2, 5)})); }), "sc06: idx=4, len=4");
  EXPECT_EQ(fault_of([&] { SumcheckState::create(in, kernels_of({RangeKernel(0, 2), RangeKernel(1, 3)})); }),
            "sc07 1");
  SumcheckInput none = in;
  none.terms.clear();
  EXPECT_EQ(fault_of([&] { SumcheckState::create(none, kernels_of({RangeKernel(0, 1)})); }), "sc06: idx=0, len=0");
  // The range is empty, so only the column list can be at fault: column 7 does not exist in a
  // registry of one source.
  EXPECT_NE(fault_of([&] { SumcheckState::create(in, kernels_of({RangeKernel(0, 0, {7})})); }), "");
  SumcheckInput bad_term = in;
  bad_term.terms.push_back({B256::one(), {3}});
  EXPECT_NE(fault_of([&] { SumcheckState::create(bad_term, {}); }), "");
}

TEST(SumcheckState, ActiveSourcesFollowCombinations) {
  SourceArena arena(7);
  const ColumnSlice col = arena.column(ColumnType::B16, 4);
  std::vector<PolyVariant> src = {
      PolyVariant::eq(B256::one(), arena.elements(2)),             // 0
      PolyVariant::packed_bit(ColumnType::B16, 1, col.data, 4),    // 1 group
      PolyVariant::packed_bit(ColumnType::B16, 2, col.data, 4),    // 2 group
      PolyVariant::column(ColumnType::B32, arena.column(ColumnType::B32, 4).data, 4),  // 3
      PolyVariant::linear_combination({1, 3}, {B256::one(), B256::t()}),  // 4
      PolyVariant::linear_combination({4}, {B256::t()}),           // 5
      PolyVariant::column(ColumnType::B8, arena.column(ColumnType::B8, 4).data, 4),  // 6
  };
  SumcheckInput in = registry_over(std::move(src), 2);
  in.eq_source = 0;
  in.terms = {{B256::one(), {5, 0}}};
  const SumcheckState s = SumcheckState::create(in, kernels_of({RangeKernel(0, 0, {6})}));
  // The term names source 5, which leads to 4 and from there to 1 and 3, so liveness has to travel
  // through two combinations. Source 1 is a group member and shows up as an active group instead
  // of a single.
  EXPECT_EQ(s.active_singles(), (std::vector<uint64_t>{0, 3, 4, 5}));
  EXPECT_EQ(s.active_groups(), (std::vector<uint8_t>{1}));
  // Source 6 is read by no term, only by the kernel's column list, so it appears in this list and
  // not in active_singles.
  EXPECT_EQ(s.kernel_active_singles(), (std::vector<uint64_t>{0, 3, 4, 5, 6}));

  // A combination that is not live leaves its members alone; one marked by an
  // earlier combination does not pass the mark on.
  const std::vector<ColumnSource> cs = {
      ColumnSource::from_poly_variant(PolyVariant::eq(B256::one(), {})),
      ColumnSource::combination({0}, {B256::one()}),
      ColumnSource::combination({}, {}),
  };
  // The last argument holds one live flag per source. Only the empty combination 2 is flagged, so
  // source 0 stays out although the idle combination 1 refers to it.
  const ActiveSources none = select_active_sources(cs, {}, std::vector<uint64_t>{0, 1, 2}, {0, 0, 1});
  EXPECT_EQ(none.singles, (std::vector<uint64_t>{2}));
  EXPECT_TRUE(none.groups.empty());
  const ActiveSources chained = select_active_sources(cs, {}, std::vector<uint64_t>{0, 1, 2}, {0, 1, 0});
  EXPECT_EQ(chained.singles, (std::vector<uint64_t>{0, 1}));
  // Candidate 5 lies past the three sources and must fault.
  EXPECT_NE(fault_of([&] { select_active_sources(cs, {}, std::vector<uint64_t>{5}, {0, 0, 0}); }), "");
}

}  // namespace
}  // namespace morvat
