/*
 * Checks the change of basis between the polynomial and the tower form of B128 and B256, and the
 * tables for narrower cells. The two matrices are tied to fixed rows, to the products of their
 * generators and to each other; a plain bit loop over their rows then serves as the reference for
 * the single and batch conversions at each kernel level. Later tests use the rows to check the
 * dual basis under the trace, the subfield bases and the collecting helpers with their range
 * faults.
 */
#include "field/tower_basis.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "platform/internal_fault.h"
#include "platform/result.h"
#include "tests/field/kernel_levels.h"

namespace morvat {
namespace {

// B128 constants are written high word first, as in the tables' definitions.
constexpr B128 hl(uint64_t hi, uint64_t lo) { return {lo, hi}; }

// Braced initialisers are evaluated left to right, so lo takes the first draw and a fixed seed
// gives the same values on each run.
B128 rnd128(std::mt19937_64& g) { return {g(), g()}; }
B256 rnd256(std::mt19937_64& g) { return {rnd128(g), rnd128(g)}; }

// Straightforward bit loop over the rows, the definition of a conversion.
B128 slow_apply(const std::array<B128, 128>& rows, B128 v) {
  // The result is the sum of the rows whose bit is set in v: v = 5 gives rows[0] + rows[2], and
  // zero gives zero.
  B128 acc;
  for (unsigned i = 0; i < 128; ++i)
    if ((i < 64 ? v.lo >> i : v.hi >> (i - 64)) & 1) acc += rows[i];
  return acc;
}

std::vector<B128> edge_values() {
  std::vector<B128> v = {B128::zero(), B128::one(), {~0ull, ~0ull}, {~0ull, 0}, {0, ~0ull},
                         {0x5555555555555555ull, 0xaaaaaaaaaaaaaaaaull}};
  // A linear conversion is fixed by what it does to the 128 single-bit values, so these alone
  // reach each row.
  for (unsigned i = 0; i < 128; ++i) v.push_back(detail::unit_b128(i));
  return v;
}

// The tests of TowerBasisLevels run once at each kernel level; a level this
// processor lacks reports itself skipped.
using TowerBasisLevels = testing::KernelLevelTest;

TEST(TowerBasis, TellingRowsOfBothMatrices) {
  // The bits of a row number choose the generators that are multiplied together. Rows 8, 16, 32
  // and 64 are thus X_3 to X_6 themselves, and row 125, which has each bit but bit 1, is g * g^4 *
  // X_3 * X_4 * X_5 * X_6, the constant K.
  const struct {
    unsigned row;
    B128 want;
  } t2p[] = {
      {0, B128::one()},
      {1, detail::kTowerG},
      {2, hl(0x053d8555a9979a1cull, 0xa13fe8ac5560ce0dull)},
      {4, hl(0x4cf4b7439cbfbb84ull, 0xec7759ca3488aee1ull)},
      {5, hl(0x93252331bf042b11ull, 0x512625b1f09fa87eull)},
      {8, detail::kTowerX3},
      {16, detail::kTowerX4},
      {32, detail::kTowerX5},
      {64, detail::kTowerX6},
      {125, hl(0x66340c45203fe368ull, 0x5d08f8c248334a81ull)},
      {127, hl(0x6eb6e127845ac2c1ull, 0xe03b8e06c43e7d5full)},
  };
  for (const auto& c : t2p) EXPECT_EQ(TOWER_TO_POLY[c.row], c.want) << "row " << c.row;
  EXPECT_EQ(TOWER_TO_POLY[125], kB256K);
  const struct {
    unsigned row;
    B128 want;
  } p2t[] = {
      {0, B128::one()},
      {1, hl(0x09f010715928b997ull, 0xf12f19f0e44dfc3aull)},
      {2, hl(0x41bec9a2ecd47653ull, 0xd743b220f2861bd1ull)},
      {127, hl(0x2b646d648858b8a7ull, 0xac285c086925fa5eull)},
  };
  for (const auto& c : p2t) EXPECT_EQ(POLY_TO_TOWER[c.row], c.want) << "row " << c.row;
}

TEST(TowerBasis, RowsFollowTheProductRuleFromTheGenerators) {
  // Rebuilt at run time with the carry-less product, apart from the constexpr path.
  const B128 g = detail::kTowerG;
  // Entry j belongs to bit j of the row number: bits 0 to 2 stand for g, g^2 and g^4, bits 3 to 6
  // for X_3 to X_6. Row 13 = 8 + 4 + 1 is then g * g^4 * X_3.
  const std::array<B128, 7> gen = {g, g * g, (g * g) * (g * g), detail::kTowerX3, detail::kTowerX4,
                                   detail::kTowerX5, detail::kTowerX6};
  for (unsigned i = 0; i < 128; ++i) {
    B128 t = B128::one();
    for (unsigned j = 0; j < 7; ++j)
      if ((i >> j) & 1) t = t * gen[j];
    ASSERT_EQ(TOWER_TO_POLY[i], t) << "row " << i;
  }
  for (unsigned i = 0; i < 128; ++i)
    for (unsigned j = 0; j < 128; ++j)
      if ((i & j) == 0) {
        // With no bit in common the factors simply join, as rows 5 and 8 give row 13. A shared bit
        // would square a generator, and the square of an X is a sum of two terms, so such pairs
        // are left out.
        ASSERT_EQ(TOWER_TO_POLY[i] * TOWER_TO_POLY[j], TOWER_TO_POLY[i | j]) << i << " " << j;
      }
  // The two matrices are inverse to each other.
  for (unsigned i = 0; i < 128; ++i) {
    // Sending the rows of one matrix through the other must give the unit vectors, that is the
    // identity matrix; both orders are checked.
    ASSERT_EQ(slow_apply(POLY_TO_TOWER, TOWER_TO_POLY[i]), detail::unit_b128(i));
    ASSERT_EQ(slow_apply(TOWER_TO_POLY, POLY_TO_TOWER[i]), detail::unit_b128(i));
  }
}

TEST(TowerBasis, GeneratorsSatisfyTheirEquations) {
  B128 c = TOWER_TO_POLY[5];  // alpha
  // Each constant is the one before it times the next X, which sets one more bit in the row
  // number: 5, 5 + 8 = 13, 13 + 16 = 29, 29 + 32 = 61, 61 + 64 = 125.
  const unsigned c_rows[] = {5, 13, 29, 61, 125};
  const B128 x[] = {detail::kTowerX3, detail::kTowerX4, detail::kTowerX5, detail::kTowerX6};
  for (unsigned k = 0; k < 4; ++k) {
    EXPECT_EQ(c, TOWER_TO_POLY[c_rows[k]]);
    // Each X solves X^2 + X = c over the field below it, so c must still be the old constant here
    // and is multiplied by x[k] only afterwards.
    EXPECT_EQ(x[k] * x[k] + x[k], c) << "X_" << k + 3;
    c = c * x[k];
  }
  EXPECT_EQ(c, kB256K);
  EXPECT_EQ(B256::t() * B256::t() + B256::t(), B256::from_b128(kB256K));
  // g has order 51 and is a root of the byte field's polynomial.
  const B128 g = detail::kTowerG;
  // p holds g^order throughout. The bound of 300 ends the loop even if the powers never come back
  // to one.
  B128 p = g;
  int order = 1;
  while (p != B128::one() && order < 300) p = p * g, ++order;
  EXPECT_EQ(order, 51);
  const B128 g2 = g * g, g3 = g2 * g, g4 = g2 * g2, g8 = g4 * g4;
  EXPECT_EQ(g8 + g4 + g3 + g + B128::one(), B128::zero());
}

TEST_P(TowerBasisLevels, RoundTripsAndKernelsAgree) {
  std::mt19937_64 rng(7);
  std::vector<B128> vals = edge_values();
  for (int i = 0; i < 2000; ++i) vals.push_back(rnd128(rng));
  // The references come from the bit loop, which does not depend on the kernel level, so agreement
  // with them at each level also means the levels agree.
  std::vector<B128> ref_t2p, ref_p2t;
  for (const B128& v : vals) {
    ref_t2p.push_back(slow_apply(TOWER_TO_POLY, v));
    ref_p2t.push_back(slow_apply(POLY_TO_TOWER, v));
  }
  for (size_t i = 0; i < vals.size(); ++i) {
    ASSERT_EQ(tower_to_poly(vals[i]), ref_t2p[i]);
    ASSERT_EQ(poly_to_tower(vals[i]), ref_p2t[i]);
    ASSERT_EQ(poly_to_tower(tower_to_poly(vals[i])), vals[i]);
    ASSERT_EQ(tower_to_poly(poly_to_tower(vals[i])), vals[i]);
  }
  // Batches, in place and out of place, and B256 per half.
  std::vector<B128> out(vals.size());
  tower_to_poly_batch(vals.data(), out.data(), vals.size());
  EXPECT_EQ(out, ref_t2p);
  // Source and destination are the same buffer, so a batch that read an element after overwriting
  // it would fail here.
  std::vector<B128> inplace = vals;
  poly_to_tower_batch(inplace.data(), inplace.data(), inplace.size());
  EXPECT_EQ(inplace, ref_p2t);
  std::vector<B256> wide;
  // An odd last value would be dropped; here 6 + 128 + 2000 = 2134 values make 1067 pairs.
  for (size_t i = 0; i + 1 < vals.size(); i += 2) wide.push_back({vals[i], vals[i + 1]});
  std::vector<B256> wide_t(wide.size());
  poly_to_tower_batch(wide.data(), wide_t.data(), wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    ASSERT_EQ(wide_t[i], (B256{ref_p2t[2 * i], ref_p2t[2 * i + 1]}));
    ASSERT_EQ(poly_to_tower(wide[i]), wide_t[i]);
    ASSERT_EQ(tower_to_poly(wide_t[i]), wide[i]);
  }
  tower_to_poly_batch(wide_t.data(), wide_t.data(), wide_t.size());
  EXPECT_EQ(wide_t, wide);
  // The halves of one and t are zero or one, and row 0 of both matrices is one, so neither element
  // changes between the forms.
  EXPECT_EQ(tower_to_poly(B256::one()), B256::one());
  EXPECT_EQ(poly_to_tower(B256::t()), B256::t());
}

TEST_P(TowerBasisLevels, BatchesOfEveryShortLength) {
  std::mt19937_64 rng(8);
  std::vector<B128> vals(40);
  for (auto& v : vals) v = rnd128(rng);
  for (size_t n = 0; n <= vals.size(); ++n) {
    // The output is longer than any n below 40 and filled with a marker, so a kernel that stores a
    // full block for a short remainder is noticed.
    std::vector<B128> out(vals.size(), B128{7, 7});
    poly_to_tower_batch(vals.data(), out.data(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], slow_apply(POLY_TO_TOWER, vals[i])) << n << " " << i;
    for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], (B128{7, 7}));
  }
}

