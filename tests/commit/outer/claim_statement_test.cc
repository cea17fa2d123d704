/*
 * Checks the batching of evaluation claims against slow reference arithmetic. The first tests
 * rebuild lane weights, lane maps, coefficient groups, linearized inner products and Frobenius
 * powers by repeated squaring and bit reading. The later ones feed a two-table fixture to
 * claim_statement_part and compare the terms it emits with the pool's own batch weights, with and
 * without narrow columns. The last test runs the same fixture through assemble_outer_statement,
 * where the claim terms must also pass through the sumcheck rounds. Challenges travel in tower
 * form and are converted to poly form before any multiplication.
 */
#include "commit/outer/claim_statement.h"

#include "commit/claim_chain.h"
#include "commit/outer/outer_statement.h"

#include <gtest/gtest.h>

#include <random>

#include "field/tower_basis.h"
#include "tests/commit/fold_config.h"
#include "tests/support/kernel_reference.h"

namespace morvat {
namespace {

using test::random_b256;
using testing::small_fold_pool;

// Built on first use and then shared by the tests, which only read it.
const LinearizedTables& tables() {
  static const LinearizedTables t = std::move(build_linearized_tables()).value();
  return t;
}

// Squares k times, so k = 3 gives y^8. With k = 0 the input comes back unchanged, and with k = 256
// it does so again, because y^(2^256) = y in a field of 2^256 elements.
B256 power_2k(B256 y, uint64_t k) {
  for (uint64_t i = 0; i < k; ++i) y = B256::square(y);
  return y;
}

// Reads one coordinate of y in the tower basis, although y itself is held in poly form. Bit 200,
// for example, lies in c1 at b = 72, which is bit 8 of the high word.
bool tower_bit(const B256& y, uint64_t i) {
  const B256 t = poly_to_tower(y);
  const B128& h = i < 128 ? t.c0 : t.c1;
  const uint64_t b = i % 128;
  // The split at 64 keeps both shift counts below the word size; a larger shift would be
  // undefined.
  return ((b < 64 ? h.lo >> b : h.hi >> (b - 64)) & 1) != 0;
}

// Eight coordinates are enough to index 256 one-bit chunks. Wider types have fewer chunks and use
// fewer coordinates, four of them for B16.
std::vector<B256> random_point(std::mt19937_64& rng) {
  std::vector<B256> p(8);
  for (B256& x : p) x = random_b256(rng);
  return p;
}

constexpr ColumnType kNarrow[] = {ColumnType::Bit, ColumnType::B8, ColumnType::B16, ColumnType::B32, ColumnType::B64};

// The map y -> sum_k m[k] y^(2^k) weighs tower bit i of y by the lane weight.
TEST(LaneMap, LinearizedPolynomialWeighsTheTowerBits) {
  std::mt19937_64 rng(11);
  for (ColumnType type : kNarrow) {
    const uint64_t w = field_bits(type);
    const std::vector<B256> weights = lane_weights(type, random_point(rng));
    Result<std::vector<B256>> m = lane_map_coefficients(tables(), weights, w);
    ASSERT_TRUE(m.ok());
    // The map is linear over the narrow field, so only the powers that fix this field can appear.
    // For B64 those are k = 0, 64, 128 and 192.
    for (uint64_t k = 0; k < 256; ++k)
      if (k % w != 0) {
        EXPECT_TRUE((*m)[k].is_zero()) << column_type_name(type) << " k=" << k;
      }
    for (int trial = 0; trial < 3; ++trial) {
      const B256 y = random_b256(rng);
      B256 map, bits;
      // One side evaluates the polynomial, the other adds the weights of the set tower bits. Both
      // maps are linear over bits, so random inputs expose a wrong coefficient.
      for (uint64_t k = 0; k < 256; ++k) map += (*m)[k] * power_2k(y, k);
      for (uint64_t i = 0; i < 256; ++i)
        if (tower_bit(y, i)) bits += weights[i];
      EXPECT_EQ(map, bits) << column_type_name(type);
    }
  }
}

TEST(LaneMap, LaneWeightsAreEqTimesTheTowerBasis) {
  std::mt19937_64 rng(12);
  const std::vector<B256> point = random_point(rng);
  // B16: 16 chunks, four mixing coordinates.
  const std::vector<B256> w = lane_weights(ColumnType::B16, point);
  // With 16-bit chunks, index 17 is bit 1 of chunk 1 and index 255 is bit 15 of chunk 15.
  for (uint64_t i : {0u, 17u, 255u}) {
    B256 eq = B256::one();
    for (uint64_t c = 0; c < 4; ++c) {
      const B256 p = tower_to_poly(point[c]);
      // Coordinate c goes with bit c of the chunk number, lowest first. A clear bit takes 1 + p,
      // since subtraction is addition here. For i = 17 the product is p0 (1 + p1)(1 + p2)(1 + p3).
      eq *= ((i >> 4) >> c) & 1 ? p : B256::one() + p;
    }
    EXPECT_EQ(w[i], eq * B256::from_b128(TOWER_TO_POLY[i % 16]));
  }
}

TEST(CoefficientGroup, FrobeniusPowersLandOnTheLaneMap) {
  std::mt19937_64 rng(13);
  for (ColumnType type : kNarrow) {
    const std::vector<B256> m =
        std::move(lane_map_coefficients(tables(), lane_weights(type, random_point(rng)), field_bits(type))).value();
    const std::vector<B256> c = coefficient_group(tables(), m);
    // Entry 0 stays empty because m[0] is carried apart, as the group's first coefficient.
    EXPECT_TRUE(c[0].is_zero());
    // This inverts c[q] = m[256 - q]^(2^q): raising it by the remaining 256 - q squarings
    // completes all 256 and gives m[256 - q] back. For q = 64 the partner is m[192].
    for (uint64_t q = 1; q < 256; ++q) EXPECT_EQ(power_2k(c[q], 256 - q), m[256 - q]) << q;
    if (type == ColumnType::B64) {
      // The nonzero entries of m sit at multiples of 64, and q -> 256 - q maps these positions
      // onto each other.
      for (uint64_t q = 1; q < 256; ++q) EXPECT_EQ(!c[q].is_zero(), q == 64 || q == 128 || q == 192) << q;
    }
  }
}

TEST(LinearizedInnerProduct, SumsFrobeniusImagesOfTheBasis) {
  std::mt19937_64 rng(14);
  // Two entries more than the 128 basis elements of B128, so that a sum running too far would
  // change the result.
  std::vector<B256> v(130);
  for (B256& x : v) x = random_b256(rng);
  for (uint64_t k : {0u, 5u, 127u}) {
    B256 want;
    for (uint64_t i = 0; i < 128; ++i) {
      // xi is the element with only bit i set, placed in the low or the high word.
      B128 xi{};
      (i < 64 ? xi.lo : xi.hi) = uint64_t{1} << (i % 64);
      // B128 is closed under squaring, so the low half holds the whole power.
      want += B256::from_b128(power_2k(B256::from_b128(xi), k).c0) * v[i];
    }
    // The limit of 200 exceeds both the basis and the vector, and the sum must still stop after
    // 128 terms.
    EXPECT_EQ(linearized_inner_product(tables(), v, 200, k), want);
  }
  // Cutting the sum by the limit or by a shorter vector has to give the same value.
  EXPECT_EQ(linearized_inner_product(tables(), v, 2, 3),
            linearized_inner_product(tables(), std::span(v).first(2), 128, 3));
}

TEST(FrobeniusPower, EveryExponentOfTheField) {
  std::mt19937_64 rng(15);
  const B256 z = random_b256(rng);
  // The exponents include both ends and the neighbours of 128, the middle of the range; 256 must
  // lead back to z.
  for (uint64_t j : {0u, 1u, 127u, 128u, 129u, 255u, 256u}) EXPECT_EQ(frobenius_power(tables(), z, j), power_2k(z, j));
}

// Keeps eta, rho and point in tower form, as claim_statement_part takes them. w0 and w1 hold the
// pool's answers for the two tables and serve as expected weights.
struct Fixture {
  FoldPool pool = small_fold_pool();
  std::vector<ClaimTable> claim_tables;
  B256 eta;
  std::vector<B256> rho, point;
  std::vector<uint32_t> pad_wires;
  TableClaimWeights w0, w1;
};

// Table 0 (parallel to its first four weights): column 0 B64 with lanes for
// slots 0 and 1 (narrow) or B128 for slot 0, column 1 B128 for slot 2,
// column 2 B8 (narrow) or B128 for slot 3, column 3 B128 for slot 1 (wide
// only). Slot 1 ships next-row claim 0 (claim 6); slots 4 and 5 stay
// unanswered. Table 1: one B128 column for its one slot.
Fixture fixture(std::mt19937_64& rng, bool narrow) {
  Fixture f;
  ClaimTable t0;
  t0.claim_slots = 6;
  t0.next_row_claims = 1;
  t0.next_row_map.assign(6, std::nullopt);
  // Claims are numbered table by table, slots before next-row claims: 0 to 5 and 6 for table 0,
  // then 7 for table 1.
  t0.next_row_map[1] = 0;
  if (narrow)
    t0.columns = {{ColumnType::B64, {0, 1}}, {ColumnType::B128, {2}}, {ColumnType::B8, {3}}, {ColumnType::B128, {}}};
  else
    t0.columns = {{ColumnType::B128, {0}}, {ColumnType::B128, {2}}, {ColumnType::B128, {3}}, {ColumnType::B128, {1}}};
  ClaimTable t1;
  t1.claim_slots = 1;
  t1.next_row_map.assign(1, std::nullopt);
  t1.columns = {{ColumnType::B128, {0}}};
  f.claim_tables = {t0, t1};
  f.eta = random_b256(rng);
  f.rho.resize(f.pool.block_challenges);
  for (B256& r : f.rho) r = random_b256(rng);
  f.point = random_point(rng);
  // Wires 100, 103, up to 121 differ from the claim numbers, so using one for the other shows.
  for (uint32_t i = 0; i < 8; ++i) f.pad_wires.push_back(100 + 3 * i);
  std::vector<B256> rho_poly;
  for (const B256& r : f.rho) rho_poly.push_back(tower_to_poly(r));
  // The pool is asked in poly form, hence the conversion of eta and rho above this call.
  f.w0 = **f.pool.table_claim(0, tower_to_poly(f.eta), rho_poly);
  f.w1 = **f.pool.table_claim(1, tower_to_poly(f.eta), rho_poly);
  EXPECT_GE(f.w0.weights.size(), 4u);
  // A zero weight would look like an unanswered slot and could hide a term put in the wrong place.
  for (size_t k = 0; k < 4; ++k) EXPECT_FALSE(f.w0.weights[k].is_zero()) << k;
  return f;
}

// Tower basis element b in poly form. Lane 1 of a B64 column starts at bit 64, so its factor is
// tau(64).
B256 tau(uint64_t b) { return B256::from_b128(TOWER_TO_POLY[b]); }

TEST(ClaimStatementPart, WideClaimsAreWireTermsOfTheirBatchWeights) {
  std::mt19937_64 rng(16);
  const Fixture f = fixture(rng, false);
  Result<ClaimStatement> s = claim_statement_part(f.pool, f.claim_tables, f.eta, f.rho, f.point, f.pad_wires, 7, false);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(s->coefficient_groups.has_value());
  EXPECT_TRUE(s->linearized_terms.empty());
  // Weights follow the columns while this list follows the claims. Slot 1 is answered by column 3
  // and gets weight 3; its next-row claim, number 6, gets the same weight times top.
  const std::vector<B256> want = {f.w0.weights[0], f.w0.weights[3], f.w0.weights[1], f.w0.weights[2], B256{},
                                  B256{},          f.w0.weights[3] * f.w0.top, f.w1.weights[0]};
  ASSERT_EQ(s->claim_terms.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(s->claim_terms[i], (WireTerm{0, 0, f.pad_wires[i], want[i]})) << i;

  // The chain without a narrow claim: empty groups and the chain's output.
  Result<ClaimStatement> c = claim_statement_part(f.pool, f.claim_tables, f.eta, f.rho, f.point, f.pad_wires, 7, true);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->coefficient_groups.has_value());
  EXPECT_TRUE(c->coefficient_groups->empty());
  ASSERT_EQ(c->claim_terms.size(), 9u);
  // The added term reads slot 2, the output, of product wire 7, which is the chain base passed in.
  EXPECT_EQ(c->claim_terms.back(), (WireTerm{1, 2, 7, B256::one()}));

  // One pad wire more or fewer than the claims.
  const ProverError pads = ProverError::protocol("outer", "one pad entry per eval claim is required");
  std::vector<uint32_t> more = f.pad_wires;
  more.push_back(1);
  EXPECT_EQ(claim_statement_part(f.pool, f.claim_tables, f.eta, f.rho, f.point, more, 7, false).error(), pads);
  EXPECT_EQ(claim_statement_part(f.pool, f.claim_tables, f.eta, f.rho, f.point, std::span(f.pad_wires).first(7), 7,
                                 false)
                .error(),
            pads);
  // The pool's own errors pass through.
  std::vector<B256> rho = f.rho;
  // The pad count is right here, so the error can only come from the surplus block challenge.
  rho.push_back(B256{});
  EXPECT_EQ(claim_statement_part(f.pool, f.claim_tables, f.eta, rho, f.point, f.pad_wires, 7, false).error(),
            ProverError::protocol("fold_pool", "block challenge count does not match the pool"));
}

TEST(ClaimStatementPart, NarrowClaimsShareAGroupPerTypeInFirstSeenOrder) {
  std::mt19937_64 rng(17);
  const Fixture f = fixture(rng, true);
  Result<ClaimStatement> s = claim_statement_part(f.pool, f.claim_tables, f.eta, f.rho, f.point, f.pad_wires, 9, true);
  ASSERT_TRUE(s.ok()) << s.error().message();
  const B256 c0 = f.w0.weights[0];
  // Slots 0 and 1 share the weight of column 0 and differ in the lane factor. The next-row claim
  // of slot 1 keeps its lane and group and gains the factor top.
  const std::vector<LinearizedTerm> terms = {{c0 * tau(0), f.pad_wires[0], 0},
                                             {c0 * tau(64), f.pad_wires[1], 0},
                                             {f.w0.weights[2] * tau(0), f.pad_wires[3], 1},
                                             {c0 * tau(64) * f.w0.top, f.pad_wires[6], 0}};
  EXPECT_EQ(s->linearized_terms, terms);
  ASSERT_TRUE(s->coefficient_groups.has_value());
  ASSERT_EQ(s->coefficient_groups->size(), 2u);
  const ColumnType types[] = {ColumnType::B64, ColumnType::B8};
  for (size_t g = 0; g < 2; ++g) {
    const std::vector<B256> m =
        std::move(lane_map_coefficients(tables(), lane_weights(types[g], f.point), field_bits(types[g]))).value();
    EXPECT_EQ(s->first_coefficients[g], m[0]);
    EXPECT_EQ((*s->coefficient_groups)[g], coefficient_group(tables(), m));
  }
  // Wide claims come first in claim order, unanswered slots included with a zero coefficient. The
  // narrow claims follow with only their first-power share, and the chain's output stands last.
  std::vector<WireTerm> want = {{0, 0, f.pad_wires[2], f.w0.weights[1]},
                                {0, 0, f.pad_wires[4], B256{}},
                                {0, 0, f.pad_wires[5], B256{}},
                                {0, 0, f.pad_wires[7], f.w1.weights[0]}};
  for (const LinearizedTerm& t : terms) want.push_back({0, 0, t.wire, t.value * s->first_coefficients[t.group]});
  want.push_back({1, 2, 9, B256::one()});
  EXPECT_EQ(s->claim_terms, want);
  EXPECT_EQ(s->chain_base, 9u);
}

// The statement chains the claim section through the evaluation sumcheck's
// rounds, two pad wires a round from the cursor; the chain follows the
// tables' shapes.
TEST(AssembleOuterStatement, ClaimSectionThroughTheEvaluationRounds) {
  std::mt19937_64 rng(18);
  for (bool narrow : {false, true}) {
    const Fixture f = fixture(rng, narrow);
    std::vector<TableOuterPart> parts(2);
    parts[0].column_base = 100;
    // Six slots and one next-row claim, on wires 100 to 106.
    parts[0].claimed_values.resize(7);
    parts[0].shape.mul_nodes = 3;
    parts[0].shape.helper_lanes = 2;
    parts[0].shape.narrow_columns = narrow;
    parts[1].column_base = 121;
    parts[1].claimed_values.resize(1);
    parts[1].shape.mul_nodes = 4;
    std::vector<uint32_t> wires;
    for (uint32_t i = 0; i < 7; ++i) wires.push_back(100 + i);
    wires.push_back(121);
    const std::vector<B256> challenges = {random_b256(rng), random_b256(rng), random_b256(rng)};
    EvalBatchClaims batch{f.eta, f.rho, f.point, challenges, random_b256(rng), random_b256(rng)};
    Result<OuterStatement> s = assemble_outer_statement(f.pool, f.claim_tables, parts, batch, 300);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->has_chain(), narrow);
    // The chain starts after the tables' products: 3 Mul nodes and 2 helper lanes in the first
    // table, 4 Mul nodes in the second.
    EXPECT_EQ(s->claim.chain_base, 9u);
    EXPECT_EQ(s->claim_values[0], batch.final_value);
    EXPECT_EQ(s->claim_values[1], batch.unmasked_total);
    ClaimStatement want =
        std::move(claim_statement_part(f.pool, f.claim_tables, f.eta, f.rho, f.point, wires, 9, narrow)).value();
    const std::vector<RoundRecord> rounds = round_records(challenges, 2, 300);
    EXPECT_EQ(s->claim.claim_terms, chain_terms(want.claim_terms, rounds));
    // Three rounds of two wires from cursor 300 end at wire 305.
    EXPECT_EQ(s->claim.claim_terms.back().index, 305u);
  }
}

}  // namespace
}  // namespace morvat
