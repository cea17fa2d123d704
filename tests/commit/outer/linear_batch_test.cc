/*
 * Checks the linear relations of the outer statement by evaluating them on an honest assignment. A
 * statement from honest::build is laid out as a matrix by shape_for and cell_value, and
 * weighted_sum combines these cells with the weights and the constant that the batching code
 * produced. A total of zero means the relations hold, and the tests then change single values to
 * see the total move. The remaining tests cover the parts underneath: row counts, challenge
 * monomials, linearized maps, label grouping and affine row arithmetic.
 */
#include "commit/outer/linear_batch.h"

#include <gtest/gtest.h>

#include "commit/outer/table_affine_rows.h"
#include "tests/commit/outer/honest_statement.h"

namespace morvat {
namespace {

using test::HonestStatement;
using test::random_b256;

// Both counts round up, so 20 entries at width 7 take 3 rows. At least one product row remains
// even when there are no products.
OuterShape shape_for(const HonestStatement& h, uint64_t width) {
  return {width, (h.scalar_count + width - 1) / width, std::max<uint64_t>(1, (h.product_count + width - 1) / width)};
}

// The value the honest assignment puts at a matrix cell: pad entries in the
// plain rows, the wires' slots in the product rows, nothing in the masks.
B256 cell_value(const HonestStatement& h, const OuterShape& s, uint64_t r, uint64_t c) {
  // The pad fills the plain rows in order, p entries a row; cells past its end read as zero.
  const uint64_t p = s.row_width;
  if (r < s.plain_rows) return h.plain(r * p + c);
  r -= s.plain_rows;
  // The product rows form three equal blocks, for x, y and z. With 4 rows a block, r = 9 falls in
  // block 2 at row 1, so it reads the z values of wires p to 2p - 1.
  if (r < 3 * s.product_rows) return h.product((r % s.product_rows) * p + c, static_cast<uint8_t>(r / s.product_rows));
  return {};
}

// Row i of the weights belongs to matrix row numbers[i], so rows without weights need not be
// listed.
B256 weighted_sum(const HonestStatement& h, const OuterShape& s, const std::vector<std::vector<B256>>& rows,
                  const std::vector<uint64_t>& numbers, const B256& constant) {
  B256 sum = constant;
  for (size_t i = 0; i < rows.size(); ++i)
    for (uint64_t c = 0; c < rows[i].size(); ++c) sum += rows[i][c] * cell_value(h, s, numbers[i], c);
  return sum;
}

B256 weighted_sum(const HonestStatement& h, LinearBatch& batch) {
  // The constant and the shape are read first, so nothing is asked of the batch after take_rows.
  const B256 constant = batch.constant();
  const OuterShape s = batch.shape();
  LinearBatch::WeightRows rows = batch.take_rows();
  return weighted_sum(h, s, rows.rows, rows.row_numbers, constant);
}

std::vector<B256> randoms(size_t n, std::mt19937_64& rng) {
  std::vector<B256> v(n);
  for (B256& x : v) x = random_b256(rng);
  return v;
}

// Every affine row of every table holds on its own: row r alone, scale one.
TEST(TableAffineRows, EveryRowOfAnHonestTableIsZero) {
  const HonestStatement h = test::honest::build(21);
  const OuterShape s = shape_for(h, 7);
  // Index of the table's first product wire; the tables' wires lie one after another in table
  // order.
  uint64_t base = 0;
  for (const TableOuterPart& t : h.tables) {
    const uint64_t rows = table_row_count(t);
    // A product has two rows, one for each input, and its output is read by other rows. The rest
    // is the root relation, the fixed checks, one row per helper plane and the packings.
    EXPECT_EQ(rows, 2 * table_product_count(t) + 1 + t.fixed_checks.size() +
                        t.shape.helper_groups * t.shape.helper_planes + t.packing.size());
    AffineScratch scratch;
    for (uint64_t r = 0; r < rows; ++r) {
      std::vector<B256> scales(rows);
      // A single nonzero scale isolates row r, so errors in two rows cannot cancel and the message
      // names the broken one.
      scales[r] = B256::one();
      LinearBatch batch(s);
      ASSERT_TRUE(table_affine_rows(batch, scratch, t, scales, rows, base).ok());
      EXPECT_EQ(weighted_sum(h, batch), B256::zero()) << "row " << r;
    }
    base += table_product_count(t);
  }
  // A changed final value breaks the root relation, a changed fixed value its
  // check, a changed plane value its plane row.
  const TableOuterPart& t = h.tables[0];
  const uint64_t rows = table_row_count(t);
  // The row order assumed here is Mul inputs, root relation, helper lane inputs, fixed checks,
  // planes, packings. Moving a block in table_affine_rows means changing these offsets.
  const uint64_t relation = 2 * t.shape.mul_nodes;
  const uint64_t fixed = relation + 1 + 2 * t.shape.helper_lanes;
  const uint64_t plane = fixed + t.fixed_checks.size();
  // Evaluates one row of a changed part against the unchanged assignment. The product base is 0
  // because t is the first table.
  auto row_sum = [&](const TableOuterPart& part, uint64_t r) {
    std::vector<B256> scales(rows);
    scales[r] = B256::one();
    LinearBatch batch(s);
    AffineScratch scratch;
    EXPECT_TRUE(table_affine_rows(batch, scratch, part, scales, rows, 0).ok());
    return weighted_sum(h, batch);
  };
  TableOuterPart bad = t;
  bad.final_value += B256::one();
  EXPECT_NE(row_sum(bad, relation), B256::zero());
  bad = t;
  bad.fixed_checks[1].value += B256::one();
  EXPECT_NE(row_sum(bad, fixed + 1), B256::zero());
  bad = t;
  bad.bus_slots[2].plane_values[1] += B256::one();
  // Plane rows go slot by slot with two planes each, so plane 1 of slot 2 is row 2 * 2 + 1 = 5.
  EXPECT_NE(row_sum(bad, plane + 5), B256::zero());
}

TEST(LinearBatch, HonestStatementSumsToZeroAndOneWireBreaksIt) {
  for (bool chain : {true, false}) {
    HonestStatement h = test::honest::build(22, true, chain);
    const OuterShape s = shape_for(h, 7);
    Result<uint64_t> t = count_affine_rows(h.tables, chain, h.product_count);
    ASSERT_TRUE(t.ok());
    // The chain adds 255 squarings with two input rows each, and the claim row makes 511. Without
    // the chain only the claim row is left.
    uint64_t want = chain ? 511 : 1;
    for (const TableOuterPart& p : h.tables) want += table_row_count(p);
    EXPECT_EQ(*t, want + 2);  // the labels: none, "bus.a"
    std::mt19937_64 rng(5);
    // The challenges expand into one scale per affine row, so their number is the logarithm of the
    // row count, rounded up.
    const std::vector<B256> rho = randoms(ceil_log2(*t), rng);
    Result<LinearBatchOutput> out = linear_batch(s, h.product_count, h.tables, h.statement, rho);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_TRUE(std::is_sorted(out->row_numbers.begin(), out->row_numbers.end()));
    // Weights must stay within the plain and product rows and never reach the mask rows after
    // them.
    for (uint64_t r : out->row_numbers) EXPECT_LT(r, s.plain_rows + 3 * s.product_rows);
    EXPECT_EQ(weighted_sum(h, s, out->rows, out->row_numbers, out->constant), B256::zero()) << chain;

    // A Mul wire's output, then (with the chain) a squaring wire.
    for (size_t j : {size_t{1}, h.wires.size() - 3}) {
      // The batch output does not depend on the wire values, so it is reused and only the
      // assignment changes. Without the chain, the second index is the first of the second table's
      // three Mul wires.
      HonestStatement bad = h;
      bad.wires[j].z += B256::one();
      EXPECT_NE(weighted_sum(bad, s, out->rows, out->row_numbers, out->constant), B256::zero()) << j;
    }
  }
}

// A program with a narrow column but no narrow claim keeps the chain (it
// sized the aux rows): empty groups, 255 zero squarings, and the statement
// still holds.
TEST(LinearBatch, TheChainWithoutNarrowClaims) {
  const HonestStatement h = test::honest::build(29, true, true, 0);
  ASSERT_TRUE(h.statement.has_chain());
  EXPECT_TRUE(h.statement.claim.coefficient_groups->empty());
  // With no narrow claim nothing feeds the chain, so its wires, the last 255, are zero in all
  // three slots.
  for (size_t j = h.wires.size() - 255; j < h.wires.size(); ++j) EXPECT_EQ(h.wires[j], OuterWire{});
  const OuterShape s = shape_for(h, 7);
  const uint64_t t = *count_affine_rows(h.tables, true, h.product_count);
  std::mt19937_64 rng(6);
  Result<LinearBatchOutput> out = linear_batch(s, h.product_count, h.tables, h.statement, randoms(ceil_log2(t), rng));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(weighted_sum(h, s, out->rows, out->row_numbers, out->constant), B256::zero());
}

// The chain's first output plus the narrow claims' first powers is the sum
// of each claim's coefficient times its lane map of the pad entry.
TEST(LinearBatch, SquaringChainCarriesTheLaneMaps) {
  const HonestStatement h = test::honest::build(23);
  const ClaimStatement& cs = h.statement.claim;
  // Slot 2 of the wire at chain_base is the chain's first output. It lacks the first powers, which
  // the loop adds from first_coefficients.
  B256 got = h.product(cs.chain_base, 2), want;
  for (const LinearizedTerm& t : cs.linearized_terms) {
    const B256 y = h.plain(t.wire);
    got += t.value * cs.first_coefficients[t.group] * y;
    const std::vector<B256> w = lane_weights(h.group_types[t.group], h.mixing);
    // Lane weights are indexed by tower bits, so the pad entry is converted before its bits are
    // read.
    const B256 tower = poly_to_tower(y);
    for (uint64_t i = 0; i < 256; ++i) {
      const B128& half = i < 128 ? tower.c0 : tower.c1;
      const uint64_t b = i % 128;
      if (((b < 64 ? half.lo >> b : half.hi >> (b - 64)) & 1) != 0) want += t.value * w[i];
    }
  }
  EXPECT_EQ(got, want);
}

TEST(LinearBatch, CountsAndChallengeErrors) {
  const HonestStatement h = test::honest::build(24);
  const OuterShape s = shape_for(h, 7);
  // One product more than the tables and the chain account for.
  EXPECT_EQ(count_affine_rows(h.tables, true, h.product_count + 1).error(),
            ProverError::protocol("outer", "table wire counts do not sum to the statement"));
  // Here the count is right for a statement with the chain, but leaving the chain out makes 255
  // products unexplained.
  EXPECT_EQ(count_affine_rows(h.tables, false, h.product_count).error(),
            ProverError::protocol("outer", "table wire counts do not sum to the statement"));
  const uint64_t t = *count_affine_rows(h.tables, true, h.product_count);
  // One challenge too many; the zero values do not matter, since the length alone is refused.
  std::vector<B256> rho(ceil_log2(t) + 1);
  EXPECT_EQ(linear_batch(s, h.product_count, h.tables, h.statement, rho).error(),
            ProverError::protocol("outer", "linear batch takes ceil(log2(affine rows)) challenges"));
}

TEST(TableAffineRows, ArenaAndShapeDisagreements) {
  const HonestStatement h = test::honest::build(25, false, false);
  const OuterShape s = shape_for(h, 7);
  const TableOuterPart& good = h.tables[0];
  // Two spare rows, because the case with one more Mul node below also claims two more input rows.
  const uint64_t rows = table_row_count(good) + 2;
  const std::vector<B256> scales(rows, B256::one());
  AffineScratch scratch;
  auto run = [&](const TableOuterPart& t) {
    LinearBatch batch(s);
    return table_affine_rows(batch, scratch, t, scales, rows, 0);
  };
  TableOuterPart next = good;
  // The arena reads column 2 at the next row, so dropping its slot leaves that read without a
  // claim.
  next.next_row_slots[2].reset();
  EXPECT_EQ(run(next).error(), ProverError::protocol("outer", "AST reads a next-row cell its table ships no claim for"));
  TableOuterPart under = good;
  // Three Mul nodes are reachable from the roots. The shape now claims two, and four in the next
  // case; the unreachable node counts in neither.
  --under.shape.mul_nodes;
  EXPECT_EQ(run(under).error(), ProverError::protocol("outer", "table shape undercounts the AST's Mul nodes"));
  TableOuterPart over = good;
  ++over.shape.mul_nodes;
  EXPECT_EQ(run(over).error(), ProverError::protocol("outer", "table shape overcounts the AST's Mul nodes"));
}

TEST(ScaleVector, MonomialsOfTheChallenges) {
  std::mt19937_64 rng(26);
  const std::vector<B256> rho = randoms(3, rng);
  // No challenges still give one scale, the empty product.
  EXPECT_EQ(scale_vector({}, 1), std::vector<B256>{B256::one()});
  EXPECT_EQ(scale_vector(std::span(rho).first(1), 2), (std::vector<B256>{B256::one(), rho[0]}));
  const std::vector<B256> s5 = scale_vector(rho, 5);
  ASSERT_EQ(s5.size(), 5u);
  // Entry i multiplies the challenges at the set bits of i: 3 = 0b011 takes rho[0] and rho[1], 4 =
  // 0b100 takes rho[2] alone. The length may stop short of a power of two.
  EXPECT_EQ(s5[3], rho[0] * rho[1]);
  EXPECT_EQ(s5[4], rho[2]);
  const std::vector<B256> s8 = scale_vector(rho, 8);
  EXPECT_EQ(s8[7], rho[0] * rho[1] * rho[2]);
  EXPECT_EQ(ceil_log2(1), 0u);
  EXPECT_EQ(ceil_log2(2), 1u);
  EXPECT_EQ(ceil_log2(5), 3u);
  EXPECT_EQ(ceil_log2(8), 3u);
}

TEST(LinearizedMap, ByteSlicedTablesFromTwentyUsesAgreeWithSquaring) {
  std::mt19937_64 rng(27);
  const LinearizedTables tables = std::move(build_linearized_tables()).value();
  std::vector<B256> c = randoms(256, rng);
  for (size_t i = 3; i < 256; i += 5) c[i] = {};  // zero entries are skipped
  // The last argument is the expected number of uses. At 19 no table is built, from 20 on it is,
  // and both ways must agree.
  const LinearizedMap direct = prepare_linearized_map(tables, c, 19);
  const LinearizedMap sliced = prepare_linearized_map(tables, c, 20);
  EXPECT_FALSE(direct.table.has_value());
  ASSERT_TRUE(sliced.table.has_value());
  for (int i = 0; i < 4; ++i) {
    const B256 y = random_b256(rng);
    B256 want, power = y;
    for (size_t k = 1; k < 256; ++k) {
      // Squaring comes before the sum, so k = 1 meets y^2 and c[0] is left out.
      power = B256::square(power);
      want += c[k] * power;
    }
    EXPECT_EQ(direct.apply(y), want);
    EXPECT_EQ(sliced.apply(y), want);
  }
  // c_0 takes no part; (0, 1) is the square.
  std::vector<B256> square(2);
  // A random c_0 shows that the entry is ignored and not merely zero.
  square[0] = random_b256(rng);
  square[1] = B256::one();
  const LinearizedMap sq = prepare_linearized_map(tables, square, 20);
  const B256 y = random_b256(rng);
  EXPECT_EQ(sq.apply(y), B256::square(y));
  // A vector holding nothing but c_0 gives the zero map.
  const LinearizedMap only_c0 = prepare_linearized_map(tables, {random_b256(rng)}, 25);
  EXPECT_EQ(only_c0.apply(y), B256::zero());
}

TEST(LabelledSums, GroupedByLabelNoLabelFirstAndPrefixesBeforeExtensions) {
  TableOuterPart a, b;
  a.labelled_sums = {{std::string("ab"), 1, B256::one()}, {std::nullopt, 2, B256{}}, {std::string("a"), 3, B256{}}};
  b.labelled_sums = {{std::string("ab"), 4, B256{}}, {std::string("\xff"), 5, B256{}}};
  const std::vector<TableOuterPart> tables = {a, b};
  const LabelledSumGroups g = group_labelled_sums(tables);
  std::vector<std::optional<std::string>> order;
  for (const auto& [label, entries] : g) order.push_back(label);
  // An empty optional sorts before any string, a prefix before its extension, and characters
  // compare as unsigned bytes, which puts "\xff" last.
  EXPECT_EQ(order, (std::vector<std::optional<std::string>>{std::nullopt, "a", "ab", "\xff"}));
  // Within a label the entries keep table order, and both tables contribute to the same group.
  EXPECT_EQ(g.at(std::string("ab")), (std::vector<std::pair<uint32_t, B256>>{{1, B256::one()}, {4, B256{}}}));
}

TEST(AffineRow, ScaledAddedAndProductTerms) {
  std::mt19937_64 rng(28);
  AffineRow r;
  r.constant = random_b256(rng);
  r.wires = {{0, 0, 3, random_b256(rng)}, {1, 1, 2, random_b256(rng)}};
  r.values = {{4, random_b256(rng)}};
  EXPECT_EQ(AffineRow::scaled(r, B256::one()), r);
  // Scaling by zero must leave no nonzero coefficient behind, whether or not the terms are kept.
  const AffineRow zero = AffineRow::scaled(r, B256::zero());
  EXPECT_TRUE(zero.constant.is_zero());
  for (const WireTerm& t : zero.wires) EXPECT_TRUE(t.coefficient.is_zero());
  const AffineRow p = AffineRow::with_product_term(r, 9, 1);
  EXPECT_EQ(p.wires.back(), (WireTerm{1, 1, 9, B256::one()}));
  const AffineRow sum = AffineRow::add(r, p);
  // r and p have the same constant, and equal values cancel in characteristic 2.
  EXPECT_EQ(sum.constant, B256::zero());
  // The terms are joined, not merged: two from r and three from p, even where they name the same
  // wire.
  EXPECT_EQ(sum.wires.size(), 5u);
  // The second argument offsets product wires, so wire 5 lands at 15, with the slot from bit 8 up
  // and the kind in the lowest bit. A plain wire keeps its index without the offset.
  EXPECT_EQ(var_location(WireTerm{1, 2, 5, {}}, 10), (uint64_t{15} << 32) | (uint64_t{2} << 8) | 1);
  EXPECT_EQ(var_location(WireTerm{0, 0, 5, {}}, 10), uint64_t{5} << 32);
}

}  // namespace
}  // namespace morvat