TEST(TowerBasis, PerWidthTables) {
  const std::array<uint8_t, 8> b8_to = {0x01, 0x1b, 0x5e, 0xb3, 0xe4, 0x94, 0xe8, 0x20};
  const std::array<uint8_t, 8> to_b8 = {0x01, 0xe4, 0x4d, 0x1d, 0xfa, 0x80, 0x4a, 0x97};
  EXPECT_EQ(B8_TO_TOWER, b8_to);
  EXPECT_EQ(TOWER_TO_B8, to_b8);
  // Row 1 is the image of x, the first row that differs between the bases, since row 0 is one in
  // both.
  EXPECT_EQ(B16_TO_TOWER[1], 0x112a);
  EXPECT_EQ(TOWER_TO_B16[1], 0xe02c);
  EXPECT_EQ(B32_TO_TOWER[1], 0xf03f2e3bu);
  EXPECT_EQ(TOWER_TO_B32[1], 0x40a46afau);
  EXPECT_EQ(B64_TO_TOWER[1], 0x0564ec7ea53efdebull);
  EXPECT_EQ(TOWER_TO_B64[1], 0x0da5664f2db6075dull);
  EXPECT_EQ(B16_TO_TOWER[0], 1);
  EXPECT_EQ(TOWER_TO_B32[0], 1u);
  EXPECT_EQ(b8_to_tower(0x02), 0x1b);
  // 0x1b has bits 0, 1, 3 and 4, and the matching rows 0x01 ^ 0xe4 ^ 0x1d ^ 0xfa give 0x02.
  EXPECT_EQ(tower_to_b8(0x1b), 0x02);

  // Exhaustive inverse pairs for 8 and 16 bits.
  for (unsigned v = 0; v < 256; ++v) {
    ASSERT_EQ(tower_to_b8(b8_to_tower(uint8_t(v))), v);
    ASSERT_EQ(b8_to_tower(tower_to_b8(uint8_t(v))), v);
  }
  for (unsigned v = 0; v < 65536; ++v) {
    ASSERT_EQ(tower_to_b16(b16_to_tower(uint16_t(v))), v);
    ASSERT_EQ(b16_to_tower(tower_to_b16(uint16_t(v))), v);
  }
  std::mt19937_64 rng(11);
  for (int i = 0; i < 5000; ++i) {
    const uint64_t v = rng();
    ASSERT_EQ(tower_to_b32(b32_to_tower(uint32_t(v))), uint32_t(v));
    ASSERT_EQ(b32_to_tower(tower_to_b32(uint32_t(v))), uint32_t(v));
    ASSERT_EQ(tower_to_b64(b64_to_tower(v)), v);
    ASSERT_EQ(b64_to_tower(tower_to_b64(v)), v);
  }
  // Single-bit inputs must return the table rows themselves, which ties the 64-bit functions to
  // their tables.
  for (unsigned i = 0; i < 64; ++i) {
    ASSERT_EQ(b64_to_tower(uint64_t{1} << i), B64_TO_TOWER[i]);
    ASSERT_EQ(tower_to_b64(uint64_t{1} << i), TOWER_TO_B64[i]);
  }
}

