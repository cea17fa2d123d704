/*
 * Checks how one table's claims turn into weights, wires and constants for the outer part. For
 * fixed columns, the expected value comes from writing the column out row by row and summing it
 * against the row weights of a random claim point, without using the function under test. The
 * other tests compare with small worked shapes, bus endpoints and powers, and probe refusals with
 * inputs just past a limit or with entries missing. Input values are in tower form and results in
 * polynomial form, hence the tower_to_poly calls on the expected side.
 */
#include "commit/outer/table_outer_part.h"

#include <gtest/gtest.h>

#include <random>

#include "commit/outer/power_terms.h"
#include "field/tower_basis.h"
#include "tests/support/kernel_reference.h"

namespace morvat {
namespace {

using test::random_b256;

// The claim point of a table of 2^n rows, with a skip of k variables when k > 0.
SkipWeights claim_point(uint64_t n, uint64_t k, std::mt19937_64& rng) {
  // A skip binds its k variables to one challenge.
  std::vector<B256> point(k == 0 ? n : 1 + n - k);
  // With n = 6 and k = 2 there are 1 + 4 = 5 coordinates to draw; without a skip there are 6.
  for (B256& p : point) p = random_b256(rng);
  const SkipPlan plan = k == 0 ? SkipPlan{} : SkipPlan{k, 3, SkipLane::B8};
  Result<SkipWeights> w = finish_skipped_sumcheck(plan, point);
  EXPECT_TRUE(w.ok());
  return std::move(w).value();
}

// The column a shape pins, row by row (polynomial form), written from the
// shapes' meaning alone.
std::vector<B256> materialise(const FixedShapeKind& shape, uint64_t rows) {
  // Starts as all zeros, so the cases below write only the rows that differ from zero.
  std::vector<B256> col(rows);
  // Repeats the values count times from origin on and drops whatever falls past the last row. With
  // stride 2, count 3 and origin 1, rows 1 to 6 receive v0, v1, v0, v1, v0, v1.
  auto put_block = [&](const std::vector<B256>& values, uint64_t stride, uint64_t count, uint64_t origin) {
    for (uint64_t j = 0; j < count; ++j)
      for (uint64_t i = 0; i < stride; ++i)
        if (origin + j * stride + i < rows) col[origin + j * stride + i] = tower_to_poly(values[i]);
  };
  switch (shape.code()) {
    case FixedShapeKind::Code::LastRow:
      // This shape is one on all rows but the last, and zero there: 4 rows give 1, 1, 1, 0.
      for (uint64_t r = 0; r + 1 < rows; ++r) col[r] = B256::one();
      break;
    case FixedShapeKind::Code::FirstRow:
      col[0] = B256::one();
      break;
    case FixedShapeKind::Code::Custom: {
      uint64_t r = 0;
      const auto& bits = shape.get_if<FixedShapeKind::Custom>()->bits;
      // The lowest row bit comes first: bits 1, 0, 1 select row 5.
      for (size_t t = 0; t < bits.size(); ++t) r |= uint64_t{bits[t]} << t;
      col[r] = B256::one();
      break;
    }
    case FixedShapeKind::Code::Periodic: {
      const auto& p = *shape.get_if<FixedShapeKind::Periodic>();
      for (uint64_t r = 0; r < rows; ++r) col[r] = tower_to_poly(p.values[r % p.period]);
      break;
    }
    case FixedShapeKind::Code::Sparse:
      for (const auto& e : shape.get_if<FixedShapeKind::Sparse>()->entries) col[e.row] = tower_to_poly(e.value);
      break;
    case FixedShapeKind::Code::Dense: {
      const auto& v = shape.get_if<FixedShapeKind::Dense>()->values;
      // A dense list may be shorter than the table; the rows after it stay zero.
      for (uint64_t r = 0; r < v.size(); ++r) col[r] = tower_to_poly(v[r]);
      break;
    }
    case FixedShapeKind::Code::Cadence: {
      const auto& c = *shape.get_if<FixedShapeKind::Cadence>();
      put_block(c.values, c.stride, c.count, c.origin);
      break;
    }
    case FixedShapeKind::Code::Segments:
      // put_block assigns and does not add, so this matches a sum of segments only while they do
      // not overlap. shapes_for keeps them apart.
      for (const FixedSegment& s : shape.get_if<FixedShapeKind::Segments>()->segments)
        put_block(s.values, s.stride, s.count, s.origin);
      break;
  }
  return col;
}

std::vector<B256> random_values(uint64_t n, std::mt19937_64& rng) {
  std::vector<B256> v(n);
  for (B256& x : v) x = random_b256(rng);
  return v;
}

// One shape of every kind that fits 2^n rows.
std::vector<FixedShapeKind> shapes_for(uint64_t n, std::mt19937_64& rng) {
  const uint64_t rows = uint64_t{1} << n;
  std::vector<FixedShapeKind> out;
  out.push_back({FixedShapeKind::LastRow{}});
  out.push_back({FixedShapeKind::FirstRow{}});
  std::vector<uint8_t> bits(n);
  for (auto& b : bits) b = rng() & 1;
  out.push_back({FixedShapeKind::Custom{bits}});
  // Periods run from 1, a constant column, up to 2^n, where nothing repeats.
  for (uint64_t p = 0; p <= n; ++p) out.push_back({FixedShapeKind::Periodic{random_values(uint64_t{1} << p, rng), uint64_t{1} << p}});
  FixedShapeKind::Sparse sparse;
  for (uint64_t r = 0; r < rows; r += 1 + rng() % 3) sparse.entries.push_back({r, random_b256(rng)});
  out.push_back({sparse});
  // The length lies between 1 and rows, so full and partly filled columns both occur.
  out.push_back({FixedShapeKind::Dense{random_values(rows - rng() % rows, rng)}});
  const uint64_t stride = 1 + rng() % 3;
  const uint64_t origin = rng() % rows;
  // Rounds down so that the last block still fits. The count can be 0: 2 rows, origin 1 and stride
  // 3 leave no room, which makes an all-zero column.
  const uint64_t count = (rows - origin) / stride;
  out.push_back({FixedShapeKind::Cadence{random_values(stride, rng), stride, count, origin}});
  FixedShapeKind::Segments segs;
  uint64_t at = rng() % 2;
  // Two free rows are required because s can be 2; then (rows - at) / s is at least 1 and the
  // modulo below never divides by zero. With 8 rows, at = 5 and s = 2 allow one repeat. With 2
  // rows and at = 1 the list stays empty.
  while (at + 2 <= rows) {
    const uint64_t s = 1 + rng() % 2;
    const uint64_t c = 1 + rng() % ((rows - at) / s);
    segs.segments.push_back({random_values(s, rng), s, c, at});
    at += s * c + rng() % 2;
  }
  out.push_back({segs});
  return out;
}

TEST(FixedColumnValue, EveryShapeMatchesTheBruteForceSum) {
  std::mt19937_64 rng(7);
  for (uint64_t n = 1; n <= 6; ++n) {
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{2}}) {
      if (k > n) continue;
      const SkipWeights point = claim_point(n, k, rng);
      // Both row-weight forms: split tables and the point alone.
      ClaimWeights split = row_weight_context(point);
      ClaimWeights plain = ClaimWeights::skip_form(point);
      EXPECT_EQ(split.form, ClaimWeights::Form::Split);
      for (const FixedShapeKind& shape : shapes_for(n, rng)) {
        const std::vector<B256> col = materialise(shape, uint64_t{1} << n);
        B256 want;
        // The definition itself: each row's value times that row's weight at the point. Both
        // weight forms must give this same sum.
        for (uint64_t r = 0; r < col.size(); ++r) want += col[r] * point.row_weight(r);
        EXPECT_EQ(fixed_column_value(shape, split), want) << "n=" << n << " k=" << k << " code=" << int(shape.code());
        EXPECT_EQ(fixed_column_value(shape, plain), want) << "n=" << n << " k=" << k << " code=" << int(shape.code());
      }
    }
  }
}

