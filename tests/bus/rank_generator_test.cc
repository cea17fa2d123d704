/*
 * Checks the constants behind the rank clock: the order p, the generator g, its table of repeated
 * squares and rank_power. The prime order is proved first, since the power test then reduces
 * exponents mod p. Every power is compared with a plain square-and-multiply that uses none of the
 * tables.
 */
#include "bus/rank_generator.h"

#include <gtest/gtest.h>

#include <random>

#include "field/tower_basis.h"

namespace morvat {
namespace {

// Reads the exponent from the top bit down: for e = 5 (binary 101) acc becomes x, x^2, then x^4 *
// x. Leading zero bits only square one.
B128 pow_b128(B128 x, unsigned __int128 e) {
  B128 acc = B128::one();
  for (int k = 127; k >= 0; --k) {
    acc = acc * acc;
    if ((e >> k) & 1) acc = acc * x;
  }
  return acc;
}

TEST(RankGenerator, OrderIsThePrimeP) {
  // p is prime and 2^64 + 1 = 274177 p, so p divides 2^128 - 1.
  for (uint64_t d = 2; d * d <= kRankOrder; ++d) ASSERT_NE(kRankOrder % d, 0u) << d;
  EXPECT_EQ(static_cast<unsigned __int128>(274177) * kRankOrder, (static_cast<unsigned __int128>(1) << 64) + 1);
  // g != 1 and g^p = 1: its order divides the prime p, so it is p.
  EXPECT_NE(kRankGenerator, B128::one());
  EXPECT_EQ(pow_b128(kRankGenerator, kRankOrder), B128::one());
}

TEST(RankGenerator, CanonicalBytes) {
  const uint8_t expected[16] = {0x46, 0x70, 0x12, 0xfb, 0x56, 0x43, 0xa6, 0xc3,
                                0x21, 0xef, 0xe3, 0xf4, 0xaa, 0xc8, 0x0a, 0xf9};
  uint8_t got[16];
  poly_to_tower(kRankGenerator).write_bytes(got);
  EXPECT_EQ(std::memcmp(got, expected, 16), 0);
  EXPECT_EQ(tower_to_poly(poly_to_tower(kRankGenerator)), kRankGenerator);
}

TEST(RankGenerator, SquaresAndPowers) {
  for (unsigned k = 0; k < kRankSquareCount; ++k)
    EXPECT_EQ(kRankSquares[k], pow_b128(kRankGenerator, static_cast<unsigned __int128>(1) << k)) << k;
  // Exponents below p fit in 46 bits, and bit 45 is needed.
  EXPECT_GT(uint64_t{1} << 46, kRankOrder);
  EXPECT_LT(uint64_t{1} << 45, kRankOrder);

  std::mt19937_64 rng(5);
  // These sit on both sides of the wrap at p, with the largest 64-bit exponent last.
  const uint64_t cases[] = {0, 1, 2, 3, kRankOrder - 1, kRankOrder, kRankOrder + 3, ~uint64_t{0}};
  for (uint64_t e : cases) EXPECT_EQ(rank_power(e), pow_b128(kRankGenerator, e % kRankOrder)) << e;
  for (int i = 0; i < 20; ++i) {
    const uint64_t e = rng();
    EXPECT_EQ(rank_power(e), pow_b128(kRankGenerator, e % kRankOrder)) << e;
  }
  EXPECT_EQ(rank_power(kRankOrder), B128::one());
}

}  // namespace
}  // namespace morvat