// Lifting a cell into tower coordinates is a field homomorphism: products of
// cells become B128 products of the embedded values.
template <class F, class U>
void check_homomorphism(U (*to_tower)(U), std::mt19937_64& rng) {
  // A cell goes to tower coordinates, fills the low word of a B128 and is then taken to polynomial
  // form, where the ordinary B128 product applies.
  auto embed = [&](U v) { return tower_to_poly(B128{to_tower(v), 0}); };
  for (int i = 0; i < 500; ++i) {
    const F a{static_cast<U>(rng())}, b{static_cast<U>(rng())};
    ASSERT_EQ(embed((a * b).v), embed(a.v) * embed(b.v));
    ASSERT_EQ(embed((a + b).v), embed(a.v) + embed(b.v));
  }
}

TEST(TowerBasis, PerWidthTablesAreFieldEmbeddings) {
  std::mt19937_64 rng(12);
  check_homomorphism<B8, uint8_t>(&b8_to_tower, rng);
  check_homomorphism<B16, uint16_t>(&b16_to_tower, rng);
  check_homomorphism<B32, uint32_t>(&b32_to_tower, rng);
  check_homomorphism<B64, uint64_t>(&b64_to_tower, rng);
  // The byte field: x sits at g^8 in tower coordinates.
  const B128 g = detail::kTowerG;
  const B128 g8 = ((g * g) * (g * g)) * ((g * g) * (g * g));
  // 0x1b selects rows 0, 1, 3 and 4, that is 1 + g + g^3 + g^4, which equals g^8 by the polynomial
  // that g satisfies.
  EXPECT_EQ(tower_to_poly(B128{b8_to_tower(0x02), 0}), g8);
}

