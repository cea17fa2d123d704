/*
 * Checks the row code against computations that do not share its path. A row starts with k message
 * values, read as a polynomial of degree below k on the span of the first basis elements, and
 * encode_row overwrites all n entries with that polynomial's values on a coset of a larger span.
 * The expected words come from Lagrange interpolation, from one full-length transform, or from
 * direct evaluation of the novel-basis sum. interpolate_coset_coefficients goes the other way but
 * returns tower form, so its output passes through to_poly before it meets a transform again.
 */
#include "field/ligero_code.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "field/cantor_basis.h"
#include "field/inverse.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/result.h"
#include "platform/worker_pool.h"
#include "tests/field/ntt_reference.h"

namespace morvat {
namespace {

B256 rnd(std::mt19937_64& g) { return testing::random_element<B256>(g); }
using testing::random_vector;

// Needs powers of two with 2 <= k < n, the shapes that create accepts; a refusal is recorded as a
// test failure naming the shape.
LigeroCode make(uint64_t k, uint64_t n) {
  Result<LigeroCode> r = LigeroCode::create(k, n);
  if (!r.ok()) ADD_FAILURE() << "no code for k " << k << " n " << n << ": " << r.error();
  return std::move(r).value();
}

// Built on the first call and kept for the whole run, so the returned reference stays valid.
// Indices run from 0 to 63.
const CantorBasis<B256>& basis64() {
  static const CantorBasis<B256> b = cantor_basis_b256(64).value();
  return b;
}

// Bit b of x selects basis element b, so point(5) is basis64()[0] + basis64()[2] and point(0) is
// zero. Keep x below 2^63: with bit 63 set the loop would shift by 64, which C++ leaves undefined.
B256 point(uint64_t x) {
  B256 p{};
  for (unsigned b = 0; x >> b; ++b)
    if ((x >> b) & 1) p += basis64()[b];
  return p;
}

// P(z) by Lagrange interpolation through the message points: independent of
// the transforms.
B256 lagrange(const std::vector<B256>& message, const B256& z) {
  B256 acc{};
  for (size_t i = 0; i < message.size(); ++i) {
    B256 num = B256::one(), den = B256::one();
    for (size_t j = 0; j < message.size(); ++j) {
      if (j == i) continue;
      // Subtraction is addition in characteristic two, so z + point(j) stands for z - point(j).
      num *= z + point(j);
      den *= point(i) + point(j);
    }
    // The points are distinct sums of independent basis elements, so den is a product of nonzero
    // factors and the inverse exists.
    acc += message[i] * num * *b256_inverse(den);
  }
  return acc;
}

std::vector<B256> to_poly(const std::vector<B256>& tower) {
  std::vector<B256> out(tower.size());
  for (size_t i = 0; i < tower.size(); ++i) out[i] = tower_to_poly(tower[i]);
  return out;
}

// The power-of-two check comes before the range check: {2, 0} also has n below k, yet the expected
// message is kPow.
TEST(LigeroCode, CreateChecksItsParametersInOrder) {
  const char* kPow = "code and domain lengths must be powers of two";
  const char* kRange = "require 1 <= log_k < log_n <= 63";
  const struct {
    uint64_t k, n;
    const char* message;  // null: the code is built
  } cases[] = {
      {0, 4, kPow},
      {2, 0, kPow},
      {3, 8, kPow},
      {4, 24, kPow},
      {0, 24, kPow},
      {1, 4, kRange},  // log_k = 0
      {4, 4, kRange},
      {8, 4, kRange},
      {1, 1, kRange},
      {2, 4, nullptr},
      {4, 16, nullptr},
      {uint64_t{1} << 20, uint64_t{1} << 21, nullptr},
      {2, uint64_t{1} << 63, nullptr},  // the largest domain: log_n = 63
      {uint64_t{1} << 62, uint64_t{1} << 63, nullptr},
  };
  for (const auto& c : cases) {
    const Result<LigeroCode> r = LigeroCode::create(c.k, c.n);
    if (c.message == nullptr) {
      ASSERT_TRUE(r.ok()) << c.k << " " << c.n << ": " << r.error();
      EXPECT_EQ(r.value().k(), c.k);
      EXPECT_EQ(r.value().n(), c.n);
    } else {
      ASSERT_FALSE(r.ok()) << c.k << " " << c.n;
      EXPECT_EQ(r.error(), ProverError::protocol("ligero", c.message)) << c.k << " " << c.n;
    }
  }
}

TEST(LigeroCode, HoldsTheCantorShiftAndThreeTransforms) {
  const LigeroCode code = make(8, 64);
  // The domain of 64 points is spanned by basis elements 0 to 5. Element 6 is the first outside
  // that span, so the shifted coset shares no point with it, and the basis must hold 7 elements to
  // include the shift.
  EXPECT_EQ(code.shift(), basis64()[6]);
  EXPECT_EQ(code.basis().dim, 7u);
  for (uint64_t i = 0; i < 7; ++i) EXPECT_EQ(code.basis()[i], basis64()[i]);
  EXPECT_EQ(code.message_ntt().log_n(), 3u);
  EXPECT_EQ(code.codeword_ntt().log_n(), 6u);
  // 2^4 = 16 is twice k: a product of two polynomials of degree below 8 has degree at most 14 and
  // fits.
  EXPECT_EQ(code.product_ntt().log_n(), 4u);
}

TEST(LigeroCode, TwoByFourIsALinearPolynomialOnTheCoset) {
  const LigeroCode code = make(2, 4);
  EXPECT_EQ(code.shift(), basis64()[2]);
  std::mt19937_64 g(1);
  const B256 m0 = rnd(g), m1 = rnd(g);
  // The last two entries are random to show that encoding ignores what stood beyond the message.
  std::vector<B256> row{m0, m1, rnd(g), rnd(g)};
  ASSERT_TRUE(code.encode_row(row).ok());
  // P(0) = m0, P(1) = m1: P(z) = m0 + (m0 + m1) z.
  const B256 b1 = basis64()[1], b2 = basis64()[2];
  // Written out in the order of x: bit 0 adds one, the first basis element, and bit 1 adds b1. At
  // x = 3 the point is b2 + b1 + 1.
  const B256 pts[4] = {b2, b2 + B256::one(), b2 + b1, b2 + b1 + B256::one()};
  for (size_t x = 0; x < 4; ++x) EXPECT_EQ(row[x], m0 + (m0 + m1) * pts[x]) << x;
}

TEST(LigeroCode, CodewordIsThePolynomialOnTheCoset) {
  const LigeroCode code = make(8, 32);
  const std::vector<B256> message = random_vector(8, 2);
  std::vector<B256> row = random_vector(32, 3);
  std::copy(message.begin(), message.end(), row.begin());
  ASSERT_TRUE(code.encode_row(row).ok());
  for (uint64_t x = 0; x < 32; ++x) EXPECT_EQ(row[x], lagrange(message, basis64()[5] + point(x))) << x;
}

// The row is encoded coset by coset; the codeword is the one transform of
// the zero-padded coefficients over the whole coset, at every rate and on
// both sides of the parallel threshold.
TEST(LigeroCode, CosetBlocksMatchTheTransformOfTheZeroPaddedCoefficients) {
  const struct {
    uint64_t k, n;
  } shapes[] = {{2, 4}, {2, 16}, {8, 64}, {1024, 2048}, {1024, 8192}, {uint64_t{1} << 14, uint64_t{1} << 16},
                {uint64_t{1} << 15, uint64_t{1} << 16}};
  for (const auto& [k, n] : shapes) {
    const LigeroCode code = make(k, n);
    std::vector<B256> row = random_vector(n, k ^ n);
    std::vector<B256> expected = row;
    // The expected word is built by hand: the first k values become coefficients on the unshifted
    // subspace, the random tail is cleared because it would otherwise count as higher
    // coefficients, and one transform of length n evaluates them on the coset.
    ASSERT_TRUE(code.message_ntt().inverse(std::span<B256>(expected).first(k), B256::zero()).ok());
    std::fill(expected.begin() + static_cast<ptrdiff_t>(k), expected.end(), B256::zero());
    ASSERT_TRUE(code.codeword_ntt().forward_sequential(expected, code.shift()).ok());
    ASSERT_TRUE(code.encode_row(row).ok());
    ASSERT_EQ(row, expected) << k << " " << n;
  }
}

TEST(LigeroCode, RowOfTheWrongLengthIsRefusedUntouched) {
  const LigeroCode code = make(4, 16);
  for (size_t len : {15, 17, 0, 4}) {
    std::vector<B256> row = random_vector(len, len);
    // The copy shows that a refused row has not been written to, not even in part.
    const std::vector<B256> before = row;
    const Status e = code.encode_row(row);
    ASSERT_FALSE(e.ok()) << len;
    EXPECT_EQ(e.error(), ProverError::protocol("ligero", "row buffer must be domain_len long"));
    EXPECT_EQ(row, before);
  }
}

TEST(LigeroCode, EncodeThenInterpolateReturnsTheMessage) {
  for (const auto& [k, n] : {std::pair<uint64_t, uint64_t>{2, 4}, {4, 16}, {16, 32}, {256, 1024}}) {
    const LigeroCode code = make(k, n);
    const std::vector<B256> message = random_vector(k, k + n);
    std::vector<B256> row(n);
    std::copy(message.begin(), message.end(), row.begin());
    ASSERT_TRUE(code.encode_row(row).ok());

    // m = k: the novel-basis coefficients in tower form; evaluated on the
    // message subspace they give the message back.
    Result<std::vector<B256>> coeffs = interpolate_coset_coefficients(code, row, k);
    ASSERT_TRUE(coeffs.ok()) << coeffs.error();
    ASSERT_EQ(coeffs.value().size(), k);
    std::vector<B256> back = to_poly(coeffs.value());
    ASSERT_TRUE(code.message_ntt().forward(back, B256::zero()).ok());
    EXPECT_EQ(back, message) << k << " " << n;

    // m = n: every coefficient, those from k on zero.
    Result<std::vector<B256>> all = interpolate_coset_coefficients(code, row, n);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all.value().size(), n);
    for (uint64_t i = 0; i < k; ++i) EXPECT_EQ(all.value()[i], coeffs.value()[i]);
    for (uint64_t i = k; i < n; ++i) EXPECT_TRUE(all.value()[i].is_zero()) << i;
  }
}

TEST(LigeroCode, WordOfTooHighADegreeIsRefused) {
  const LigeroCode code = make(16, 64);
  const ProverError lp09 = ProverError::protocol("outer", "lp09");
  std::vector<B256> row(64);
  // The refusal at m = 15 relies on seed 5 giving a message whose coefficient 15 is nonzero; with
  // a zero there, that bound would pass.
  const std::vector<B256> message = random_vector(16, 5);
  std::copy(message.begin(), message.end(), row.begin());
  ASSERT_TRUE(code.encode_row(row).ok());
  // Degree 15 asked to be below 15, or below 0.
  for (uint64_t m : {15, 1, 0}) {
    const Result<std::vector<B256>> r = interpolate_coset_coefficients(code, row, m);
    ASSERT_FALSE(r.ok()) << m;
    EXPECT_EQ(r.error(), lp09);
  }
  // Any vector that is not a codeword has degree up to n - 1.
  const Result<std::vector<B256>> noise = interpolate_coset_coefficients(code, random_vector(64, 6), 16);
  ASSERT_FALSE(noise.ok());
  EXPECT_EQ(noise.error(), lp09);
  // A message whose top coefficient is zero passes at m = k - 1.
  std::vector<B256> low = random_vector(16, 7);
  // low holds coefficients at first; with entry 15 cleared the degree is at most 14, and the
  // forward transform on the subspace turns them into the message values that encode_row expects.
  low[15] = B256::zero();
  ASSERT_TRUE(code.message_ntt().forward(low, B256::zero()).ok());
  std::vector<B256> row2(64);
  std::copy(low.begin(), low.end(), row2.begin());
  ASSERT_TRUE(code.encode_row(row2).ok());
  const Result<std::vector<B256>> ok = interpolate_coset_coefficients(code, row2, 15);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.value().size(), 15u);
  // The zero word has degree below 0.
  const Result<std::vector<B256>> none = interpolate_coset_coefficients(code, std::vector<B256>(64), 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
}

TEST(LigeroCode, InterpolationChecksTheBufferLength) {
  const LigeroCode code = make(4, 16);
  for (size_t len : {15, 17, 0}) {
    const Result<std::vector<B256>> r = interpolate_coset_coefficients(code, random_vector(len, 8), 4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ProverError::protocol("ligero", "coefficient extraction needs a domain_len buffer"));
  }
  // A word of the wrong length returns an error, but m above n is treated as a broken precondition
  // and throws: 17 coefficients cannot come from 16 values.
  EXPECT_THROW(interpolate_coset_coefficients(code, std::vector<B256>(16), 17), InternalFault);
}

// Rows large enough for the transforms' parallel path give the same
// codewords at any thread count.
TEST(LigeroCode, LargeRowsAreTheSameAtAnyThreadCount) {
  const uint64_t k = uint64_t{1} << 15, n = uint64_t{1} << 17;
  const LigeroCode code = make(k, n);
  const std::vector<B256> message = random_vector(k, 9);
  std::vector<B256> expected(n);
  std::copy(message.begin(), message.end(), expected.begin());
  {
    // The single-thread word is the reference for the larger pools below.
    std::unique_ptr<WorkerPool> one = WorkerPool::create({1, 16u << 20, {}});
    one->install([&] { ASSERT_TRUE(code.encode_row(expected).ok()); });
  }
  // Spot checks against the definition: the novel-basis coefficients of the
  // message, evaluated directly on the message points and on the coset.
  std::vector<B256> coeffs0 = message;
  ASSERT_TRUE(code.message_ntt().inverse(coeffs0, B256::zero()).ok());
  std::mt19937_64 g(10);
  // Direct evaluation walks all k coefficients for each point, so only the first, the last and one
  // random index are tried.
  for (uint64_t i : {uint64_t{0}, k - 1, g() % k}) EXPECT_EQ(testing::evaluate_novel_basis(coeffs0, point(i)), message[i]) << i;
  for (uint64_t x : {uint64_t{0}, n - 1, g() % n})
    EXPECT_EQ(testing::evaluate_novel_basis(coeffs0, code.shift() + point(x)), expected[x]) << x;
  for (size_t threads : {3, 8}) {
    std::unique_ptr<WorkerPool> pool = WorkerPool::create({threads, 16u << 20, {}});
    std::vector<B256> row(n);
    std::copy(message.begin(), message.end(), row.begin());
    pool->install([&] { ASSERT_TRUE(code.encode_row(row).ok()); });
    ASSERT_EQ(row, expected) << threads;
    // Declared outside the lambda, as an empty success, so that the result assigned on the pool
    // can be read after install returns.
    Result<std::vector<B256>> coeffs(std::vector<B256>{});
    pool->install([&] { coeffs = interpolate_coset_coefficients(code, row, k); });
    ASSERT_TRUE(coeffs.ok());
    std::vector<B256> back = to_poly(coeffs.value());
    pool->install([&] { ASSERT_TRUE(code.message_ntt().forward(back, B256::zero()).ok()); });
    EXPECT_EQ(back, message);
  }
}

TEST(LigeroCode, SubspacePolynomialInTowerFormFollowsThePolynomialForm) {
  std::mt19937_64 g(11);
  for (int rep = 0; rep < 4; ++rep) {
    const B256 x = rnd(g);
    // y holds s_count(x), starting from s_0(x) = x and stepping by s^2 + s. The comparison comes
    // before the step, so count 0 checks that the function returns its input.
    B256 y = x;
    for (uint64_t count = 0; count <= 12; ++count) {
      EXPECT_EQ(subspace_poly_tower(poly_to_tower(x), count), poly_to_tower(y)) << count;
      y = B256::square(y) + y;
    }
  }
  // The vanishing polynomial of span(beta_0 .. beta_(d-1)) is 1 at beta_d.
  for (uint64_t d : {1, 2, 7, 40, 63})
    EXPECT_EQ(subspace_poly_tower(poly_to_tower(basis64()[d]), d), poly_to_tower(B256::one())) << d;
}

}  // namespace
}  // namespace morvat
