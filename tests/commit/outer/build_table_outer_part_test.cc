/*
 * Assembles a small proved table by hand and checks what build_table_outer_part derives from it.
 * One test compares each derived piece with a direct call to the function that computes it, or
 * with literal values. Another hides true claims under pad entries, takes the multiplication wires
 * from build_table_outer_rows, and evaluates the rows of table_affine_rows on both, expecting
 * zero. The remaining tests cover a table without buses and the order in which malformed input is
 * reported.
 */
#include "commit/outer/build_table_outer_part.h"

#include <gtest/gtest.h>

#include <random>

#include "bus/helper_columns.h"
#include "commit/claim_chain.h"
#include "commit/one_time_pad.h"
#include "commit/outer/table_affine_rows.h"
#include "commit/outer/table_outer_rows.h"
#include "program/pair_bus_helpers.h"
#include "field/tower_basis.h"
#include "tests/support/kernel_reference.h"

namespace morvat {
namespace {

using test::random_b256;

// Reads a single column. Two endpoints given the same bus id can be paired into one helper slot,
// as the two "p" endpoints below are.
PermutationCheck endpoint(const char* id, BusKind kind, uint64_t column, std::optional<uint64_t> selector) {
  PermutationCheck e;
  e.bus_id = id;
  e.spec.kind = kind;
  e.spec.sources = {{{SourceKind::Column{column}}, ""}};
  e.spec.selector = selector;
  return e;
}

// Owns the storage that `proved` refers to: the AST by pointer, and the fixed columns and boundary
// constraints as views, so a test that edits `fixed` after construction changes what the builder
// sees. It is held by unique_ptr so that these addresses stay put when it is returned.
struct Table {
  ConstraintAst ast;
  std::vector<PermutationCheck> endpoints;
  std::vector<FixedColumn> fixed;
  std::vector<BoundaryConstraint> boundary;
  std::vector<B256> inputs;
  ProvedTable proved;
};

std::vector<B256> randoms(size_t n, std::mt19937_64& rng) {
  std::vector<B256> v(n);
  for (B256& x : v) x = random_b256(rng);
  return v;
}

// Four columns, one mask column, a Lookup slot and a paired Permutation slot.
std::unique_ptr<Table> table(std::mt19937_64& rng) {
  auto t = std::make_unique<Table>();
  const uint32_t a = t->ast.push(AstNode::cell(0, false)), b = t->ast.push(AstNode::cell(1, true));
  t->ast.add_root(t->ast.push(AstNode::mul(a, b)));
  t->ast.add_root(a);
  t->endpoints = {endpoint("lk", BusKind::Lookup, 0, std::nullopt), endpoint("p", BusKind::Permutation, 1, 2),
                  endpoint("p", BusKind::Permutation, 3, std::nullopt)};
  t->fixed = {{{FixedShapeKind::FirstRow{}}, 1}, {{FixedShapeKind::LastRow{}}, 3}};
  t->inputs = randoms(2, rng);
  // Public input 1 is bound to column 2 at row 5. With two inputs and 2^3 = 8 rows, input index 2
  // and row 8 are the first values out of range.
  t->boundary = {{{BoundaryTarget::PublicInput{1}}, 2, 5}};
  ProvedTable& p = t->proved;
  TableProofShape& s = p.shape;
  s.num_vars = 3;
  s.num_columns = 4;
  s.degree = 4;
  s.mask_columns = 1;
  s.helper_groups = 2;
  s.helper_planes = 2;
  s.helper_lanes = 1 + 2;
  s.mul_nodes = 1;
  s.extra_claims = 2;
  const uint64_t c = table_claim_slot_count(s);
  p.final_value = random_b256(rng);
  p.alpha = random_b256(rng);
  p.zerocheck_point = randoms(3, rng);
  p.sumcheck_point = randoms(3, rng);
  // The bases are indices into the pad, and their ranges must stay apart: claims start at 10, the
  // two LogUp sums take 50 and 51, round wires start at 60, and the four plane values take 80 to
  // 83.
  p.logup_sum_base = 50;
  p.round_wire_base = 60;
  p.plane_wire_base = 80;
  p.column_base = 10;
  p.logup_sums = randoms(2, rng);
  p.plane_values = randoms(4, rng);
  p.claimed_values = randoms(c + 2, rng);
  p.next_row_slots.assign(c, std::nullopt);
  // A slot k stands for the claim at index c + k, after the c ordinary ones. Column 1 gets claim
  // c, and index 4, the mask column just after the four table columns, gets claim c + 1.
  p.next_row_slots[1] = 0;
  p.next_row_slots[4] = 1;
  p.packing = {{1, 1, 1}};
  p.ast = &t->ast;
  p.endpoints = t->endpoints;
  p.fixed_columns = t->fixed;
  p.boundary_constraints = t->boundary;
  p.public_inputs = t->inputs;
  return t;
}

TEST(BuildTableOuterPart, EveryPieceFromTheProvedTable) {
  std::mt19937_64 rng(51);
  const auto t = table(rng);
  const ProvedTable& p = t->proved;
  LookupBusPoints points;
  points["lk"] = randoms(3, rng);
  // The challenges keep a pointer to `points`, so the map has to outlive them.
  const BusChallenges bus{random_b256(rng), random_b256(rng), &points};
  Result<TableOuterPart> r = build_table_outer_part(p, 1, bus);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const TableOuterPart& part = *r;
  const SkipWeights point = *finish_skipped_sumcheck({}, p.sumcheck_point);
  // The proved table keeps its final value in the tower basis, and the part holds it in the
  // polynomial one; alpha and the claimed values pass through unchanged.
  EXPECT_EQ(part.final_value, tower_to_poly(p.final_value));
  EXPECT_EQ(part.eq_at_point, *skip_eq_weights(point, p.zerocheck_point));
  EXPECT_EQ(part.alpha, p.alpha);
  EXPECT_EQ(part.column_base, 10u);
  EXPECT_EQ(part.ast, &t->ast);
  EXPECT_EQ(part.claimed_values, p.claimed_values);
  EXPECT_EQ(part.next_row_slots, p.next_row_slots);
  const uint64_t c = table_claim_slot_count(p.shape);
  // Column 1's next-row claim, at index c, gets a packing entry of its own. The mask column's, at
  // c + 1, is instead paired with slot 4 in next_row_pairs.
  EXPECT_EQ(part.packing, (std::vector<PackingEntry>{{1, 1, 1}, {c, c, 1}}));
  EXPECT_EQ(part.next_row_pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{4, static_cast<uint32_t>(c + 1)}}));
  ClaimWeights ctx = row_weight_context(point);
  EXPECT_EQ(part.fixed_checks, *fixed_column_checks(t->fixed, 4, 10, ctx));
  EXPECT_EQ(part.boundary_checks, *boundary_checks(t->boundary, 4, 3, t->inputs, point));
  HelperSlotInputs in{t->endpoints, {}, 4, 4, 2, 2, 1, 50, 80, p.logup_sums, p.plane_values};
  const HelperSlotParts slots = *helper_slot_parts(in, bus, point);
  EXPECT_EQ(part.bus_slots, slots.slots);
  EXPECT_EQ(part.labelled_sums, slots.labelled_sums);
  EXPECT_EQ(part.plane_basis[0], plane_basis(0));
  EXPECT_EQ(part.plane_basis[1], plane_basis(1));
  // Two roots, one boundary constraint, one zero-knowledge pair: the LogUp
  // sums take alpha^5 and alpha^7.
  B256 a4 = B256::one();
  for (int i = 0; i < 4; ++i) a4 *= p.alpha;
  const B256 a5 = a4 * p.alpha;
  const std::vector<WireTerm> sums = {{0, 0, 50, a5}, {0, 0, 51, a5 * p.alpha * p.alpha}};
  EXPECT_EQ(part.chain_terms, chain_terms(sums, round_records(p.sumcheck_point, 4, 60)));