// The absolute trace of B256 as a GF(2)-linear functional, read off the 256
// polynomial basis vectors by 256 squarings each.
struct TraceMask {
  std::array<bool, 256> bit{};
  // The trace of z is the sum of z^(2^j) for j from 0 to 255: acc starts with z itself and the
  // inner loop adds the other 255 terms. As the trace is linear, its values on the basis vectors
  // are enough for any element.
  TraceMask() {
    for (unsigned i = 0; i < 256; ++i) {
      const B128 u = detail::unit_b128(i % 128);
      const B256 z = i < 128 ? B256{u, B128::zero()} : B256{B128::zero(), u};
      B256 acc = z, p = z;
      for (int j = 1; j < 256; ++j) {
        p = B256::square(p);
        acc += p;
      }
      // A trace lies in GF(2), so a sum other than zero or one means the squaring or the addition
      // is wrong.
      EXPECT_TRUE(acc == B256::zero() || acc == B256::one());
      bit[i] = acc == B256::one();
    }
  }
  // XORs the stored traces of the basis vectors present in z; entries 0 to 127 belong to c0 and
  // 128 to 255 to c1.
  bool trace(const B256& z) const {
    bool t = false;
    for (unsigned i = 0; i < 128; ++i) {
      t ^= bit[i] && ((i < 64 ? z.c0.lo >> i : z.c0.hi >> (i - 64)) & 1);
      t ^= bit[128 + i] && ((i < 64 ? z.c1.lo >> i : z.c1.hi >> (i - 64)) & 1);
    }
    return t;
  }
};