TEST(FixedColumnValue, LastRowOfTwoRowsIsOnePlusTheCoordinate) {
  std::mt19937_64 rng(3);
  const SkipWeights point = claim_point(1, 0, rng);
  ClaimWeights ctx = row_weight_context(point);
  EXPECT_EQ(point.weight_sum, B256::one());
  // The column is (1, 0), so its value is the weight of row 0. That weight is 1 - x, which equals
  // 1 + x in characteristic 2.
  EXPECT_EQ(fixed_column_value({FixedShapeKind::LastRow{}}, ctx), B256::one() + point.rest[0]);
}

TEST(FixedColumnChecks, ColumnsPastTheWidthAreRefused) {
  std::mt19937_64 rng(4);
  ClaimWeights ctx = row_weight_context(claim_point(3, 0, rng));
  const std::vector<FixedColumn> fixed = {{{FixedShapeKind::FirstRow{}}, 2}, {{FixedShapeKind::LastRow{}}, 4}};
  // Only the first column is passed here. Column 2 fits a width of 3, and the offset 10 makes it
  // global column 12.
  Result<std::vector<FixedColumnCheck>> ok = fixed_column_checks(std::span(fixed).first(1), 3, 10, ctx);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)[0].global_column, 12u);
  EXPECT_EQ((*ok)[0].column, 2u);
  EXPECT_EQ((*ok)[0].value, skip_row_weight(ctx, 0));
  // With width 4 the valid columns are 0 to 3. Column 2 passes, so the refusal comes from column
  // 4.
  Result<std::vector<FixedColumnCheck>> bad = fixed_column_checks(fixed, 4, 0, ctx);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), ProverError::protocol("outer", "fixed column col_idx out of trace_width"));
}

