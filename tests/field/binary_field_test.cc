/*
 * Checks multiplication in the binary fields from B8 to B128 against a bitwise product, and B256
 * as the quadratic extension of B128 by t with t^2 = t + K. Known values fix the moduli and the
 * byte order, and random values test the field laws. Products computed at compile time must match
 * those computed at run time.
 */
#include "field/binary_field.h"

#include <gtest/gtest.h>

#include <random>

namespace morvat {
namespace {

// Bit-by-bit shift-and-add product modulo x^w + low, independent of the
// carry-less kernels.
template <unsigned W>
std::array<uint64_t, 2> slow_mul(std::array<uint64_t, 2> a, std::array<uint64_t, 2> b, uint64_t low) {
  // Reads bit i of a two-word value, low word first.
  auto bit = [](const std::array<uint64_t, 2>& v, unsigned i) { return (v[i / 64] >> (i % 64)) & 1; };
  std::array<uint64_t, 2> acc{0, 0};
  // Horner from the top bit of b: acc = acc * x + a * b_i.
  for (int i = W - 1; i >= 0; --i) {
    // The top bit has to be read before the shift. It stands for x^W after the shift, which equals
    // low modulo the field polynomial. For W = 8, 0x80 shifts to 0x100, is masked to 0, and
    // becomes 0x1b.
    const uint64_t carry = bit(acc, W - 1);
    acc[1] = (acc[1] << 1) | (acc[0] >> 63);
    acc[0] <<= 1;
    // Drops the bit that moved past x^(W - 1). At W = 64 it lands in the upper word, and at W =
    // 128 it falls off by itself.
    if constexpr (W < 128) {
      if constexpr (W <= 64) {
        acc[1] = 0;
        if constexpr (W < 64) acc[0] &= (uint64_t{1} << W) - 1;
      }
    }
    if (carry) acc[0] ^= low;
    if (bit(b, i)) {
      // a is added unmasked, so callers must pass operands already cut to W bits.
      acc[0] ^= a[0];
      acc[1] ^= a[1];
    }
  }
  return acc;
}

// x^(w - 1) times x is x^w, which reduces to the low part of the modulus. The last line is a
// product of two inverses in B8.
TEST(BinaryField, TopPowerTimesXIsModulusLowPart) {
  EXPECT_EQ((B8{0x80} * B8{0x02}).v, 0x1b);
  EXPECT_EQ((B16{0x8000} * B16{0x0002}).v, 0x2b);
  EXPECT_EQ((B32{0x80000000u} * B32{2}).v, 0x8du);
  EXPECT_EQ((B64{1ull << 63} * B64{2}).v, 0x1bu);
  EXPECT_EQ(B128({0, 1ull << 63}) * B128({2, 0}), B128({0x87, 0}));
  EXPECT_EQ((B8{0x53} * B8{0xca}).v, 0x01);
}

// Only B8 is small enough to try all 65,536 pairs; the wider fields get 20,000 random ones.
TEST(BinaryField, SmallFieldsExhaustiveAgainstSlowProduct) {
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned b = 0; b < 256; ++b)
      ASSERT_EQ((B8{uint8_t(a)} * B8{uint8_t(b)}).v, slow_mul<8>({a, 0}, {b, 0}, 0x1b)[0]);
  std::mt19937_64 rng(1);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t a = rng(), b = rng();
    ASSERT_EQ((B16{uint16_t(a)} * B16{uint16_t(b)}).v, slow_mul<16>({a & 0xffff, 0}, {b & 0xffff, 0}, 0x2b)[0]);
    ASSERT_EQ((B32{uint32_t(a)} * B32{uint32_t(b)}).v,
              slow_mul<32>({a & 0xffffffff, 0}, {b & 0xffffffff, 0}, 0x8d)[0]);
    ASSERT_EQ((B64{a} * B64{b}).v, slow_mul<64>({a, 0}, {b, 0}, 0x1b)[0]);
    const uint64_t c = rng(), d = rng();
    const auto want = slow_mul<128>({a, c}, {b, d}, 0x87);
    const B128 got = B128{a, c} * B128{b, d};
    ASSERT_EQ(got, (B128{want[0], want[1]}));
    ASSERT_EQ(B128({a, c}).square(), B128({a, c}) * B128({a, c}));
  }
}

