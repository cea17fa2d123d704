/*
 * Checks field inversion from 8 to 256 bits, in tower form and in polynomial form, for single
 * values and batches. Fixed answers and the zero and one cases come first, then exhaustive runs
 * for the two smallest widths and random values for the wider ones. A value times its inverse must
 * be one, and that product is often formed in the polynomial basis, so that the check does not
 * rest on the tower multiplication alone. The InverseLevels tests repeat at each supported kernel
 * level; the plain TESTs run once at the level in use.
 */
#include "field/inverse.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "field/tower_basis.h"
#include "field/tower_mul.h"
#include "tests/field/kernel_levels.h"

namespace morvat {
namespace {

B128 rnd128(std::mt19937_64& g) { return {g(), g()}; }

// A subfield value read as a B128 tower-form value, in polynomial form.
B128 poly_of(uint64_t tower) { return tower_to_poly(B128{tower, 0}); }

// The first byte listed becomes the lowest: {0xb0, 0x72} gives 0x72b0. At most eight bytes fit,
// since a ninth would shift by 64.
uint64_t bytes_le(std::initializer_list<uint8_t> b) {
  uint64_t v = 0;
  int i = 0;
  for (uint8_t x : b) v |= uint64_t{x} << (8 * i++);
  return v;
}

// The tests of InverseLevels run once at each kernel level; a level this
// processor lacks reports itself skipped.
using InverseLevels = testing::KernelLevelTest;

TEST_P(InverseLevels, KnownAnswers) {
  EXPECT_EQ(b8_tower_inverse(0x02), 0x8d);
  EXPECT_EQ(b8_tower_inverse(0x03), 0xf6);
  EXPECT_EQ(b8_tower_inverse(0x20), 0x3a);
  // The two 16-bit answers agree with the byte case above. With X = 0x0100 and X (X + 1) = 0x20,
  // whose inverse is 0x3a, X^-1 is 0x3a (X + 1) = 0x3a3a and (X + 1)^-1 is 0x3a X = 0x3a00. The
  // wider answers below show the same pattern of two equal halves.
  EXPECT_EQ(b16_tower_inverse(0x0100), 0x3a3a);
  EXPECT_EQ(b16_tower_inverse(0x0101), 0x3a00);
  EXPECT_EQ(b32_tower_inverse(1u << 16), 0x33333333u);
  EXPECT_EQ(b64_tower_inverse(1ull << 32), bytes_le({0xb0, 0x72, 0xb0, 0x72, 0xb0, 0x72, 0xb0, 0x72}));
  const uint64_t w128 = bytes_le({0x86, 0x17, 0xb3, 0xd8, 0x86, 0x17, 0xb3, 0xd8});
  EXPECT_EQ(b128_tower_inverse({0, 1}), (B128{w128, w128}));
  const uint64_t w256 = bytes_le({0xe3, 0x65, 0x8f, 0x94, 0xb1, 0x01, 0x07, 0x6a});
  EXPECT_EQ(b256_tower_inverse({B128::zero(), B128::one()}), (B256{{w256, w256}, {w256, w256}}));
  // t (t + 1) = K, so t^-1 = K^-1 (1 + t): both halves K^-1.
  const std::optional<B256> ti = b256_inverse(B256::t());
  ASSERT_TRUE(ti);
  const B128 kinv = {bytes_le({0x10, 0x74, 0x46, 0xac, 0xfc, 0xc5, 0x05, 0x1a}),
                     bytes_le({0xb2, 0x76, 0xe6, 0x29, 0x10, 0xe3, 0x47, 0x2f})};
  EXPECT_EQ(ti->c0, kinv);
  EXPECT_EQ(ti->c1, kinv);
  EXPECT_EQ(kinv * kB256K, B128::one());
}

TEST(Inverse, ZeroAndOne) {
  EXPECT_EQ(b8_tower_inverse(0), 0);
  EXPECT_EQ(b16_tower_inverse(0), 0);
  EXPECT_EQ(b32_tower_inverse(0), 0u);
  EXPECT_EQ(b64_tower_inverse(0), 0u);
  EXPECT_EQ(b128_tower_inverse(B128::zero()), B128::zero());
  EXPECT_EQ(b256_tower_inverse(B256::zero()), B256::zero());
  // Zero has no inverse: the tower functions map it to zero, while b256_inverse reports it as an
  // empty optional.
  EXPECT_FALSE(b256_inverse(B256::zero()).has_value());
  EXPECT_EQ(b8_inverse(B8{0}), B8{0});
  EXPECT_EQ(b8_tower_inverse(1), 1);
  EXPECT_EQ(b16_tower_inverse(1), 1);
  EXPECT_EQ(b32_tower_inverse(1), 1u);
  EXPECT_EQ(b64_tower_inverse(1), 1u);
  EXPECT_EQ(b128_tower_inverse(B128::one()), B128::one());
  EXPECT_EQ(b256_tower_inverse(B256::one()), B256::one());
  EXPECT_EQ(b256_inverse(B256::one()), B256::one());
  EXPECT_EQ(b8_inverse(B8{1}), B8{1});
}

TEST(Inverse, ExhaustiveBytesAndSixteenBits) {
  for (unsigned x = 1; x < 256; ++x) {
    const uint8_t inv = b8_tower_inverse(uint8_t(x));
    ASSERT_EQ(detail::tower::SseOps::mul8(x, inv), 1u) << x;
    ASSERT_EQ(b8_tower_inverse(inv), x);
    // Through the B8 polynomial form: the inverse of the byte itself.
    const B8 p = b8_inverse(B8{uint8_t(x)});
    ASSERT_EQ(p * B8{uint8_t(x)}, B8{1}) << x;
  }
  EXPECT_EQ(b8_inverse(B8{0x02}), B8{0x8d});
  for (unsigned x = 1; x < 65536; ++x) {
    const uint16_t inv = b16_tower_inverse(uint16_t(x));
    // Checked in B16's own polynomial basis, an independent product.
    ASSERT_EQ(B16{tower_to_b16(uint16_t(x))} * B16{tower_to_b16(inv)}, B16{1}) << x;
  }
}

TEST_P(InverseLevels, RandomWiderValues) {
  std::mt19937_64 rng(31);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t v = rng() | 1;  // nonzero in every width
    const uint32_t v32 = static_cast<uint32_t>(v);
    const uint32_t i32 = b32_tower_inverse(v32);
    // poly_of carries both values into B128, where the polynomial product must be one;
    // b32_tower_mul is held to the same product below.
    ASSERT_EQ(poly_of(v32) * poly_of(i32), B128::one());
    ASSERT_EQ(b32_tower_inverse(i32), v32);
    ASSERT_EQ(b32_tower_mul(v32, i32), 1u);
    const uint32_t w32 = static_cast<uint32_t>(rng());
    ASSERT_EQ(poly_of(b32_tower_mul(v32, w32)), poly_of(v32) * poly_of(w32));
    const uint64_t i64 = b64_tower_inverse(v);
    ASSERT_EQ(poly_of(v) * poly_of(i64), B128::one());
    ASSERT_EQ(b64_tower_inverse(i64), v);
  }
  for (int i = 0; i < 300; ++i) {
    const B128 a = rnd128(rng);
    const B128 ia = b128_tower_inverse(a);
    ASSERT_EQ(b128_tower_mul(a, ia), B128::one());
    ASSERT_EQ(tower_to_poly(a) * tower_to_poly(ia), B128::one());
    ASSERT_EQ(b128_tower_inverse(ia), a);
    const B256 A = {rnd128(rng), rnd128(rng)};
    const B256 iA = b256_tower_inverse(A);
    ASSERT_EQ(b256_tower_mul(A, iA), B256::one());
    ASSERT_EQ(b256_tower_inverse(iA), A);
    // Polynomial-form entry point: the same value either way.
    const std::optional<B256> p = b256_inverse(A);
    ASSERT_TRUE(p);
    ASSERT_EQ(B256::mul(*p, A), B256::one());
    // Inverting in tower form between the two basis changes must give the same value, since the
    // change of basis respects products.
    ASSERT_EQ(*p, tower_to_poly(b256_tower_inverse(poly_to_tower(A))));
    // Values of a subfield only.
    const B256 low = {a, B128::zero()};
    ASSERT_EQ(B256::mul(*b256_inverse(low), low), B256::one());
  }
}

TEST(Inverse, MulAssignAndCopyBytes) {
  std::mt19937_64 rng(32);
  const B128 a = rnd128(rng), b = rnd128(rng);
  B128 acc = a;
  b128_tower_mul_assign(acc, b);
  EXPECT_EQ(acc, b128_tower_mul(a, b));
  std::array<uint8_t, 32> bytes;
  for (int i = 0; i < 32; ++i) bytes[i] = uint8_t(i + 1);
  const B256 v = copy_bytes32(bytes);
  EXPECT_EQ(v.bytes(), bytes);
  // Byte i holds i + 1, so byte 0 (value 1) must be the lowest byte of c0 and byte 16 (value 17)
  // the lowest byte of c1.
  EXPECT_EQ(v.c0.lo & 0xff, 1u);
  EXPECT_EQ(v.c1.lo & 0xff, 17u);
}

// Lengths around the eight chains and the chunks of 1,024, with zeros among
// the values (whole chains of them at n = 8).
TEST_P(InverseLevels, BatchMatchesOneByOne) {
  std::mt19937_64 rng(33);
  for (size_t n : {0u, 1u, 2u, 7u, 8u, 9u, 17u, 511u, 1023u, 1024u, 1025u, 2100u}) {
    std::vector<B256> v(n);
    // At n = 8 the zeros are indices 0, 2, 4 and 6 by the second condition and 3 by the first. A
    // nonzero element whose index is a multiple of five has c1 = 0, a subfield value.
    for (size_t i = 0; i < n; ++i)
      v[i] = (i % 7 == 3 || (n == 8 && i % 2 == 0)) ? B256::zero()
                                                   : B256{rnd128(rng), (i % 5 == 0) ? B128::zero() : rnd128(rng)};
    std::vector<B256> w = v;
    b256_inverse_batch(w);
    for (size_t i = 0; i < n; ++i) {
      const std::optional<B256> want = b256_inverse(v[i]);
      // The single form gives no value for zero where the batch must leave zero, and a zero must
      // not disturb the results next to it.
      ASSERT_EQ(w[i], want.value_or(B256::zero())) << "n " << n << " i " << i;
    }
  }
  std::vector<B256> zeros(600, B256::zero());
  b256_inverse_batch(zeros);
  for (const B256& z : zeros) ASSERT_TRUE(z.is_zero());
}

INSTANTIATE_KERNEL_LEVELS(InverseLevels);

}  // namespace
}  // namespace morvat
