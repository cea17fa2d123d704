/*
 * Checks the additive NTT over the lane fields B32, B64 and B128 from several independent sides.
 * Transform builds the basis, twiddle table and layer offsets for one length and shift, and its
 * domain() and s() feed the transform calls. The layer-by-layer run is tied to the polynomial
 * definition, and the scheduled, sourced and grouped runs are then compared with it. Transforms
 * embedded into a wider field must agree as well. The last part sets the kernels at the selectable
 * levels against a portable product and ends with the calls that must throw.
 */
#include "field/lane_ntt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "field/additive_ntt.h"
#include "field/cantor_basis.h"
#include "field/dispatch.h"
#include "field/lane_ntt_butterfly.h"
#include "field/subfield_embedding.h"
#include "tests/field/kernel_levels.h"
#include "tests/field/lane_fields.h"
#include "platform/internal_fault.h"
#include "platform/worker_pool.h"
#include "tests/field/ntt_reference.h"

namespace morvat {
namespace {

using testing::Lane;
using testing::random_vector;

// Gives the evaluation point at output index p: the shift plus the basis elements picked by the
// set bits of p. For p = 5 that is shift + b[0] + b[2]; for p = 0 the loop does not run and the
// shift comes back unchanged.
template <class F>
F point(const CantorBasis<F>& b, F shift, uint64_t p) {
  for (unsigned i = 0; p >> i; ++i)
    if ((p >> i) & 1) shift = shift + b[i];
  return shift;
}

// A transform with its own table, offsets and domain.
template <class F>
struct Transform {
  // Has to stay ahead of table, because members are initialised in declaration order and the
  // initialiser of table reads basis.
  CantorBasis<F> basis = Lane<F>::basis();
  std::vector<F> table;
  LaneOffsets<F> offsets{};
  // Base-2 logarithm of the transform length, and so also the number of layers.
  uint64_t a = 0;