TEST(BoundaryChecks, RowsColumnsAndPublicInputs) {
  std::mt19937_64 rng(5);
  const SkipWeights point = claim_point(3, 1, rng);
  const std::vector<B256> inputs = {random_b256(rng), random_b256(rng)};
  const B256 c = random_b256(rng);
  // Each constraint gives its target, then column, then row. Three variables mean 8 rows, so row 7
  // is the last valid one.
  const std::vector<BoundaryConstraint> good = {{{BoundaryTarget::PublicInput{1}}, 2, 7},
                                                {{BoundaryTarget::Constant{c}}, 0, 5}};
  Result<std::vector<BoundaryCheck>> r = boundary_checks(good, 3, 3, inputs, point);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0], (BoundaryCheck{tower_to_poly(inputs[1]), 2, point.row_weight(7)}));
  EXPECT_EQ((*r)[1], (BoundaryCheck{tower_to_poly(c), 0, point.row_weight(5)}));

  // Each case goes exactly one past a limit: row 8 of 8, column 3 of 3, and public input 2 of two.
  const struct {
    BoundaryConstraint constraint;
    ProverError error;
  } cases[] = {
      {{{BoundaryTarget::Constant{c}}, 0, 8}, ProverError::protocol("outer", "boundary constraint out of the table")},
      {{{BoundaryTarget::Constant{c}}, 3, 0}, ProverError::protocol("outer", "boundary constraint out of the table")},
      {{{BoundaryTarget::PublicInput{2}}, 0, 0}, ProverError::protocol("boundary", "public_input_idx out of bounds")},
  };
  for (const auto& t : cases) {
    Result<std::vector<BoundaryCheck>> bad = boundary_checks(std::span(&t.constraint, 1), 3, 3, inputs, point);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), t.error);
  }
}

TableProofShape small_shape() {
  TableProofShape s;
  s.num_columns = 3;
  s.mask_columns = 1;
  s.helper_groups = 1;
  s.helper_planes = 2;
  s.extra_claims = 2;
  return s;  // c = 3 + 1 + 2 + 1 = 7 claim slots
}

