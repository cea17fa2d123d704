/*
 * Checks the NTT parameter sets, their Barrett reduction and their power tables against plain
 * modular arithmetic. The reference helpers use only %, shifts and loops and share no code with
 * the functions under test. Reduction is compared with % over the whole product range for the
 * small prime, and on edge values and pseudo-random products for the large one.
 */
#include "chiplets/ring/ntt_params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "field/tower_basis.h"

namespace morvat {
namespace {

// Square and multiply: r collects b^(2^k) for each set bit k of e. Both factors stay below q, so q
// must be below 2^32 for the products to fit.
uint64_t ref_pow(uint64_t b, uint64_t e, uint64_t q) {
  uint64_t r = 1;
  b %= q;
  while (e) {
    if (e & 1) r = r * b % q;
    b = b * b % q;
    e >>= 1;
  }
  return r;
}

// Bit b moves to bit bits - 1 - b: with bits = 7, i = 1 gives 64 and i = 3 gives 96.
uint64_t ref_bitrev(uint64_t i, unsigned bits) {
  uint64_t r = 0;
  for (unsigned b = 0; b < bits; ++b)
    if (i >> b & 1) r |= uint64_t{1} << (bits - 1 - b);
  return r;
}

TEST(RingParams, ParameterSetsHoldTheirRelations) {
  for (const NttParams& p : kNttCatalogParams) {
    const uint64_t q = p.q(), n = uint64_t{1} << p.log2_n;
    // 2^64 itself needs the 128-bit type; the constant is its quotient by q, rounded down.
    EXPECT_EQ(p.barrett, static_cast<uint64_t>((static_cast<unsigned __int128>(1) << 64) / q));
    EXPECT_EQ(p.n_inv * n % q, 1u);
    // zeta has order exactly 2n: zeta^n = -1.
    EXPECT_EQ(ref_pow(p.zeta(), n, q), q - 1);
  }
  EXPECT_EQ(coef_bits(3329), 12u);
  EXPECT_EQ(coef_bits(8380417), 23u);
  EXPECT_EQ(kNttCatalogParams[0], kMlKemRing);
  EXPECT_EQ(kNttCatalogParams[1].mac_outputs, 4u);
  EXPECT_EQ(kNttCatalogParams[3].mac_outputs, 8u);
  // A coefficient cell is the B32 element whose tower coordinates are the
  // integer's bits.
  EXPECT_EQ(tower_to_b32(2), 0x40a46afau);
  EXPECT_EQ(tower_to_b32(3328), 0x33665060u);
}

TEST(RingParams, BarrettReductionIsExactForEveryProductModuloTheKemPrime) {
  const NttParams& p = kMlKemRing;
  const uint64_t q = p.q();
  for (uint64_t x = 0; x <= (q - 1) * (q - 1); ++x) ASSERT_EQ(barrett_reduce(p, x), x % q) << x;
}

TEST(RingParams, BarrettReductionSampledModuloTheDsaPrime) {
  const NttParams& p = kNttCatalogParams[1];
  const uint64_t q = p.q();
  const uint64_t edge[] = {0, 1, q - 1, q, q + 1, 2 * q - 1, (q - 1) * (q - 1), (q - 1) * (q - 2), q * (q - 1)};
  for (uint64_t x : edge) EXPECT_EQ(barrett_reduce(p, x), x % q) << x;
  uint64_t s = 0x9e3779b97f4a7c15;
  for (int i = 0; i < 2000000; ++i) {
    // The low bits of such a generator have short periods, so a and b are taken from higher ones.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t a = (s >> 11) % q, b = (s >> 35) % q;
    ASSERT_EQ(barrett_reduce(p, a * b), a * b % q) << a << " " << b;
  }
}

TEST(RingParams, TablesAgainstDirectPowers) {
  for (const NttParams& p : kNttCatalogParams) {
    const unsigned bits = static_cast<unsigned>(p.log2_n);
    const std::vector<uint32_t> t = ntt_twiddle_table(p), g = base_mul_gamma_table(p);
    ASSERT_EQ(t.size(), size_t{1} << bits);
    ASSERT_EQ(g.size(), t.size());
    for (uint64_t i = 0; i < t.size(); ++i) {
      EXPECT_EQ(t[i], ref_pow(p.zeta(), ref_bitrev(i, bits), p.q())) << i;
      EXPECT_EQ(g[i], ref_pow(p.zeta(), 2 * ref_bitrev(i, bits) + 1, p.q())) << i;
    }
    EXPECT_EQ(t[0], 1u);
    EXPECT_EQ(t[1], ref_pow(p.zeta(), uint64_t{1} << (bits - 1), p.q()));
    EXPECT_EQ(g[0], p.zeta());
  }
  const std::vector<uint32_t> t = ntt_twiddle_table(kMlKemRing), g = base_mul_gamma_table(kMlKemRing);
  EXPECT_EQ(std::vector<uint32_t>(t.begin(), t.begin() + 8),
            (std::vector<uint32_t>{1, 1729, 2580, 3289, 2642, 630, 1897, 848}));
  // Entry 1 is 17^(2 * 64 + 1) = 17^129 = -17 = 3312, as 17^128 = -1 modulo 3329.
  EXPECT_EQ(std::vector<uint32_t>(g.begin(), g.begin() + 8),
            (std::vector<uint32_t>{17, 3312, 2761, 568, 583, 2746, 2649, 680}));
}

}  // namespace
}  // namespace morvat