// Tower element i in polynomial form. From 128 on the row goes into c1, so element 128 is t and
// element 253 is K * t.
B256 tower_element(unsigned i) {
  const B128 u = TOWER_TO_POLY[i % 128];
  return i < 128 ? B256{u, B128::zero()} : B256{B128::zero(), u};
}

TEST(TowerBasis, DualBasisIsDualUnderTheTraceExhaustively) {
  const TraceMask tr;
  const Result<std::vector<B256>> dual = dual_basis_elements(0, 256);
  ASSERT_TRUE(dual.ok());
  ASSERT_EQ(dual->size(), 256u);
  for (unsigned i = 0; i < 256; ++i) {
    const B256 t = tower_element(i);
    // The trace of element i times dual element e must be 1 for i == e and 0 otherwise, over the
    // full 256 by 256 pairs. This is what lets a dual element read off one tower coordinate.
    for (unsigned e = 0; e < 256; ++e) ASSERT_EQ(tr.trace(t * (*dual)[e]), i == e) << i << " " << e;
  }
  // The trace reads tower coordinates 253 and 255 in B256 ...
  for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(tr.trace(tower_element(i)), i == 253 || i == 255) << i;
  // ... and coordinates 125 and 127 in B128: K has trace 1.
  const B128 kt = poly_to_tower(kB256K);
  EXPECT_EQ(kt, detail::unit_b128(125));
  B128 acc = kB256K, p = kB256K;
  // Adds the 127 further squares of K. A trace of 1 makes X^2 + X + K irreducible over B128, which
  // B256 needs to be a field.
  for (int j = 1; j < 128; ++j) acc += (p = p.square());
  EXPECT_EQ(acc, B128::one());
}

TEST(TowerBasis, DualBasisRangesAndFaults) {
  const Result<std::vector<B256>> all = dual_basis_elements(0, 256);
  // The range is half open: 10 to 13 gives elements 10, 11 and 12, and equal ends give an empty
  // list.
  const Result<std::vector<B256>> part = dual_basis_elements(10, 13);
  ASSERT_TRUE(part.ok());
  ASSERT_EQ(part->size(), 3u);
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ((*part)[i], (*all)[10 + i]);
  EXPECT_TRUE(dual_basis_elements(5, 5)->empty());
  // D_0: every byte 0x29.
  std::array<uint8_t, 32> d0;
  d0.fill(0x29);
  // The bytes are tower coordinates, so they are converted before the comparison with the element,
  // which is in polynomial form.
  EXPECT_EQ((*all)[0], tower_to_poly(*B256::from_bytes(d0)));
  EXPECT_THROW(dual_basis_elements(250, 257), InternalFault);
}

