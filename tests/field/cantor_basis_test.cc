/*
 * Checks the Cantor basis builders of six field widths against the chain rule beta_i^2 + beta_i =
 * beta_(i-1) with beta_0 = 1. The typed tests run one body per field, and the Width trait supplies
 * the builder and the largest dimension it accepts. Two views make the widths comparable: tower_of
 * gives 64-bit tower coordinates for the root choice, subfield and rank checks, and to_b128 gives
 * the image in B128 for comparing one width with another.
 */
#include "field/cantor_basis.h"

#include <gtest/gtest.h>

#include "field/subfield_embedding.h"
#include "field/tower_basis.h"

namespace morvat {
namespace {

// Tower coordinates of an element of each width, and its B128 image.
uint64_t tower_of(B8 v) { return b8_to_tower(v.v); }
uint64_t tower_of(B16 v) { return b16_to_tower(v.v); }
uint64_t tower_of(B32 v) { return b32_to_tower(v.v); }
uint64_t tower_of(B64 v) { return b64_to_tower(v.v); }
uint64_t tower_of(B128 v) {
  const B128 t = poly_to_tower(v);
  EXPECT_EQ(t.hi, 0u) << "a chain element outside the 64-bit subfield";
  return t.lo;
}
uint64_t tower_of(B256 v) {
  EXPECT_EQ(v.c1, B128::zero());
  return tower_of(v.c0);
}

B128 to_b128(B8 v) { return embed_b8_cell(v.v); }
B128 to_b128(B16 v) { return embed_b16_cell(v.v); }
B128 to_b128(B32 v) { return embed_b32_cell(v.v); }
B128 to_b128(B64 v) { return embed_b64_cell(v.v); }
B128 to_b128(B128 v) { return v; }
// Drops c1, so a comparison through this image says nothing about the high half; tower_of and the
// last test check that it is zero.
B128 to_b128(B256 v) { return v.c0; }

B256 sq(const B256& a) { return B256::square(a); }
template <class F>
F sq(const F& a) {
  return a * a;
}

template <class F>
struct Width;
template <>
struct Width<B8> {
  static constexpr uint64_t limit = 8;
  static Result<CantorBasis<B8>, CantorError> build(uint64_t d) { return cantor_basis_b8(d); }
};
template <>
struct Width<B16> {
  static constexpr uint64_t limit = 16;
  static Result<CantorBasis<B16>, CantorError> build(uint64_t d) { return cantor_basis_b16(d); }
};
template <>
struct Width<B32> {
  static constexpr uint64_t limit = 32;
  static Result<CantorBasis<B32>, CantorError> build(uint64_t d) { return cantor_basis_b32(d); }
};
template <>
struct Width<B64> {
  static constexpr uint64_t limit = 64;
  static Result<CantorBasis<B64>, CantorError> build(uint64_t d) { return cantor_basis_b64(d); }
};
template <>
struct Width<B128> {
  // The chain ends at 64 elements here, so the limit is below the field's 128 bits.
  static constexpr uint64_t limit = 64;
  static Result<CantorBasis<B128>, CantorError> build(uint64_t d) { return cantor_basis_b128(d); }
};
template <>
struct Width<B256> {
  static constexpr uint64_t limit = 64;
  static Result<CantorBasis<B256>, CantorError> build(uint64_t d) { return cantor_basis_b256(d); }
};

template <class F>
class CantorBasisWidth : public ::testing::Test {};
using Widths = ::testing::Types<B8, B16, B32, B64, B128, B256>;
TYPED_TEST_SUITE(CantorBasisWidth, Widths);

TYPED_TEST(CantorBasisWidth, RefusesDimensionsOutsideOneToTheLimit) {
  using W = Width<TypeParam>;
  for (uint64_t d : {uint64_t{0}, W::limit + 1, uint64_t{1000}}) {
    const auto r = W::build(d);
    ASSERT_FALSE(r.ok()) << d;
    EXPECT_EQ(r.error(), CantorError::dimension_out_of_range(d, W::limit));
  }
}

TYPED_TEST(CantorBasisWidth, DimensionOneIsTheUnit) {
  const auto r = Width<TypeParam>::build(1);
  ASSERT_TRUE(r.ok());
  const CantorBasis<TypeParam>& b = r.value();
  EXPECT_EQ(b.dim, 1u);
  EXPECT_EQ(b[0], TypeParam::one());
  for (size_t i = 1; i < 64; ++i) EXPECT_EQ(b[i], TypeParam::zero());
}

// The chain rule in each width's own field, the chosen root (tower coordinate
// 0 clear, so beta_i + 1 is never taken), the nested subfields, and that the
// elements are a basis (full GF(2) rank).
TYPED_TEST(CantorBasisWidth, FullBasisFollowsTheChainRule) {
  using W = Width<TypeParam>;
  const auto r = W::build(W::limit);
  ASSERT_TRUE(r.ok());
  const CantorBasis<TypeParam>& b = r.value();
  ASSERT_EQ(b.dim, W::limit);
  EXPECT_EQ(b[0], TypeParam::one());
  std::array<uint64_t, 64> pivots{};
  for (uint64_t i = 0; i < W::limit; ++i) {
    if (i > 0) {
      EXPECT_EQ(sq(b[i]) + b[i], b[i - 1]) << i;
      EXPECT_EQ(tower_of(b[i]) & 1, 0u) << i;
      // Squaring is additive in characteristic 2, so (beta + 1)^2 + (beta + 1) equals beta^2 +
      // beta: the other root gives beta_(i-1) again, not beta_(i-1) + 1. The chain rule alone
      // cannot tell the two roots apart, which is why coordinate 0 is checked above.
      EXPECT_NE(sq(b[i] + TypeParam::one()) + b[i] + TypeParam::one(), b[i - 1] + TypeParam::one());
    }
    // beta_i with i < 2^k lies in the subfield of 2^(2^k) elements, the
    // prefix of 2^k tower coordinates (k >= 3).
    const uint64_t t = tower_of(b[i]);
    // The top set bit of i gives the subfield: i = 8 to 15 gives 1 << 4 = 16 bits, 16 to 31 gives
    // 32, 32 to 63 gives 64. Taking i < 8 apart also keeps zero out of __builtin_clzll, whose
    // result is undefined there. The 64-bit case is left out below because shifting by 64 is
    // undefined.
    const unsigned bits = i < 8 ? 8u : (1u << (64 - __builtin_clzll(i)));
    if (bits < 64) {
      EXPECT_EQ(t >> bits, 0u) << i;
    }
    uint64_t v = t;
    // Gaussian elimination over GF(2): pivots[bit] holds a vector whose highest set bit is bit,
    // and XOR with it clears that bit. v ends at zero whether it was stored as a pivot or reduced
    // away, so the count of filled pivots below is what shows a dependence.
    for (int bit = 63; bit >= 0 && v; --bit) {
      if (!((v >> bit) & 1)) continue;
      if (!pivots[bit]) {
        pivots[bit] = v;
        v = 0;
      } else {
        v ^= pivots[bit];
      }
    }
    EXPECT_EQ(v, 0u);
  }
  size_t rank = 0;
  for (uint64_t p : pivots) rank += p != 0;
  EXPECT_EQ(rank, W::limit);
  for (size_t i = W::limit; i < 64; ++i) EXPECT_EQ(b[i], TypeParam::zero());
}

// Every width is a prefix of the one chain: embedded into B128 it is the B128
// basis element for element.
TYPED_TEST(CantorBasisWidth, IsAPrefixOfTheB128Chain) {
  using W = Width<TypeParam>;
  const CantorBasis<B128> full = cantor_basis_b128(64).value();
  for (uint64_t d : {uint64_t{1}, uint64_t{5}, W::limit}) {
    const CantorBasis<TypeParam> b = W::build(d).value();
    for (uint64_t i = 0; i < d; ++i) EXPECT_EQ(to_b128(b[i]), full[i]) << "dim " << d << " element " << i;
  }
}

TEST(CantorBasis, B256IsTheB128ChainWithZeroHighHalves) {
  const CantorBasis<B128> lo = cantor_basis_b128(64).value();
  const CantorBasis<B256> b = cantor_basis_b256(64).value();
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(b[i], B256::from_b128(lo[i]));
}

}  // namespace
}  // namespace morvat
