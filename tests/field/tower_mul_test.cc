/*
 * Checks multiplication done directly on tower coordinates against the product taken through the
 * polynomial form. Known products and random pairs run at each kernel level, followed by the laws
 * of a commutative ring. The last test takes the building blocks of the product on their own:
 * multiplication by the constant of each tower level and squaring, on single lanes and on several
 * packed lanes.
 */
#include "field/tower_mul.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "field/tower_basis.h"
#include "tests/field/kernel_levels.h"

namespace morvat {
namespace {

B128 rnd128(std::mt19937_64& g) { return {g(), g()}; }

// The product through the polynomial form: the definition of the tower product.
B128 ref_mul(B128 a, B128 b) { return poly_to_tower(tower_to_poly(a) * tower_to_poly(b)); }
// Converts both factors, multiplies in polynomial form and converts back, so the result shares no
// code path with the direct tower product.
B256 ref_mul256(const B256& a, const B256& b) { return poly_to_tower(B256::mul(tower_to_poly(a), tower_to_poly(b))); }

// The tests of TowerMulLevels run once at each kernel level; a level this
// processor lacks reports itself skipped.
using TowerMulLevels = testing::KernelLevelTest;

TEST_P(TowerMulLevels, KnownProducts) {
  const B128 b = {0x0123456789abcdefull, 0xfedcba9876543210ull};
  EXPECT_EQ(b128_tower_mul(B128::one(), b), b);
  EXPECT_EQ(b128_tower_mul(B128::zero(), b), B128::zero());
  EXPECT_EQ(b128_tower_mul(b, B128::zero()), B128::zero());
  // X_3 X_3 = X_3 + c_3, X_6 X_6 = X_6 + c_6.
  EXPECT_EQ(b128_tower_mul({0x100, 0}, {0x100, 0}), (B128{0x120, 0}));
  // X_6 is coordinate 64, the low bit of the high word, and c_6 is coordinate 5 + 8 + 16 + 32 = 61
  // in the low word.
  EXPECT_EQ(b128_tower_mul({0, 1}, {0, 1}), (B128{1ull << 61, 1}));
  // X_7 X_7 = X_7 + K: bits 128 and 125.
  const B256 x7 = {B128::zero(), B128::one()};
  EXPECT_EQ(b256_tower_mul(x7, x7), (B256{{0, 1ull << 61}, B128::one()}));
  const B256 big = {b, {~0ull, 42}};
  EXPECT_EQ(b256_tower_mul(B256::one(), big), big);
  EXPECT_EQ(b256_tower_mul(big, B256::zero()), B256::zero());
}

TEST_P(TowerMulLevels, MatchesThePolynomialFormProduct) {
  std::mt19937_64 rng(21);
  std::vector<B128> vals = {B128::zero(), B128::one(), {~0ull, ~0ull}};
  for (unsigned i = 0; i < 128; i += 7) vals.push_back(detail::unit_b128(i));
  for (int i = 0; i < 400; ++i) vals.push_back(rnd128(rng));
  for (size_t i = 0; i < vals.size(); ++i) {
    // There are 3 + 19 + 400 = 422 values and 7 shares no factor with 422, so b runs through each
    // value once, in another order than a.
    const B128 a = vals[i], b = vals[(i * 7 + 3) % vals.size()];
    ASSERT_EQ(b128_tower_mul(a, b), ref_mul(a, b));
    const B256 A = {a, vals[(i + 1) % vals.size()]}, B = {b, vals[(i * 3 + 5) % vals.size()]};
    ASSERT_EQ(b256_tower_mul(A, B), ref_mul256(A, B));
  }
}

TEST(TowerMul, CommutesAndDistributes) {
  std::mt19937_64 rng(22);
  for (int i = 0; i < 200; ++i) {
    const B128 a = rnd128(rng), b = rnd128(rng), c = rnd128(rng);
    ASSERT_EQ(b128_tower_mul(a, b), b128_tower_mul(b, a));
    // Addition is a plain XOR in tower form as well, so sums need no conversion.
    ASSERT_EQ(b128_tower_mul(a, b + c), b128_tower_mul(a, b) + b128_tower_mul(a, c));
    const B256 A = {a, b}, B = {c, a}, C = {b, c};
    ASSERT_EQ(b256_tower_mul(A, B), b256_tower_mul(B, A));
    ASSERT_EQ(b256_tower_mul(A, B + C), b256_tower_mul(A, B) + b256_tower_mul(A, C));
  }
}

template <unsigned K>
uint64_t mulc(uint64_t z) {
  // Multiplies by the constant of level K; z may hold several lanes of that level's width side by
  // side.
  return detail::tower::mul_c<detail::tower::SseOps, K>(z);
}
template <unsigned K>
uint64_t sq(uint64_t z) {
  return detail::tower::square<detail::tower::SseOps, K>(z);
}

// The level-constant products and squares against full products.
TEST(TowerMul, LevelConstantsAndSquaresInTowerForm) {
  namespace tw = detail::tower;
  for (unsigned x = 0; x < 256; ++x) {
    ASSERT_EQ(tw::SseOps::square_bytes(x), tw::SseOps::mul8(x, x));
    // The level 3 constant is coordinate 5, the byte 0x20.
    ASSERT_EQ(mulc<3>(x), tw::SseOps::mul8(x, 0x20));
  }
  // Eight bytes at once stay independent.
  ASSERT_EQ(tw::SseOps::square_bytes(0x0102040810204080ull),
            (tw::SseOps::mul8(0x01, 1) << 56) | (tw::SseOps::mul8(0x02, 2) << 48) | (tw::SseOps::mul8(0x04, 4) << 40) |
                (tw::SseOps::mul8(0x08, 8) << 32) | (tw::SseOps::mul8(0x10, 0x10) << 24) | (tw::SseOps::mul8(0x20, 0x20) << 16) |
                (tw::SseOps::mul8(0x40, 0x40) << 8) | tw::SseOps::mul8(0x80, 0x80));
  std::mt19937_64 rng(23);
  // The constants of levels 4 to 7 are single coordinates, each adding the bit of the X below it:
  // 5 + 8 = 13, 13 + 16 = 29, 29 + 32 = 61, 61 + 64 = 125.
  const B128 c4 = detail::unit_b128(13), c5 = detail::unit_b128(29), c6 = detail::unit_b128(61),
             c7 = detail::unit_b128(125);
  for (int i = 0; i < 300; ++i) {
    const uint64_t z = rng();
    // The mask keeps one 16-bit lane, since the reference treats its argument as a single B128 and
    // not as separate lanes.
    ASSERT_EQ(B128({mulc<4>(z & 0xffff), 0}), ref_mul(c4, {z & 0xffff, 0}));
    ASSERT_EQ(B128({mulc<5>(z & 0xffffffff), 0}), ref_mul(c5, {z & 0xffffffff, 0}));
    ASSERT_EQ(B128({mulc<6>(z), 0}), ref_mul(c6, {z, 0}));
    const B128 w = {z, rng()};
    // The level 7 constant acts on a whole B128, so both words of w are filled.
    ASSERT_EQ(tw::mul_c7<tw::SseOps>(w), ref_mul(c7, w));
    ASSERT_EQ(B128({sq<4>(z & 0xffff), 0}), ref_mul({z & 0xffff, 0}, {z & 0xffff, 0}));
    ASSERT_EQ(B128({sq<5>(z & 0xffffffff), 0}), ref_mul({z & 0xffffffff, 0}, {z & 0xffffffff, 0}));
    ASSERT_EQ(B128({sq<6>(z), 0}), ref_mul({z, 0}, {z, 0}));
    ASSERT_EQ(tw::square128<tw::SseOps>(w), ref_mul(w, w));
    // Lane-wise forms act on each lane alone.
    const uint64_t lanes = mulc<4>(z);
    for (int l = 0; l < 4; ++l)
      ASSERT_EQ((lanes >> (16 * l)) & 0xffff, mulc<4>((z >> (16 * l)) & 0xffff));
  }
}

INSTANTIATE_KERNEL_LEVELS(TowerMulLevels);

}  // namespace
}  // namespace morvat