  Transform(uint64_t log_len, F shift) : table(lane_twiddle_table(basis, log_len)), a(log_len) {
    offsets = lane_layer_offsets(shift, log_len);
  }
  // The domain holds a raw pointer into table, so it must not be used after this Transform is
  // gone.
  LaneNttDomain<F> domain() const { return {table.data(), table.size(), basis}; }
  // One offset per layer, the first a of the array; for a = 0 the span is empty.
  std::span<const F> s() const { return std::span<const F>(offsets).first(a); }
};

// Picks shifts that reach different cases: zero, one, a random element, a point inside the
// evaluation span itself, and a coset of that span. With a = 0 the inside point is zero too, so
// zero is then tried twice.
template <class F>
std::vector<F> shifts_for(uint64_t a, uint64_t seed) {
  std::mt19937_64 g(seed);
  const CantorBasis<F> b = Lane<F>::basis();
  F inside{};  // a point of span(beta_0 .. beta_(a-1))
  for (uint64_t i = 0; i < a; ++i)
    if (g() & 1) inside = inside + b[i];
  // The coset shift of block 5 of a codeword of 2^a-element blocks.
  return {F{}, F::one(), testing::random_element<F>(g), inside, lane_basis_sum(b, 5, a)};
}

template <class F>
class LaneNttTyped : public ::testing::Test {};
using LaneFields = ::testing::Types<B32, B64, B128>;
TYPED_TEST_SUITE(LaneNttTyped, LaneFields);

// The table has 2^min(m-1, 10) entries, so m = 5 gives 16 while m = 12 and m = 20 both stop at
// 1024. Sizes 11 and 12 sit on the two sides of the point where the table stops covering the
// lowest layer.
TYPED_TEST(LaneNttTyped, TwiddleTableHoldsSumsOfShiftedBasisElements) {
  using F = TypeParam;
  const CantorBasis<F> b = Lane<F>::basis();
  for (uint64_t m : {0, 1, 2, 5, 11, 12, 20}) {
    const std::vector<F> table = lane_twiddle_table(b, m);
    // Zero needs its own case, since m - 1 would wrap around and the minimum would then give 10
    // instead of 0.
    const uint64_t t = m == 0 ? 0 : std::min<uint64_t>(m - 1, 10);
    ASSERT_EQ(table.size(), size_t{1} << t) << m;
    for (size_t k = 0; k < table.size(); ++k) EXPECT_EQ(table[k], lane_basis_sum(b, k, 1)) << m << " " << k;
  }
}

TYPED_TEST(LaneNttTyped, OffsetsIterateTheSquareMap) {
  using F = TypeParam;
  std::mt19937_64 g(1);
  const F shift = testing::random_element<F>(g);
  const LaneOffsets<F> s = lane_layer_offsets(shift, 20);
  EXPECT_EQ(s[0], shift);
  // The step from one layer's offset to the next is x -> x^2 + x, starting from the shift itself.
  // Entries past the requested 20 layers must stay zero.
  for (size_t i = 1; i < 20; ++i) EXPECT_EQ(s[i], s[i - 1] * s[i - 1] + s[i - 1]);
  for (size_t i = 20; i < 64; ++i) EXPECT_EQ(s[i], F{});
}

// The two forms are compared first, so checking the sequential result against the definition
// settles the schedule as well. Output p must be the value at point(shift, p), which fixes the
// output order along with the values.
TYPED_TEST(LaneNttTyped, ScheduleMatchesTheDefinitionForLogSizes0To9) {
  using F = TypeParam;
  for (uint64_t a = 0; a <= 9; ++a) {
    const std::vector<F> coeffs = random_vector<F>(size_t{1} << a, 10 + a);
    for (const F& shift : shifts_for<F>(a, a)) {
      const Transform<F> st(a, shift);
      std::vector<F> seq = coeffs, sched = coeffs;
      ntt_layers_sequential(std::span<F>(seq), st.domain(), st.s(), a);
      ntt_schedule(std::span<F>(sched), st.domain(), st.s(), a);
      ASSERT_EQ(seq, sched) << a;
      for (size_t p = 0; p < coeffs.size(); ++p)
        ASSERT_EQ(seq[p], testing::evaluate_novel_basis(coeffs, point(st.basis, shift, p))) << "a " << a << " p " << p;
    }
  }
}

TYPED_TEST(LaneNttTyped, SmallCases) {
  using F = TypeParam;
  std::mt19937_64 g(7);
  const F x0 = testing::random_element<F>(g), x1 = testing::random_element<F>(g), shift = testing::random_element<F>(g);
  {
    const Transform<F> st(0, shift);
    // Length one has no layers: the polynomial is a constant and its coefficient is already the
    // answer.
    std::vector<F> one{x0};
    ntt_schedule(std::span<F>(one), st.domain(), st.s(), 0);
    EXPECT_EQ(one[0], x0);
  }
  {
    const Transform<F> st(1, shift);
    std::vector<F> two{x0, x1};
    ntt_schedule(std::span<F>(two), st.domain(), st.s(), 1);
    // The two points are shift and shift + 1, as the first basis element is one. The second value
    // is therefore x0 + (shift + 1) * x1, written out here in the order in which the butterfly
    // forms it.
    EXPECT_EQ(two[0], x0 + shift * x1);
    EXPECT_EQ(two[1], x0 + shift * x1 + x1);
  }
  {
    // Shift zero: block 0 of every layer has twiddle 0, so u stays and v += u.
    const Transform<F> st(3, F{});
    std::vector<F> v = random_vector<F>(8, 3), w = v;
    ntt_layer(st.domain(), std::span<F>(w), 0, F{}, 4);
    for (size_t j = 0; j < 4; ++j) {
      EXPECT_EQ(w[j], v[j]);
      EXPECT_EQ(w[4 + j], v[4 + j] + v[j]);
    }
  }
}

// Starts at block index 3 in the layer of half width 4. The 13 elements hold one block of 8 and a
// tail of 5, which must come back as it was.
TYPED_TEST(LaneNttTyped, LayerLeavesAPartialBlockUnchanged) {
  using F = TypeParam;
  const Transform<F> st(4, F::one());
  std::vector<F> v = random_vector<F>(13, 4), w = v;
  ntt_layer(st.domain(), std::span<F>(w), 3, st.offsets[2], 4);  // one whole block of 8, five left
  for (size_t j = 8; j < 13; ++j) EXPECT_EQ(w[j], v[j]);
  // The twiddle of a block is the layer's offset plus the basis sum for its index. It depends on
  // the index within the full vector, here 3, and not on the position within the span, here 0.
  const F tw = st.offsets[2] + lane_basis_sum(st.basis, 3, 1);
  for (size_t j = 0; j < 4; ++j) {
    EXPECT_EQ(w[j], v[j] + tw * v[4 + j]);
    // The lower half adds the upper value after its update, so w[j] is the right operand here and
    // v[j] would be wrong.
    EXPECT_EQ(w[4 + j], w[j] + v[4 + j]);
  }
}

// Blocks whose index has bits above the table (layer 0 of 2^12 and more) use
// basis elements beyond it.
TYPED_TEST(LaneNttTyped, HighBlockIndicesMatchTheDefinitionAtSampledPoints) {
  using F = TypeParam;
  // Layer 0 of 2^13 elements has 4096 blocks while the table holds 1024 entries, so three quarters
  // of the indices need the basis elements beyond it.
  const uint64_t a = 13;
  const std::vector<F> coeffs = random_vector<F>(size_t{1} << a, 21);
  std::mt19937_64 g(22);
  const F shift = testing::random_element<F>(g);
  const Transform<F> st(a, shift);
  std::vector<F> y = coeffs;
  ntt_layers_sequential(std::span<F>(y), st.domain(), st.s(), a);
  // Points 2047 and 2048 lie in layer-0 blocks 1023 and 1024, the last index the table covers and
  // the first it does not. Sampling keeps the cost down, as evaluating by the definition at all
  // 8192 points would be slow.
  for (uint64_t p : {uint64_t{0}, uint64_t{1}, uint64_t{2047}, uint64_t{2048}, uint64_t{4097}, uint64_t{8191},
                     g() % 8192, g() % 8192})
    EXPECT_EQ(y[p], testing::evaluate_novel_basis(coeffs, point(st.basis, shift, p))) << p;
}

// a around the chunk log C: no group; chunks of log C + 1 taking the one
// layer above them; one full group; one full group above chunks of log
// C + 1, and above chunks of log C + 2; groups [C+3, C+8) and [C, C+3).
TYPED_TEST(LaneNttTyped, ScheduleEqualsSequentialLayersAtAnyThreadCount) {
  using F = TypeParam;
  constexpr uint64_t c = LaneNttSizes<F>::kChunkLog;
  for (size_t threads : {1, 2, 7}) {
    std::unique_ptr<WorkerPool> pool = WorkerPool::create({threads, 16u << 20, {}});
    for (uint64_t a : {c - 1, c, c + 1, c + 5, c + 6, c + 7, c + 8}) {
      const std::vector<F> coeffs = random_vector<F>(size_t{1} << a, 30 + a);
      std::mt19937_64 g(a);
      const Transform<F> st(a, testing::random_element<F>(g));
      std::vector<F> seq = coeffs, par = coeffs;
      ntt_layers_sequential(std::span<F>(seq), st.domain(), st.s(), a);
      // The baseline above runs outside the pool; this call runs inside it. A result that depended
      // on how the work is split between threads would show up as a mismatch for one of the thread
      // counts.
      pool->install([&] { ntt_schedule(std::span<F>(par), st.domain(), st.s(), a); });
      ASSERT_EQ(seq, par) << "a " << a << " threads " << threads;
    }
  }
}

// The top layers reading their input from a source, then the chunks' layers
// range by range, equal the sequential layers on the input, and so does the
// first group from the source with the rest block by block; the data's old
// contents are never read. Sizes with no top layer (the source copied), one
// group of three and of five layers, and two groups.
template <class F>
void read_from_vector(const void* ctx, uint64_t first, F* out, size_t n) {
  // ctx is the untyped pointer stored in LaneSource, so it must point to a std::vector of the same
  // F as this instantiation.
  const std::vector<F>& v = *static_cast<const std::vector<F>*>(ctx);
  // A failed assertion returns from this function alone and leaves out unfilled; the caller
  // carries on, but the test is already marked as failed.
  ASSERT_LE(first + n, v.size());
  std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(first), n, out);
}

TYPED_TEST(LaneNttTyped, TopLayersFromASourceThenChunksEqualSequentialLayers) {
  using F = TypeParam;
  constexpr uint64_t c = LaneNttSizes<F>::kChunkLog;
  for (size_t threads : {1, 3}) {
    std::unique_ptr<WorkerPool> pool = WorkerPool::create({threads, 16u << 20, {}});
    for (uint64_t a : {c - 1, c + 2, c + 3, c + 6, c + 8}) {
      const std::vector<F> coeffs = random_vector<F>(size_t{1} << a, 70 + a);
      std::mt19937_64 g(a + 1);
      const Transform<F> st(a, testing::random_element<F>(g));
      std::vector<F> seq = coeffs;
      ntt_layers_sequential(std::span<F>(seq), st.domain(), st.s(), a);
      const LaneSource<F> source{&read_from_vector<F>, &coeffs};
      // d is the log size of a chunk and below is the lowest layer of the first group, so the
      // layers split into [below, a), [d, below) and [0, d).
      const uint64_t d = lane_chunk_log<F>(a), below = lane_first_group_bottom<F>(a);
      ASSERT_LE(d, below);
      ASSERT_LE(below, a);
      // Random old contents rather than zeros, so that a read of the destination before the source
      // has filled it would disturb the result.
      std::vector<F> y = random_vector<F>(coeffs.size(), 90 + a);  // stale contents
      std::vector<F> z = y;
      pool->install([&] {
        ntt_top_layers(std::span<F>(y), st.domain(), st.s(), a, &source);
        // Two ranges of chunks, the later first.
        const size_t half = a > d ? y.size() / 2 : y.size();
        ntt_low_layers(std::span<F>(y).subspan(half), half >> d, d, st.domain(), st.s());
        ntt_low_layers(std::span<F>(y).first(half), 0, d, st.domain(), st.s());
        // The first group from the source, then block by block from the last
        // the groups under it and the chunks.
        if (a > d) ntt_group_layers(std::span<F>(z), 0, st.domain(), st.s(), a, a, below, &source);
        else ntt_top_layers(std::span<F>(z), st.domain(), st.s(), a, &source);
        const size_t block = size_t{1} << below;
        // Walks from the last block to the first, since the blocks must not depend on one another
        // once the layers from below upwards are done.
        for (size_t first = z.size(); first > 0; first -= block) {
          const std::span<F> piece = std::span<F>(z).subspan(first - block, block);
          // Takes the element offset of the piece, unlike the chunk index on the next call. The
          // null source means that the input is already in place, and F is spelled out because
          // nullptr offers nothing to deduce it from. If below equals d, no layers are left for
          // this step.
          ntt_group_layers<F>(piece, first - block, st.domain(), st.s(), a, below, d, nullptr);
          ntt_low_layers(piece, (first - block) >> d, d, st.domain(), st.s());
        }
      });
      ASSERT_EQ(y, seq) << "a " << a << " threads " << threads;
      ASSERT_EQ(z, seq) << "by blocks, a " << a << " threads " << threads;
    }
  }
}

// Runs layers 12 down to 9 over a slice of four top blocks of 2^13 elements in three ways: one
// layer at a time, as a group with twiddles from the table, and as a group with twiddles from the
// basis.
TYPED_TEST(LaneNttTyped, GroupPassRulesAgreeAndEqualTheLayerPasses) {
  using F = TypeParam;
  const uint64_t bottom = 9, top = 13, log_len = 15;
  std::mt19937_64 g(5);
  const Transform<F> st(20, testing::random_element<F>(g));
  const std::vector<F> v = random_vector<F>(size_t{1} << log_len, 6);
  const uint64_t first = 3;  // the slice's first top block is block 3 of a longer vector
  std::vector<F> by_layer = v, by_table = v, by_basis = v;
  // Counts down without wrapping: the test sees i before the decrement and the body sees it after.
  // The slice's first block index doubles with each layer down, from 3 at layer 12 to 24 at layer
  // 9.
  for (uint64_t i = top; i-- > bottom;)
    ntt_layer(st.domain(), std::span<F>(by_layer), first << (top - 1 - i), st.offsets[i], uint64_t{1} << i);
  std::unique_ptr<WorkerPool> pool = WorkerPool::create({4, 16u << 20, {}});
  pool->install([&] {
    ntt_group_pass(LayerGroup{bottom, top, 1}, std::span<F>(by_table), first, 32,
                   LaneTableTwiddles<F>{st.offsets, st.domain()});
    ntt_group_pass_basis(LayerGroup{bottom, top, 1}, std::span<F>(by_basis), first, 1,
                         LaneBasisTwiddles<F>{st.offsets, st.basis});
  });
  EXPECT_EQ(by_layer, by_table);
  EXPECT_EQ(by_layer, by_basis);
}

// A lane transform embedded into B128 is the B128 transform of the embedded
// values: the embedding is a field map and sends one Cantor basis onto the
// other's prefix.
TYPED_TEST(LaneNttTyped, EmbeddedTransformEqualsTheB128Transform) {
  using F = TypeParam;
  const uint64_t a = 16;
  const std::vector<F> coeffs = random_vector<F>(size_t{1} << a, 40);
  const F shift = lane_basis_sum(Lane<F>::basis(), 3, a);
  const Transform<F> st(a, shift);
  std::vector<F> y = coeffs;
  ntt_schedule(std::span<F>(y), st.domain(), st.s(), a);

  std::vector<B128> wide(coeffs.size());
  for (size_t i = 0; i < coeffs.size(); ++i) wide[i] = Lane<F>::embed(coeffs[i]);
  // The shift has to be embedded along with the coefficients, otherwise the two transforms would
  // evaluate at different points.
  const Transform<B128> wt(a, Lane<F>::embed(shift));
  EXPECT_EQ(wt.basis.elements[a], Lane<F>::embed(st.basis.elements[a]));
  ntt_schedule(std::span<B128>(wide), wt.domain(), wt.s(), a);
  for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(wide[i], Lane<F>::embed(y[i])) << i;
}

TEST(LaneNtt, B32TransformEmbeddedIntoB64EqualsTheB64Transform) {
  const uint64_t a = 15;
  const std::vector<B32> coeffs = random_vector<B32>(size_t{1} << a, 41);
  const Transform<B32> st(a, lane_basis_sum(Lane<B32>::basis(), 9, a));
  std::vector<B32> y = coeffs;
  ntt_schedule(std::span<B32>(y), st.domain(), st.s(), a);
  std::vector<B64> wide(coeffs.size());
  for (size_t i = 0; i < coeffs.size(); ++i) wide[i] = embed_b32_into_b64(coeffs[i].v);
  // The offset of layer 0 is the shift itself, so embedding it gives the wide transform the
  // matching domain.
  const Transform<B64> wt(a, embed_b32_into_b64(st.offsets[0].v));
  ntt_schedule(std::span<B64>(wide), wt.domain(), wt.s(), a);
  for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(wide[i], embed_b32_into_b64(y[i].v)) << i;
}

// The B128 lane transform is AdditiveNtt::forward on values with a zero t half.
TEST(LaneNtt, B128TransformEqualsTheB256AdditiveNtt) {
  const uint64_t a = 15;
  const std::vector<B128> coeffs = random_vector<B128>(size_t{1} << a, 42);
  std::mt19937_64 g(43);
  const B128 shift = testing::random_element<B128>(g);
  const Transform<B128> st(a, shift);
  std::vector<B128> y = coeffs;
  ntt_schedule(std::span<B128>(y), st.domain(), st.s(), a);
  std::vector<B256> wide(coeffs.size());
  for (size_t i = 0; i < coeffs.size(); ++i) wide[i] = B256::from_b128(coeffs[i]);
  const AdditiveNtt ntt = AdditiveNtt::create(static_cast<uint32_t>(a)).value();
  ASSERT_TRUE(ntt.forward(wide, B256::from_b128(shift)).ok());
  for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(wide[i], B256::from_b128(y[i])) << i;
}

// Every kernel level against the bit-serial reference, for every block width
// (the narrow widths take the register-shuffling path, the odd ones the
// general loop) and ragged lengths.
template <class F>
void check_kernels_against_the_reference() {
  std::mt19937_64 g(50);
  // 1024 elements and 512 twiddles are exactly what the largest case needs: 512 blocks of half
  // width 1.
  const std::vector<F> data = random_vector<F>(1024, 51), table = random_vector<F>(512, 52);
  const F base = testing::random_element<F>(g), w = testing::random_element<F>(g);
  auto reference_run = [&](std::vector<F> d, size_t blocks, size_t half) {
    for (size_t q = 0; q < blocks; ++q)
      for (size_t j = 0; j < half; ++j) {
        F& u = d[2 * half * q + j];
        F& v = d[2 * half * q + half + j];
        u = u + detail::lane_mul_portable(base + table[q], v);
        v = v + u;
      }
    return d;
  };
  for (size_t half : {1, 2, 3, 4, 5, 6, 8, 12, 16, 24, 32, 64, 128, 256})
    for (size_t blocks : {size_t{1}, size_t{3}, 512 / half - 1, 512 / half}) {
      // Skips combinations that do not fit the data, such as three blocks of half width 256, which
      // would take 1536 elements.
      if (blocks == 0 || blocks > 512 / half) continue;
      std::vector<F> d = data;
      lane_forward_run(LaneRun<F>{d.data(), blocks, half, table.data(), base});
      // Compares the full vector, so elements behind the last block must be untouched. With half
      // width 3 the 170 blocks cover 1020 elements and leave four to check.
      ASSERT_EQ(d, reference_run(data, blocks, half)) << "half " << half << " blocks " << blocks;
    }
  for (size_t n : {1, 3, 5, 7, 15, 16, 17, 64, 100, 500}) {
    std::vector<F> u(data.begin(), data.begin() + n), v(data.begin() + 512, data.begin() + 512 + n);
    std::vector<F> eu = u, ev = v, out(n), same = u;
    for (size_t j = 0; j < n; ++j) {
      eu[j] = eu[j] + detail::lane_mul_portable(w, ev[j]);
      ev[j] = ev[j] + eu[j];
    }
    lane_mul_add(out.data(), u.data(), v.data(), n, w);
    // Here the output is also the first input, which the kernel must allow. Both lane_mul_add
    // calls come before lane_butterfly because that one overwrites u and v.
    lane_mul_add(same.data(), same.data(), v.data(), n, w);
    lane_butterfly(u.data(), v.data(), n, w);
    ASSERT_EQ(u, eu) << n;
    ASSERT_EQ(v, ev) << n;
    ASSERT_EQ(out, eu) << n;
    ASSERT_EQ(same, eu) << n;
  }
}

// The whole schedule at each level against the portable level.
template <class F>
void check_schedule_against_the_portable_level() {
  const uint64_t a = LaneNttSizes<F>::kChunkLog + 1;
  const std::vector<F> coeffs = random_vector<F>(size_t{1} << a, 60);
  std::mt19937_64 g(61);
  const Transform<F> st(a, testing::random_element<F>(g));
  // The level is shared state, so the one under test is saved, replaced while the expected result
  // is computed, and put back before the runs being checked. No assertion stands in between that
  // could return early with Portable still set.
  const KernelLevel level = kernel_level();
  std::vector<F> expected = coeffs;
  set_kernel_level(KernelLevel::Portable);
  ntt_schedule(std::span<F>(expected), st.domain(), st.s(), a);
  set_kernel_level(level);
  std::vector<F> y = coeffs;
  ntt_schedule(std::span<F>(y), st.domain(), st.s(), a);
  ASSERT_EQ(y, expected);
  // Starts as zeros, so the coefficients can reach z through the source alone.
  std::vector<F> z(coeffs.size());
  const LaneSource<F> source{&read_from_vector<F>, &coeffs};
  ntt_top_layers(std::span<F>(z), st.domain(), st.s(), a, &source);
  ntt_low_layers(std::span<F>(z), 0, lane_chunk_log<F>(a), st.domain(), st.s());
  ASSERT_EQ(z, expected);
}

// Products whose high word reaches the top degree, and every pattern of the
// bits it pushes past the field's width, against the portable product.
template <class F>
void check_extreme_products() {
  std::vector<F> values;
  for (unsigned top = 0; top < 16; ++top)
    for (int low = 0; low < 3; ++low) {
      unsigned char bytes[sizeof(F)] = {};
      if (low == 1) bytes[0] = 1;
      if (low == 2) std::memset(bytes, 0xff, sizeof(F));
      // Replaces the top four bits of the last byte and keeps the lower four from the fill
      // pattern. For B32 with top = 10 and low = 1 the bytes become 01 00 00 a0.
      bytes[sizeof(F) - 1] = static_cast<unsigned char>((bytes[sizeof(F) - 1] & 0x0f) | (top << 4));
      F x{};
      std::memcpy(&x, bytes, sizeof(F));
      values.push_back(x);
    }
  for (const F w : values) {
    std::vector<F> out(values.size()), expected(values.size());
    for (size_t j = 0; j < values.size(); ++j) expected[j] = detail::lane_mul_portable(w, values[j]);
    // The addend is a vector of zeros, which leaves the bare product in out. It is a temporary
    // that lives until the end of this statement, long enough for the call.
    lane_mul_add(out.data(), std::vector<F>(values.size()).data(), values.data(), values.size(), w);
    ASSERT_EQ(out, expected);
  }
}

using LaneKernelLevels = testing::KernelLevelTest;

TEST_P(LaneKernelLevels, ExtremeProductsAgreeWithThePortableProduct) {
  check_extreme_products<B32>();
  check_extreme_products<B64>();
  check_extreme_products<B128>();
}

TEST_P(LaneKernelLevels, B32AgreesWithTheReference) { check_kernels_against_the_reference<B32>(); }
TEST_P(LaneKernelLevels, B64AgreesWithTheReference) { check_kernels_against_the_reference<B64>(); }
TEST_P(LaneKernelLevels, B128AgreesWithTheReference) { check_kernels_against_the_reference<B128>(); }
TEST_P(LaneKernelLevels, B32ScheduleMatchesThePortableLevel) { check_schedule_against_the_portable_level<B32>(); }
TEST_P(LaneKernelLevels, B64ScheduleMatchesThePortableLevel) { check_schedule_against_the_portable_level<B64>(); }
TEST_P(LaneKernelLevels, B128ScheduleMatchesThePortableLevel) {
  check_schedule_against_the_portable_level<B128>();
}
INSTANTIATE_KERNEL_LEVELS(LaneKernelLevels);

TEST(LaneNtt, BrokenPreconditionsAreInternalFaults) {
  const Transform<B32> st(4, B32{5});
  std::vector<B32> v(16), odd(15);
  // 15 elements where log length 4 calls for 16.
  EXPECT_THROW(ntt_schedule(std::span<B32>(odd), st.domain(), st.s(), 4), InternalFault);
  EXPECT_THROW(ntt_schedule(std::span<B32>(v), st.domain(), st.s(), 65), InternalFault);
  // Three offsets for four layers.
  EXPECT_THROW(ntt_schedule(std::span<B32>(v), st.domain(), std::span<const B32>(st.offsets).first(3), 4),
               InternalFault);
  const LaneNttDomain<B32> empty{nullptr, 0, st.basis};
  EXPECT_THROW(ntt_schedule(std::span<B32>(v), empty, st.s(), 4), InternalFault);
  const LaneNttDomain<B32> domain = st.domain();
  const LaneTableTwiddles<B32> tw{st.offsets, domain};
  std::vector<B32> big(1 << 6);
  // The 64 elements form one whole top block of a six-layer group, so the length is not what is
  // wrong here. The next call has a group of three layers, but a zero in its last field.
  EXPECT_THROW(ntt_group_pass(LayerGroup{0, 6, 1}, std::span<B32>(big), 0, 1, tw), InternalFault);
  EXPECT_THROW(ntt_group_pass(LayerGroup{0, 3, 0}, std::span<B32>(big), 0, 1, tw), InternalFault);
  // A block index whose twiddle needs beta_33 of a 32-element basis.
  EXPECT_THROW(ntt_group_pass_basis(LayerGroup{0, 1, 1}, std::span<B32>(v), uint64_t{1} << 31, 1,
                                    LaneBasisTwiddles<B32>{st.offsets, st.basis}),
               InternalFault);
}

}  // namespace
}  // namespace morvat