TEST(BinaryField, CompileTimeAndRunTimeProductsAgree) {
  constexpr B128 a{0x0123456789abcdefull, 0xfedcba9876543210ull};
  constexpr B128 b{0x1111222233334444ull, 0x5555666677778888ull};
  constexpr B128 p = a * b;
  // Copies that are not constants, so these products can take the run-time path, while the
  // constexpr ones must be evaluated by the compiler.
  B128 ra = a, rb = b;
  EXPECT_EQ(p, ra * rb);
  constexpr B256 x{a, b}, y{b, a};
  constexpr B256 q = x * y;
  EXPECT_EQ(q, B256::mul(B256{ra, rb}, B256{rb, ra}));
  constexpr B256 s = B256::square(x);
  EXPECT_EQ(s, B256::mul(x, x));
}

TEST(B256Field, KnownAnswers) {
  const B256 t = B256::t();
  // t * t = t + K.
  EXPECT_EQ(t * t, (B256{kB256K, B128::one()}));
  // (1 + t) t = K.
  EXPECT_EQ((B256::one() + t) * t, B256::from_b128(kB256K));
  // The B128 coefficient of 1 comes first, low byte first, then the coefficient of t; byte 16 is
  // therefore the lowest byte of the one in t + K.
  const auto bytes = (t * t).bytes();
  const uint8_t k_bytes[16] = {0x81, 0x4a, 0x33, 0x48, 0xc2, 0xf8, 0x08, 0x5d,
                               0x68, 0xe3, 0x3f, 0x20, 0x45, 0x0c, 0x34, 0x66};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], k_bytes[i]);
  EXPECT_EQ(bytes[16], 1);
  // t^(2^128) = t + 1: the conjugate of t over B128.
  B256 v = t;
  // Squaring 128 times raises to 2^128, which fixes B128 and swaps the two roots of X^2 + X + K.
  // Their sum is 1, so t goes to t + 1.
  for (int i = 0; i < 128; ++i) v = B256::square(v);
  EXPECT_EQ(v, t + B256::one());
}

B256 random_b256(std::mt19937_64& rng) { return {{rng(), rng()}, {rng(), rng()}}; }

TEST(B256Field, FieldLawsOnRandomValues) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    const B256 a = random_b256(rng), b = random_b256(rng), c = random_b256(rng);
    ASSERT_EQ((a * b) * c, a * (b * c));
    ASSERT_EQ(a * (b + c), a * b + a * c);
    ASSERT_EQ(a * b, b * a);
    ASSERT_EQ(B256::square(a), a * a);
    ASSERT_EQ(a * B256::one(), a);
    ASSERT_EQ(a * B256::zero(), B256::zero());
    // Ties the portable product, used as the reference in other tests, to the operator.
    ASSERT_EQ(detail::b256_mul_portable(a, b), a * b);
  }
}

TEST(B256Field, ByteFormRoundTripAndShortBuffers) {
  std::mt19937_64 rng(3);
  const B256 a = random_b256(rng);
  // One byte more than the 32 needed: longer buffers are accepted and the rest ignored, while 31
  // bytes, or 15 for B128, are refused.
  std::array<uint8_t, 33> buf{};
  ASSERT_TRUE(B256::to_bytes(a, buf));
  EXPECT_EQ(B256::from_bytes(buf), a);
  EXPECT_FALSE(B256::from_bytes(std::span(buf).first(31)).has_value());
  EXPECT_FALSE(B256::to_bytes(a, std::span(buf).first(31)));
  EXPECT_FALSE(B128::from_bytes(std::span(buf).first(15)).has_value());
  // The first 16 bytes alone give c0, so the two forms share a prefix.
  EXPECT_EQ(B128::from_bytes(buf), a.c0);
}

}  // namespace
}  // namespace morvat