  // Without zero knowledge: no pair, and the powers start one lower.
  Result<TableOuterPart> plain = build_table_outer_part(p, 0, bus);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->next_row_pairs.empty());
  // With the pair's power gone, the sums move from alpha^5 and alpha^7 to alpha^4 and alpha^6,
  // still two apart.
  const std::vector<WireTerm> sums0 = {{0, 0, 50, a4}, {0, 0, 51, a5 * p.alpha}};
  EXPECT_EQ(plain->chain_terms, chain_terms(sums0, round_records(p.sumcheck_point, 4, 60)));
}

// The table prover's wires (build_table_outer_rows) over true claims, the
// claims shipped hidden by the pad: every row of the table but the root
// relation (which the sumcheck's final value closes) holds.
TEST(BuildTableOuterPart, RowsHoldOverTheTableProversWires) {
  std::mt19937_64 rng(54);
  auto t = table(rng);
  ProvedTable& p = t->proved;
  const TableProofShape& s = p.shape;
  const uint64_t c = table_claim_slot_count(s);
  std::array<uint8_t, 32> key{4};
  const OneTimePad pad = OneTimePad::expand(key, 128);
  const auto e = pad.entries();
  LookupBusPoints points;
  points["lk"] = randoms(3, rng);
  const BusChallenges bus{random_b256(rng), random_b256(rng), &points};
  const SkipWeights point = *finish_skipped_sumcheck({}, p.sumcheck_point);

  std::vector<B256> y = randoms(c + s.extra_claims, rng);
  ClaimWeights ctx = row_weight_context(point);
  // Columns 1 and 3 are fixed columns, so their claims must equal the fixed shapes evaluated at
  // the point; random values there would break the fixed-column rows.
  y[1] = fixed_column_value(t->fixed[0].shape, ctx);
  y[3] = fixed_column_value(t->fixed[1].shape, ctx);
  std::vector<B256> current(y.begin(), y.begin() + s.num_columns), next(s.num_columns);
  for (uint64_t col = 0; col < s.num_columns; ++col)
    if (p.next_row_slots[col]) next[col] = y[c + *p.next_row_slots[col]];
  std::vector<B256> planes;
  for (uint64_t b = 0; b < s.helper_groups; ++b)
    for (uint64_t l = 0; l < 2; ++l) planes.push_back(y[s.num_columns + s.mask_columns + 2 * b + l]);
  const std::vector<HelperSlot> slots = pair_bus_helpers(t->endpoints, s.degree);
  Result<WipingVector<OuterWire>> wires =
      build_table_outer_rows(t->ast, t->endpoints, slots, {}, current, next, planes, bus, point);
  ASSERT_TRUE(wires.ok()) << wires.error().message();
  // One multiplication node and three helper lanes give four wires.
  ASSERT_EQ(wires->size(), s.mul_nodes + s.helper_lanes);

  // Masking comes after the wires are built, because those need the true values. A plane value is
  // hidden twice under different entries: the claim at index 5 with entry 15 and its copy in
  // plane_values with entry 80. The copy is also converted to the tower basis, the form the proved
  // table keeps.
  for (size_t i = 0; i < y.size(); ++i) p.claimed_values[i] = y[i] + e[p.column_base + i];
  for (size_t i = 0; i < planes.size(); ++i) p.plane_values[i] = poly_to_tower(planes[i] + e[p.plane_wire_base + i]);
  Result<TableOuterPart> part = build_table_outer_part(p, 1, bus);
  ASSERT_TRUE(part.ok()) << part.error().message();

  // The 8 by 16 plain cells are exactly the 128 entries of the pad.
  const OuterShape shape{8, 16, 1};
  // The witness as the outer rows see it: pad entries fill the plain rows, and the next three rows
  // hold the x, y and z of wire `col`. Cells past the last wire or past those three rows read as
  // zero.
  auto value = [&](uint64_t r, uint64_t col) -> B256 {
    if (r < shape.plain_rows) return e[r * shape.row_width + col];
    const uint64_t j = col, slot = r - shape.plain_rows;
    if (slot >= 3 || j >= wires->size()) return {};
    const OuterWire& w = (*wires)[j];
    return slot == 0 ? w.x : slot == 1 ? w.y : w.z;
  };
  const uint64_t rows = table_row_count(*part);
  AffineScratch scratch;
  for (uint64_t r = 0; r < rows; ++r) {
    // Each multiplication node contributes two rows ahead of the root relation, which therefore
    // sits at index 2 here.
    if (r == 2 * s.mul_nodes) continue;
    std::vector<B256> scales(rows);
    // A scale of one on row r and zero elsewhere isolates that row, so errors in two rows cannot
    // cancel and a failure names its row. The batch is new for each row because it accumulates
    // what is added to it.
    scales[r] = B256::one();
    LinearBatch batch(shape);
    ASSERT_TRUE(table_affine_rows(batch, scratch, *part, scales, rows, 0).ok());
    B256 sum = batch.constant();
    for (uint64_t m = 0; m < shape.rows(); ++m) {
      const std::vector<B256> w = batch.row(m);
      for (uint64_t col = 0; col < w.size(); ++col) sum += w[col] * value(m, col);
    }
    EXPECT_EQ(sum, B256::zero()) << "row " << r;
  }
}