TEST(ClaimLayout, CountsPackingDuplicatesAndZeroKnowledgePairs) {
  const TableProofShape s = small_shape();
  ASSERT_EQ(table_claim_slot_count(s), 7u);
  // One entry per claim slot. An empty entry means that the claim is not read at the next row; a
  // number s refers to the next-row claim 7 + s, behind the 7 slots.
  std::vector<NextRowSlot> slots(7);
  slots[0] = 1;
  slots[1] = 0;
  slots[3] = 1;  // the mask column reads its next row
  const std::vector<PackingEntry> packing = {{0, 1, 8}, {2, 0, 4}};
  Result<ClaimLayout> r = claim_layout(s, 9, slots, packing, 1);
  ASSERT_TRUE(r.ok());
  // Claims 0 and 1 have next-row claims 7 + 1 = 8 and 7 + 0 = 7, so {0, 1, 8} is followed at once
  // by its twin {8, 7, 8}. Claim 2 has none, so {2, 0, 4} stays single.
  EXPECT_EQ(r->packing, (std::vector<PackingEntry>{{0, 1, 8}, {8, 7, 8}, {2, 0, 4}}));
  // The mask column is claim 3, and its slot value 1 pairs it with claim 8.
  EXPECT_EQ(r->next_row_pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 8}}));

  // With no next-row slots and no mask columns, the packing comes back as it went in.
  Result<ClaimLayout> no_zk = claim_layout(s, 9, std::vector<NextRowSlot>(7), packing, 0);
  ASSERT_TRUE(no_zk.ok());
  EXPECT_TRUE(no_zk->next_row_pairs.empty());
  EXPECT_EQ(no_zk->packing.size(), 2u);

  const ProverError count = ProverError::protocol("outer", "eval claim count does not match the table shape");
  // The shape needs 7 slots plus 2 extra claims, 9 in all. Either a claim count of 8 or a slot
  // list of 6 breaks the match.
  EXPECT_EQ(claim_layout(s, 8, slots, packing, 1).error(), count);
  EXPECT_EQ(claim_layout(s, 9, std::span(slots).first(6), packing, 1).error(), count);
  const ProverError next = ProverError::protocol("outer", "claim read at the next row ships no next-row claim");
  const std::vector<PackingEntry> broken = {{0, 2, 8}};
  // Claim 0 has a next-row claim but claim 2 does not, so the twin of this entry cannot be built.
  EXPECT_EQ(claim_layout(s, 9, slots, broken, 0).error(), next);
  std::vector<NextRowSlot> no_mask_next = slots;
  no_mask_next[3].reset();
  // The packing is empty here, so the error can come only from the mask column without a next-row
  // claim.
  EXPECT_EQ(claim_layout(s, 9, no_mask_next, {}, 1).error(), next);
}

PermutationCheck endpoint(const char* id, BusKind kind, uint64_t column, std::optional<uint64_t> selector,
                          std::optional<uint64_t> recv) {
  PermutationCheck e;
  e.bus_id = id;
  e.spec.kind = kind;
  e.spec.sources = {{{SourceKind::Column{column}}, ""}};
  e.spec.selector = selector;
  e.spec.recv_selector = recv;
  return e;
}