TEST(TowerBasis, SubfieldBases) {
  const auto s16 = subfield_basis_elements(16, 2);
  ASSERT_TRUE(s16.ok());
  ASSERT_EQ(s16->size(), 2u);
  EXPECT_EQ((*s16)[0], B256::one());
  EXPECT_EQ((*s16)[1], B256::t());
  const auto s2 = subfield_basis_elements(2, 16);
  ASSERT_TRUE(s2.ok());
  ASSERT_EQ(s2->size(), 16u);
  EXPECT_EQ((*s2)[1], B256::from_b128(detail::kTowerX4));
  // The element width s is in bytes, so element d sits at tower index 8 * s * d: for s = 4 the
  // eight elements are at 0, 32 and so on up to 224.
  for (size_t s : {2u, 4u, 8u, 16u}) {
    const auto e = subfield_basis_elements(s, 32 / s);
    ASSERT_TRUE(e.ok());
    for (size_t d = 0; d < 32 / s; ++d) EXPECT_EQ((*e)[d], tower_element(unsigned(8 * s * d)));
  }
  // Width times count must come to 32 bytes; 8 * 5 = 40 is refused.
  EXPECT_THROW(subfield_basis_elements(8, 5), InternalFault);
}

TEST(TowerBasis, CollectorsAndTables) {
  std::mt19937_64 rng(13);
  const auto b64 = tower_basis_b64_table();
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(b64[i], TOWER_TO_POLY[i]);

  std::array<B128, 128> arr;
  for (auto& v : arr) v = rnd128(rng);
  const auto arr_t = to_tower_basis_array128(arr);
  for (unsigned i = 0; i < 128; ++i) EXPECT_EQ(arr_t[i], slow_apply(POLY_TO_TOWER, arr[i]));

  const std::vector<B128> zeros = {B128::zero(), detail::unit_b128(125)};
  const auto pairs = to_poly_basis_b128_collect(zeros);
  ASSERT_EQ(pairs.size(), 2u);
  // The first of each pair is the converted value plus one: zero gives one, and coordinate 125
  // gives K + 1.
  EXPECT_EQ(pairs[0].first, B256::one());
  EXPECT_EQ(pairs[0].second, B256::one());
  EXPECT_EQ(pairs[1].first, B256::from_b128(kB256K + B128::one()));
  EXPECT_TRUE(to_poly_basis_b128_collect({}).empty());

  std::vector<B256> vals(20);
  for (auto& v : vals) v = rnd256(rng);
  const auto tower = to_tower_basis_collect(vals);
  ASSERT_EQ(tower.size(), vals.size());
  for (size_t i = 0; i < vals.size(); ++i) EXPECT_EQ(tower[i], poly_to_tower(vals[i]));

  // Offset a*b = 6: indices 2..4 read 8..10.
  const auto range = to_poly_basis_range(tower, 2, 3, 2, 5);
  ASSERT_EQ(range.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(range[i], vals[8 + i]);
  // An empty range is accepted even though its offset, 10,000, lies far past the 20 values.
  EXPECT_TRUE(to_poly_basis_range(tower, 100, 100, 4, 4).empty());
  EXPECT_EQ(to_poly_basis_range(tower, 1, 19, 0, 1)[0], vals[19]);
  // 18 + 3 = 21 is one past the 20 values, while the call before it ends exactly at 20.
  EXPECT_THROW(to_poly_basis_range(tower, 1, 18, 0, 3), InternalFault);
  // The offset product overflows 64 bits and must be refused, not used in its wrapped form.
  EXPECT_THROW(to_poly_basis_range(tower, ~0ull, 3, 0, 1), InternalFault);
}

}  // namespace
}  // namespace morvat

namespace morvat {
namespace {

TEST(TowerBasis, EmptyRunsAcceptNullPointers) {
  testing::for_each_kernel_level([] {
    // The casts choose between the B256 and B128 overloads, which a bare nullptr could not do.
    tower_to_poly_batch(static_cast<const B256*>(nullptr), static_cast<B256*>(nullptr), 0);
    poly_to_tower_batch(static_cast<const B256*>(nullptr), static_cast<B256*>(nullptr), 0);
    tower_to_poly_batch(static_cast<const B128*>(nullptr), static_cast<B128*>(nullptr), 0);
    poly_to_tower_batch(static_cast<const B128*>(nullptr), static_cast<B128*>(nullptr), 0);
  });
  EXPECT_TRUE(to_tower_basis_collect({}).empty());
}

INSTANTIATE_KERNEL_LEVELS(TowerBasisLevels);

}  // namespace
}  // namespace morvat