TEST(BuildTableOuterPart, NoBusesLeaveTheRoundWiresAlone) {
  std::mt19937_64 rng(52);
  auto t = table(rng);
  ProvedTable& p = t->proved;
  p.endpoints = {};
  // Dropping the helper groups lowers the claim slot count, so claims and next-row slots are
  // resized to the new c below. Slots 1 and 4 survive, since they lie before the helper claims.
  p.shape.helper_groups = 0;
  p.shape.helper_lanes = 0;
  p.logup_sums.clear();
  p.plane_values.clear();
  const uint64_t c = table_claim_slot_count(p.shape);
  p.claimed_values.resize(c + 2);
  p.next_row_slots.resize(c);
  Result<TableOuterPart> r = build_table_outer_part(p, 1, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->bus_slots.empty());
  EXPECT_TRUE(r->labelled_sums.empty());
  EXPECT_EQ(r->chain_terms, chain_terms({}, round_records(p.sumcheck_point, 4, 60)));
}

// No case supplies a lookup point, so that error is always waiting behind the expected one.
// Several cases also plant the fault that is checked next, which proves the order and not just the
// presence of the checks.
TEST(BuildTableOuterPart, ChecksRunInOrder) {
  std::mt19937_64 rng(53);
  const ProverError count = ProverError::protocol("outer", "eval claim count does not match the table shape");
  {
    // A skip planned without its challenge comes first.
    auto t = table(rng);
    // Twelve variables are enough for a skip to be planned, unlike the three of the other cases,
    // and the cleared point leaves no challenge to finish it with.
    t->proved.shape.num_vars = 12;
    t->proved.sumcheck_point.clear();
    t->proved.claimed_values.pop_back();
    Result<TableOuterPart> r = build_table_outer_part(t->proved, 1, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ProverError::protocol("skip", "skipped sumcheck ended without its skip challenge"));
  }
  {
    auto t = table(rng);
    t->proved.claimed_values.pop_back();
    t->fixed[0].col_idx = 9;
    EXPECT_EQ(build_table_outer_part(t->proved, 1, {}).error(), count);
  }
  {
    auto t = table(rng);
    t->fixed[0].col_idx = 9;
    t->boundary[0].row_idx = 8;
    EXPECT_EQ(build_table_outer_part(t->proved, 1, {}).error(),
              ProverError::protocol("outer", "fixed column col_idx out of trace_width"));
  }
  {
    auto t = table(rng);
    t->boundary[0].row_idx = 8;
    t->proved.logup_sums.pop_back();
    EXPECT_EQ(build_table_outer_part(t->proved, 1, {}).error(),
              ProverError::protocol("outer", "boundary constraint out of the table"));
  }
  {
    auto t = table(rng);
    // Row 7 is the last valid row, so the range check passes and the public input index is what
    // fails.
    t->boundary[0].row_idx = 7;
    t->boundary[0].target = {BoundaryTarget::PublicInput{2}};
    EXPECT_EQ(build_table_outer_part(t->proved, 1, {}).error(),
              ProverError::protocol("boundary", "public_input_idx out of bounds"));
  }
  {
    auto t = table(rng);
    t->proved.logup_sums.pop_back();
    EXPECT_EQ(build_table_outer_part(t->proved, 1, {}).error(),
              ProverError::protocol("outer", "LogUp claim count does not match the table shape"));
  }
  {
    // The lookup bus has no point.
    auto t = table(rng);
    EXPECT_EQ(build_table_outer_part(t->proved, 1, {}).error().kind(), ProverError::Kind::Protocol);
  }
}

}  // namespace
}  // namespace morvat