TEST(HelperSlotParts, SlotsAtThePointWithTheirWiresAndLabels) {
  std::mt19937_64 rng(8);
  const SkipWeights point = claim_point(3, 0, rng);
  // The lookup endpoint takes a slot alone, while the two permutation endpoints share the next
  // one. That makes 2 slots for 3 endpoints at degree 4.
  const std::vector<PermutationCheck> endpoints = {endpoint("lk", BusKind::Lookup, 0, std::nullopt, std::nullopt),
                                                   endpoint("p", BusKind::Permutation, 1, 2, std::nullopt),
                                                   endpoint("p", BusKind::Permutation, 3, 0, 2)};
  LookupBusPoints points;
  points["lk"] = {random_b256(rng), random_b256(rng), random_b256(rng), random_b256(rng)};
  // Holds a pointer to points, so the map has to outlive bus.
  const BusChallenges bus{random_b256(rng), random_b256(rng), &points};
  const std::vector<B256> sums = {random_b256(rng), random_b256(rng)};
  std::vector<B256> planes(4);
  for (B256& v : planes) v = random_b256(rng);
  HelperSlotInputs in{endpoints, {}, 4, 4, 2, 2, 5, 30, 40, sums, planes};
  Result<HelperSlotParts> r = helper_slot_parts(in, bus, point);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->slots.size(), 2u);
  // The bus challenges are in tower form, but the endpoint evaluations below take them in
  // polynomial form.
  const B256 gamma = tower_to_poly(bus.gamma), beta = tower_to_poly(bus.beta);
  const BusSlotRecord& lookup = r->slots[0];
  EXPECT_EQ(lookup.lookup_factor, *lookup_bus_point_at_claim("lk", points, point));
  EXPECT_EQ(lookup.first, *eval_bus_endpoints_at(0, endpoints[0], 4, gamma, beta, point, {}));
  EXPECT_FALSE(lookup.second.has_value());
  EXPECT_EQ(lookup.first_aux_wire, 5u);
  // Slot i owns aux wire 5 + i, sum wire 30 + i and plane wires 40 + 2i and 41 + 2i. So slot 0 has
  // planes 40 and 41, and slot 1 has 42 and 43.
  EXPECT_EQ(lookup.plane_wires, (std::vector<uint32_t>{40, 41}));
  EXPECT_EQ(lookup.plane_values, (std::vector<B256>{tower_to_poly(planes[0]), tower_to_poly(planes[1])}));
  const BusSlotRecord& paired = r->slots[1];
  EXPECT_EQ(paired.lookup_factor, B256::one());
  EXPECT_EQ(paired.first, *eval_bus_endpoints_at(1, endpoints[1], 4, gamma, beta, point, {}));
  ASSERT_TRUE(paired.second.has_value());
  EXPECT_EQ(*paired.second, *eval_bus_endpoints_at(2, endpoints[2], 4, gamma, beta, point, {}));
  EXPECT_EQ(paired.first_aux_wire, 6u);
  EXPECT_EQ(paired.plane_wires, (std::vector<uint32_t>{42, 43}));
  // A lookup sum carries its bus id as label; the permutation slot's sum has none.
  EXPECT_EQ(r->labelled_sums, (std::vector<LabelledSum>{{std::string("lk"), 30, tower_to_poly(sums[0])},
                                                        {std::nullopt, 31, tower_to_poly(sums[1])}}));

  // Below degree 4 every endpoint has its own slot.
  const std::vector<B256> three_sums(3);
  const std::vector<B256> six_planes(6);
  // Without pairing there are 3 slots, which need 3 sums and 3 * 2 = 6 plane values. The third
  // slot's aux wire is 5 + 2 = 7.
  HelperSlotInputs low{endpoints, {}, 4, 3, 3, 2, 5, 30, 40, three_sums, six_planes};
  Result<HelperSlotParts> unpaired = helper_slot_parts(low, bus, point);
  ASSERT_TRUE(unpaired.ok());
  ASSERT_EQ(unpaired->slots.size(), 3u);
  EXPECT_EQ(unpaired->slots[2].first_aux_wire, 7u);

  const ProverError count = ProverError::protocol("outer", "LogUp claim count does not match the table shape");
  HelperSlotInputs bad = in;
  // Two slots need 2 sums and 4 plane values; one short in either list gives the same error.
  bad.logup_sums = std::span(sums).first(1);
  EXPECT_EQ(helper_slot_parts(bad, bus, point).error(), count);
  bad = in;
  bad.plane_values = std::span(planes).first(3);
  EXPECT_EQ(helper_slot_parts(bad, bus, point).error(), count);
  // A lookup bus without a point.
  LookupBusPoints none;
  EXPECT_FALSE(helper_slot_parts(in, BusChallenges{bus.gamma, bus.beta, &none}, point).ok());
}

TEST(PowerTerms, OddPowersWeighConsecutiveWires) {
  std::mt19937_64 rng(9);
  const B256 start = random_b256(rng), x = random_b256(rng);
  // Starts at start * x and multiplies by x^2 at each step, which gives the exponents 1, 3 and 5
  // on wires 40, 41 and 42.
  PowerSequence seq = odd_powers(start, x);
  const std::vector<WireTerm> terms = collect_power_sequence(seq, 3, 40);
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms[0], (WireTerm{0, 0, 40, start * x}));
  EXPECT_EQ(terms[1], (WireTerm{0, 0, 41, start * x * x * x}));
  EXPECT_EQ(terms[2], (WireTerm{0, 0, 42, start * x * x * x * x * x}));
  PowerSequence done{std::nullopt, x, x};
  EXPECT_TRUE(collect_power_sequence(done, 4, 0).empty());
  // The sums are exclusive: entry i adds the values before i. The result is therefore one longer
  // than the input, beginning with zero and ending with the total.
  EXPECT_EQ(prefix_xor_sums(std::vector<B256>{start, x}), (std::vector<B256>{B256{}, start, start + x}));
}

}  // namespace
}  // namespace morvat
