/*
 * Checks the sources and terms that the bus argument adds to a sumcheck input. helpers_of builds
 * helper planes from the slots, build_logup_constraints turns endpoints, slots and planes into
 * terms, and value_at evaluates the resulting sources at a row. Terms ending in the Eq source must
 * cancel on each row, while the others must add up to the weighted claims. The later tests fix
 * exact term lists, including factor order and the merging of equal terms, and the invariant
 * errors for inconsistent inputs.
 */
#include "bus/logup_constraints.h"

#include <gtest/gtest.h>

#include <random>

#include "bus/column_value.h"
#include "bus/logup_values.h"
#include "field/tower_basis.h"
#include "program/bus_tag.h"
#include "tests/support/bus_endpoints.h"

namespace morvat {
namespace {

using test::endpoint;
using test::src;

B256 rnd(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }

// A source's value at a row, combinations through their members.
B256 value_at(const SumcheckInput& in, uint64_t i, uint64_t row) {
  const PolyVariant& v = in.sources.at(i);
  // The members are indices into the same source list and may be combinations too, hence the
  // recursion. It ends only as long as no combination leads back to itself.
  if (const auto* lc = v.get_if<PolyVariant::LinearCombination>()) {
    B256 acc{};
    for (size_t j = 0; j < lc->indices.size(); ++j) acc += lc->coefficients[j] * value_at(in, lc->indices[j], row);
    return acc;
  }
  return poly_value_at(v, row);
}

// Helper columns of a table as commit_logup_h lays them out.
HelperColumns helpers_of(std::span<const HelperSlot> slots, const LogUpTableContext& ctx,
                         std::span<const PermutationCheck> eps, const LookupBusPoints& points, uint64_t rows) {
  HelperColumns hc;
  // Plane 2s takes the c0 halves of slot s and plane 2s + 1 the c1 halves. With 64 rows, slot 1
  // fills cells 128 to 191 and 192 to 255, and the ranges pushed below give these as begin and
  // end, the end excluded.
  hc.planes.resize(2 * slots.size() * rows);
  for (size_t s = 0; s < slots.size(); ++s) {
    std::vector<B256> h(rows);
    hc.claims.push_back(*helper_slot_values(slots[s], ctx, eps, points, h));
    for (uint64_t r = 0; r < rows; ++r) {
      hc.planes[2 * s * rows + r] = h[r].c0;
      hc.planes[(2 * s + 1) * rows + r] = h[r].c1;
    }
    hc.plane_ranges.push_back({2 * s * rows, (2 * s + 1) * rows});
    hc.plane_ranges.push_back({(2 * s + 1) * rows, (2 * s + 2) * rows});
  }
  return hc;
}

// For a valid witness every constraint term group vanishes on every row and
// the sum terms add up to sum_i c0 alpha^(2i+1) claim_i.
TEST(LogUpConstraints, ConstraintsVanishAndSumsGiveTheClaims) {
  std::mt19937_64 g(1);
  const uint64_t rows = 64;
  std::vector<uint32_t> a(rows);
  std::vector<uint8_t> b(rows), sel(rows);
  std::vector<B256> fixed(rows);
  for (uint64_t r = 0; r < rows; ++r) a[r] = uint32_t(g()), b[r] = uint8_t(g()), sel[r] = g() & 1, fixed[r] = rnd(g);
  const std::vector<PolyVariant> cols = {PolyVariant::column(ColumnType::B32, a.data(), rows),
                                         PolyVariant::column(ColumnType::B8, b.data(), rows),
                                         PolyVariant::column(ColumnType::Bit, sel.data(), rows),
                                         PolyVariant::ext_slice(fixed.data(), rows)};
  // The mix covers both bus kinds, keys made of columns, a constant and clocks, and endpoints with
  // no, one or two selectors. Column 3 holds random field elements and still serves as a selector,
  // so the identities are not tied to selectors of zero and one.
  const std::vector<PermutationCheck> eps = {
      endpoint("p", BusKind::Permutation,
               {src(SourceKind::Column{0}), src(SourceKind::RowIndexLeBytes{1}), src(SourceKind::Constant{99})}, 2),
      endpoint("l", BusKind::Lookup, {src(SourceKind::Columns{{0, 1}})}, 3),
      endpoint("p", BusKind::Permutation, {src(SourceKind::Column{1}), src(SourceKind::EmitRank{EmitSide::Request})},
               2, 3),
      endpoint("l", BusKind::Lookup, {src(SourceKind::Column{1})}),
      endpoint("q", BusKind::Permutation, {src(SourceKind::RowIndexByte{0})}),
  };
  std::vector<std::optional<RankClock>> clocks(eps.size());
  // Only endpoint 2 has an EmitRank source, so the other entries stay empty. The final 6 is the
  // variable count that belongs to 64 rows.
  clocks[2] = RankClock{RowRuns{RowRuns::Rows{{3, 8, 9, 40}}}, 7, 6};
  const B256 gamma_t = rnd(g), beta_t = rnd(g);
  LookupBusPoints points;
  for (int j = 0; j < 8; ++j) points["l"].push_back(rnd(g));
  // The context takes both challenges in polynomial form, while build_logup_constraints further
  // down receives the tower forms. They must come from the same pair, or the helper values would
  // not satisfy the constraints.
  const LogUpTableContext ctx{tower_to_poly(gamma_t), tower_to_poly(beta_t), cols, clocks};
  // The degree decides how endpoints share slots, so the counts of planes, claims and terms follow
  // slots and not eps.
  for (uint64_t degree : {3u, 4u}) {
    const std::vector<HelperSlot> slots = pair_bus_helpers(eps, degree);
    const HelperColumns hc = helpers_of(slots, ctx, eps, points, rows);
    const std::vector<std::vector<B256>> clock_cols = *build_clock_columns(eps, clocks, rows);
    const LookupWeights weights = *lookup_bus_points(eps, rows, points);
    const LogUpTableData data{&hc, clock_cols, &weights};
    SumcheckInput in;
    std::vector<B256> eq_point(6);
    for (auto& x : eq_point) x = rnd(g);
    const B256 c0 = rnd(g), alpha = rnd(g);
    Result<std::vector<uint64_t>> planes =
        build_logup_constraints(in, eps, slots, cols, B256::one(), eq_point, data, c0, alpha, gamma_t, beta_t);
    ASSERT_TRUE(planes.ok());
    ASSERT_EQ(planes->size(), 2 * slots.size());
    const uint64_t eq_index = 0;
    ASSERT_EQ(in.sources[eq_index].kind(), PolyVariant::Kind::Eq);
    B256 sums{};
    for (uint64_t r = 0; r < rows; ++r) {
      B256 constraint{};
      for (const CompositionTerm& t : in.terms) {
        // A term whose last factor is the Eq source belongs to a constraint. Eq is then left out
        // of the product, with with_eq shortening the loop by one, because the constraint has to
        // vanish on each row and not merely in the weighted sum.
        const bool with_eq = !t.factors.empty() && t.factors.back() == eq_index;
        B256 v = t.coefficient;
        for (size_t f = 0; f + with_eq < t.factors.size(); ++f) v = v * value_at(in, t.factors[f], r);
        (with_eq ? constraint : sums) += v;
      }
      ASSERT_EQ(constraint, B256::zero()) << degree << " " << r;
    }
    // x starts at c0 and grows by alpha^2 per slot, so claim 0 is weighted with c0 alpha and claim
    // 1 with c0 alpha^3. The claims are in tower form and have to be converted before they meet
    // the polynomial-form terms.
    B256 want{}, x = c0;
    for (const B256& claim : hc.claims) {
      want += x * alpha * tower_to_poly(claim);
      x = x * alpha * alpha;
    }
    EXPECT_EQ(sums, want) << degree;
    // The planes' sources are the committed planes, low half first.
    for (size_t s = 0; s < slots.size(); ++s)
      for (size_t p = 0; p < 2; ++p) {
        const auto* c = in.sources[(*planes)[2 * s + p]].get_if<PolyVariant::Column>();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->column.data, hc.planes.data() + hc.plane_ranges[2 * s + p].first);
      }
  }
}

// The paired example term by term: h D_a D_b + N_a D_b + N_b D_a in factor order.
TEST(LogUpConstraints, PairedSlotTermsInFactorOrder) {
  std::mt19937_64 g(2);
  const uint64_t rows = 8;
  // The cells stay zero because only coefficients and factor indices are compared; no source is
  // evaluated in this test.
  std::vector<B128> c0v(rows), c1v(rows), xv(rows), sv(rows), rv(rows);
  std::vector<uint8_t> sel(rows, 1), recv(rows, 1);
  const std::vector<PolyVariant> cols = {PolyVariant::column(ColumnType::B128, c0v.data(), rows),
                                         PolyVariant::column(ColumnType::B128, c1v.data(), rows),
                                         PolyVariant::column(ColumnType::B128, xv.data(), rows),
                                         PolyVariant::column(ColumnType::Bit, sel.data(), rows),
                                         PolyVariant::column(ColumnType::Bit, recv.data(), rows)};
  const std::vector<PermutationCheck> eps = {
      endpoint("a", BusKind::Permutation, {src(SourceKind::Column{0}), src(SourceKind::Column{1})}, 3),
      endpoint("b", BusKind::Permutation, {src(SourceKind::Column{2})}, std::nullopt, 4)};
  // recv without selector is refused by the rules, but the term builder takes
  // the record as it is.
  HelperColumns hc;
  hc.planes.resize(2 * rows);
  hc.plane_ranges = {{0, rows}, {rows, 2 * rows}};
  const std::vector<HelperSlot> slots = pair_bus_helpers(eps, 4);
  ASSERT_EQ(slots.size(), 1u);
  // No clock columns and no lookup weights are needed, since both endpoints are Permutation and
  // their keys consist of plain columns.
  const LogUpTableData data{&hc, {}, nullptr};
  const B256 gamma_t = rnd(g), beta_t = rnd(g), alpha = rnd(g);
  SumcheckInput in;
  ASSERT_TRUE(build_logup_constraints(in, eps, slots, cols, B256::one(), {}, data, B256::one(), alpha, gamma_t, beta_t)
                  .ok());
  // Sources: eq 0, planes 1 and 2, h 3, a's columns 4 and 5, u 6, s 7, x 8, r 9.
  const uint64_t e = 0, h = 3, u = 6, s = 7, x = 8, r = 9;
  ASSERT_EQ(in.sources.size(), 10u);
  EXPECT_EQ(in.sources[u].kind(), PolyVariant::Kind::LinearCombination);
  const B256 beta = tower_to_poly(beta_t), gamma = tower_to_poly(gamma_t);
  // These are the constant parts of the denominators: D_a = ca + u, with u the combination of a's
  // two columns, and D_b = cb + x. The tag takes the power of beta after the last slot, so beta^2
  // for the two-column key and beta for the one-column key.
  const B256 ca = gamma + beta * beta * bus_tag_element("a"), cb = gamma + beta * bus_tag_element("b");
  // Here N_a = s and N_b = 1 + r, the one standing for the absent selector. So N_a D_b gives cb s
  // + s x, N_b D_a gives ca + u + ca r + u r, and h D_a D_b gives the four products with h and e.
  // The comparison is sensitive to order: after the sum term, terms are sorted by their factor
  // indices with the closing e left aside.
  const std::vector<CompositionTerm> want = {
      {alpha, {h}},
      {ca, {e}},
      {ca * cb, {h, e}},
      {cb, {h, u, e}},
      {B256::one(), {h, u, x, e}},
      {ca, {h, x, e}},
      {B256::one(), {u, e}},
      {B256::one(), {u, r, e}},
      {cb, {s, e}},
      {B256::one(), {s, x, e}},
      {ca, {r, e}},
  };
  EXPECT_EQ(in.terms, want);
  // A key of several columns becomes one source, so it counts as a single factor in each product;
  // the weights 1 and beta live inside the combination.
  const auto& lc = *in.sources[u].get_if<PolyVariant::LinearCombination>();
  EXPECT_EQ(lc.indices, (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(lc.coefficients, (std::vector<B256>{B256::one(), beta}));
}

TEST(LogUpConstraints, SingleColumnKeyAndCancellingSelectors) {
  const uint64_t rows = 4;
  std::vector<B128> col(rows);
  std::vector<uint8_t> sel(rows);
  const std::vector<PolyVariant> cols = {PolyVariant::column(ColumnType::B128, col.data(), rows),
                                         PolyVariant::column(ColumnType::Bit, sel.data(), rows)};
  // selector and recv_selector on one column: N's two terms merge to zero.
  const std::vector<PermutationCheck> eps = {endpoint("p", BusKind::Permutation, {src(SourceKind::Column{0})}, 1, 1)};
  HelperColumns hc;
  hc.planes.resize(2 * rows);
  hc.plane_ranges = {{0, rows}, {rows, 2 * rows}};
  const std::vector<HelperSlot> slots = pair_bus_helpers(eps, 3);
  SumcheckInput in;
  // c0 and alpha differ from each other and from one, so a coefficient with the wrong challenge
  // would not match the expected list.
  const B256 c0 = B256::t(), alpha = B256::one() + B256::t();
  ASSERT_TRUE(build_logup_constraints(in, eps, slots, cols, B256::one(), {}, {&hc, {}, nullptr}, c0, alpha,
                                      B256::zero(), B256::one())
                  .ok());
  // Sources: eq 0, planes 1, 2, h 3, column 4, selector 5.
  const B256 c = bus_tag_element("p");
  // Addition has characteristic two, so s + s leaves no numerator and only the sum term and h D
  // remain. With gamma zero and beta one, D = c + column 4, and a key of one column names that
  // source directly without a combination.
  const std::vector<CompositionTerm> want = {{c0 * alpha, {3}}, {c0 * c, {3, 0}}, {c0, {3, 4, 0}}};
  EXPECT_EQ(in.terms, want);
}

TEST(LogUpConstraints, InvariantErrors) {
  const uint64_t rows = 4;
  std::vector<B128> col(rows);
  const std::vector<PolyVariant> cols = {PolyVariant::column(ColumnType::B128, col.data(), rows)};
  HelperColumns hc;
  hc.planes.resize(2 * rows);
  hc.plane_ranges = {{0, rows}, {rows, 2 * rows}};
  // Each call hands over an empty list of clock columns, and the callers vary the endpoints, the
  // helper planes and the lookup weights.
  auto run = [&](std::vector<PermutationCheck> eps, const HelperColumns& h, const LookupWeights* w) {
    SumcheckInput in;
    const std::vector<HelperSlot> slots = pair_bus_helpers(eps, 3);
    return build_logup_constraints(in, eps, slots, cols, B256::one(), {}, {&h, {}, w}, B256::one(), B256::one(),
                                   B256::zero(), B256::one());
  };
  // One slot goes with exactly two plane ranges. The third one, although empty, breaks that count.
  HelperColumns three = hc;
  three.plane_ranges.push_back({0, 0});
  EXPECT_EQ(run({endpoint("p", BusKind::Permutation, {src(SourceKind::Column{0})})}, three, nullptr).error(),
            ProverError::invariant("lu02"));
  // Weights are supplied, but for bus "m", while the endpoint looks up "l"; a map without the
  // needed bus is an error too.
  const LookupWeights other = {{"m", std::vector<B256>(rows)}};
  EXPECT_EQ(run({endpoint("l", BusKind::Lookup, {src(SourceKind::Column{0})})}, hc, &other).error(),
            ProverError::invariant("lu03"));
  // The key needs a clock column for its row index, and run supplies none.
  EXPECT_EQ(run({endpoint("p", BusKind::Permutation, {src(SourceKind::RowIndexLeBytes{1})})}, hc, nullptr).error(),
            ProverError::invariant("lu04"));
}

}  // namespace
}  // namespace morvat
