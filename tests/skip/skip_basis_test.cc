#include "skip/skip_basis.h"

#include <gtest/gtest.h>


#include "field/inverse.h"
#include "field/subfield_embedding.h"
#include "field/tower_basis.h"
#include "skip/skip_domain.h"
#include "skip_reference.h"

namespace morvat {
namespace {

using testing::lagrange_at;
using testing::RandomElements;

std::string message_of(const ProverError& e) { return e.message(); }

// The B8 chain and its tower forms.
constexpr uint8_t kChainPoly[8] = {0x01, 0xbd, 0xe0, 0x50, 0xa3, 0x49, 0xb4, 0xda};
constexpr uint8_t kChainTower[8] = {0x01, 0xbc, 0x5c, 0x0c, 0xae, 0x5a, 0x0e, 0x84};

TEST(SkipBasis, B8ChainIsTheFixedTable) {
  Result<std::vector<B8>> basis = skip_cantor_basis_b8(6, 4);  // m = 8: the whole chain
  ASSERT_TRUE(basis.ok());
  ASSERT_EQ(basis.value().size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(basis.value()[i].v, kChainPoly[i]) << i;
    EXPECT_EQ(b8_to_tower(kChainPoly[i]), kChainTower[i]) << i;
    if (i > 0) {
      EXPECT_EQ(B8{kChainPoly[i]} * B8{kChainPoly[i]} + B8{kChainPoly[i]}, B8{kChainPoly[i - 1]}) << i;
    }
  }
  // The next element is a fixed linear map of the previous one's tower form,
  // defined while the trace (parity of t AND 0xa0) is zero; beta_7 has trace 1.
  constexpr uint8_t images[8] = {0xbc, 0x2a, 0x28, 0x86, 0x2c, 0x01, 0x8e, 0xdf};
  for (size_t i = 1; i < 8; ++i) {
    const uint8_t t = kChainTower[i - 1];
    EXPECT_EQ(__builtin_parity(t & 0xa0), 0) << i;
    uint8_t next = 0;
    for (int j = 0; j < 8; ++j)
      if ((t >> j) & 1) next ^= images[j];
    EXPECT_EQ(next, kChainTower[i]) << i;
  }
  EXPECT_EQ(__builtin_parity(kChainTower[7] & 0xa0), 1);
}

TEST(SkipBasis, DimensionsAndFailures) {
  struct Case {
    uint64_t k, d;
    size_t b8;  // 0: fails
    size_t b16;
  };
  const Case cases[] = {
      {3, 1, 3, 3}, {6, 4, 8, 8}, {6, 5, 0, 9}, {4, 2, 5, 5}, {4, 3, 6, 6},
      {0, 1, 0, 0}, {0, 0, 0, 0}, {8, 1, 8, 8}, {9, 1, 0, 9}, {16, 1, 0, 16}, {15, 3, 0, 0}, {7, 15, 0, 11},
  };
  for (const Case& c : cases) {
    Result<std::vector<B8>> b8 = skip_cantor_basis_b8(c.k, c.d);
    Result<std::vector<B16>> b16 = skip_cantor_basis_b16(c.k, c.d);
    if (c.b8 == 0) {
      ASSERT_FALSE(b8.ok()) << c.k << " " << c.d;
      EXPECT_EQ(message_of(b8.error()), "Protocol error (skip): lane field has no Cantor basis of the skip's dimension");
    } else {
      ASSERT_TRUE(b8.ok()) << c.k << " " << c.d;
      EXPECT_EQ(b8.value().size(), c.b8);
    }
    if (c.b16 == 0) {
      ASSERT_FALSE(b16.ok()) << c.k << " " << c.d;
      EXPECT_EQ(message_of(b16.error()), "Protocol error (skip): lane field has no Cantor basis of the skip's dimension");
    } else {
      ASSERT_TRUE(b16.ok()) << c.k << " " << c.d;
      EXPECT_EQ(b16.value().size(), c.b16);
    }
  }
}

// The lane bases are nested and begin the B256 transform's basis: a skip
// domain's subspace is the transform's evaluation set at shift 0, point for
// point, which the skipped zerocheck and the byte-lane kernel rely on.
TEST(SkipBasis, B256TransformBasisBeginsWithTheSkipBases) {
  const std::vector<B8> b8 = skip_cantor_basis_b8(8, 1).value();
  const std::vector<B16> b16 = skip_cantor_basis_b16(16, 1).value();
  for (uint32_t log_n : {8u, 9u, 16u, 17u}) {
    Result<AdditiveNtt, NttError> r = AdditiveNtt::create(log_n);
    ASSERT_TRUE(r.ok());
    const CantorBasis<B256>& basis = r.value().basis();
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(basis[i], B256::from_b128(embed_b8_cell(b8[i].v))) << log_n << " " << i;
    for (size_t i = 0; i < 16 && i < log_n; ++i)
      EXPECT_EQ(basis[i], B256::from_b128(embed_b16_cell(b16[i].v))) << log_n << " " << i;
  }
  // And the first points of the B8 and B16 domains of one plan shape agree.
  for (const SkipPlan plan : {SkipPlan{6, 4, SkipLane::B8}, SkipPlan{6, 4, SkipLane::B16}}) {
    const SkipDomain domain = SkipDomain::create(plan).value();
    const AdditiveNtt ntt = AdditiveNtt::create(8).value();
    const std::vector<B256> span = testing::subspace_points<B256>({ntt.basis().elements.data(), 8}, 8);
    for (size_t i = 0; i < 256; ++i) EXPECT_EQ(domain.points[i], span[i]) << i;
  }
}

TEST(SkipBasis, LaneInverses) {
  for (uint32_t x = 1; x < 65536; ++x) ASSERT_EQ(B16{static_cast<uint16_t>(x)} * b16_inverse(B16{static_cast<uint16_t>(x)}), B16::one()) << x;
  EXPECT_EQ(b16_inverse(B16{}), B16{});
  for (uint32_t x = 1; x < 256; ++x) ASSERT_EQ(B8{static_cast<uint8_t>(x)} * b8_inverse(B8{static_cast<uint8_t>(x)}), B8::one());
  RandomElements rng(7);
  for (int i = 0; i < 64; ++i) {
    const B256 x = rng.b256();
    EXPECT_EQ(x * b256_inverse_unchecked(x), B256::one());
  }
  EXPECT_EQ(b256_inverse_unchecked(B256::zero()), B256::zero());
  // The batch inverse of one value is the single inverse.
  B256 one_value[1] = {rng.b256()};
  const B256 single = b256_inverse_unchecked(one_value[0]);
  b256_inverse_batch(one_value);
  EXPECT_EQ(one_value[0], single);
}

TEST(SkipBasis, InlineSkipExtendMatchesLagrange) {
  const SkipDomain domain = SkipDomain::create({4, 4, SkipLane::B8}).value();
  const AdditiveNtt ntt = AdditiveNtt::create(4).value();
  RandomElements rng(11);
  std::vector<B256> block(16), work(16), coefficients(16), output(3 * 16 + 5);
  for (B256& v : block) v = rng.b256();
  const std::array<B256, 3> shifts = {domain.points[16], domain.points[32], domain.points[48]};
  const B256 sentinel = rng.b256();
  output.back() = sentinel;
  ASSERT_TRUE(inline_skip_extend(ntt, shifts, block, work, coefficients, output).ok());
  const std::span<const B256> xs(domain.points.data(), 16);
  for (size_t i = 0; i < 48; ++i)
    EXPECT_EQ(output[i], lagrange_at<B256>(xs, block, domain.points[16 + i])) << i;
  EXPECT_EQ(output.back(), sentinel);

  // A transform of another size refuses the block.
  const AdditiveNtt ntt3 = AdditiveNtt::create(3).value();
  const Status refused = inline_skip_extend(ntt3, shifts, block, work, coefficients, output);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Protocol error (skip): ss06");
  // Mismatched buffers are the caller's fault.
  std::vector<B256> short_output(47);
  EXPECT_THROW((void)inline_skip_extend(ntt, shifts, block, work, coefficients, short_output), InternalFault);
  std::vector<B256> short_work(15);
  EXPECT_THROW((void)inline_skip_extend(ntt, shifts, block, short_work, coefficients, output), InternalFault);
}

}  // namespace
}  // namespace morvat
