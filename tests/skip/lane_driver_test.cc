/*
 * Tests the driver that takes blocks of 2^k values on a subspace and extends them to n cosets,
 * with one independent block in each lane. Input is packed by row, while output is grouped by
 * lane, then coset, then row. random_block builds the transform, the plan and the input;
 * naive_extension takes its points and shifts from the same plan and evaluates them slowly, so
 * both sides work on the same cosets. The remaining tests cover length checks, the transposing
 * unpack, the byte product and the tables inside a plan.
 */
#include "skip/lane_driver.h"

#include <gtest/gtest.h>

#include "field/small_lane_butterfly.h"

#include "skip_reference.h"
#include "tests/field/kernel_levels.h"

namespace morvat {
namespace {

using testing::LagrangeReference;
using testing::RandomElements;

// One test case: 2^k packed rows, each with a value for every lane, and the plan that extends
// them.
template <class F>
struct Block {
  std::vector<PackedLanes<F>> input;
  ExtensionPlan<F> plan;
};

// Here k is the base-2 logarithm of the block length and n the number of cosets, each with a
// random offset.
template <class F>
Block<F> random_block(RandomElements& rng, uint32_t k, uint64_t n) {
  const SkipBaseTransform<F> base = skip_base_transform<F>(k).value();
  std::vector<F> offsets(n);
  for (F& o : offsets) o = rng.lane<F>();
  Block<F> b{std::vector<PackedLanes<F>>(size_t{1} << k), ExtensionPlan<F>::with_cosets(base, offsets, n).value()};
  for (PackedLanes<F>& p : b.input)
    for (F& v : p.lane) v = rng.lane<F>();
  return b;
}

// Every lane's block read as values on the subspace and evaluated directly on
// each coset.
template <class F>
std::vector<F> naive_extension(const Block<F>& b) {
  constexpr size_t W = PackedLanes<F>::kLanes;
  const uint32_t k = b.plan.k;
  const size_t block = size_t{1} << k;
  const std::vector<F> points = testing::subspace_points<F>(std::span<const F>(b.plan.basis.data(), k), k);
  const LagrangeReference<F> lagrange(points);
  std::vector<F> out(W * b.plan.n * block);
  for (size_t l = 0; l < W; ++l) {
    std::vector<F> ys(block);
    for (size_t r = 0; r < block; ++r) ys[r] = b.input[r].lane[l];
    for (uint64_t c = 0; c < b.plan.n; ++c) {
      // Chains lie one after another with k entries each, and the first entry is the coset's
      // offset itself. With k = 4, coset 2 starts at chains[8].
      const F shift = b.plan.chains[c * k];
      // For k = 4 and n = 3 a lane takes 48 cells, so lane 1, coset 2, row 5 is at 48 + 32 + 5 =
      // 85.
      for (size_t r = 0; r < block; ++r) out[l * b.plan.n * block + c * block + r] = lagrange.at(ys, shift + points[r]);
    }
  }
  return out;
}

// The fixture holds nothing; it only carries the lane type, so that each typed test runs once for
// each of the five fields.
template <class F>
class LaneDriverTest : public ::testing::Test {};
using LaneFields = ::testing::Types<B8, B16, B32, B64, B128>;
TYPED_TEST_SUITE(LaneDriverTest, LaneFields);

TYPED_TEST(LaneDriverTest, MatchesDirectLagrangeExtensionAtEveryLevel) {
  using F = TypeParam;
  RandomElements rng(F::kBits * 131);
  // The sizes also have to suit B8, which has only 256 elements.
  for (uint32_t k : {1u, 2u, 3u, 4u, 6u, 7u}) {
    const Block<F> b = random_block<F>(rng, k, 3);
    // Computed once, outside the loop over the kernel levels; each level must reproduce the same
    // cells.
    const std::vector<F> expected = naive_extension(b);
    testing::for_each_kernel_level([&] {
      // Two blocks of scratch, the least the driver takes: for k = 4 it asks for 32.
      std::vector<PackedLanes<F>> scratch(2 << k);
      // The three extra cells show that a longer output is accepted and that nothing is written
      // past the last needed cell.
      std::vector<F> out(expected.size() + 3);
      const F sentinel = rng.lane<F>();
      for (size_t i = expected.size(); i < out.size(); ++i) out[i] = sentinel;
      ASSERT_TRUE((skip_lane_driver<F>(b.plan, b.input, scratch, out).ok()));
      for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(out[i], expected[i]) << "k=" << k << " cell " << i << " level " << kernel_level_name(kernel_level());
      for (size_t i = expected.size(); i < out.size(); ++i) EXPECT_EQ(out[i], sentinel);
    });
  }
}

TYPED_TEST(LaneDriverTest, ConstantBlocksAndLaneIndependence) {
  using F = TypeParam;
  constexpr size_t W = PackedLanes<F>::kLanes;
  RandomElements rng(F::kBits * 7 + 1);
  const uint32_t k = 5;
  Block<F> b = random_block<F>(rng, k, 2);
  // With k = 5 a block has 32 rows, so two cosets give 64 cells per lane; the literal 64 below is
  // that lane stride.
  const size_t cells = W * 2 * 32;
  std::vector<PackedLanes<F>> scratch(64);
  std::vector<F> out(cells), again(cells);
  // Equal rows in lane l extend to that value everywhere; zero lanes to zero.
  PackedLanes<F> row;
  // Odd lanes are zero between random even ones, so a value leaking into a neighbour is seen.
  for (size_t l = 0; l < W; ++l) row.lane[l] = l % 2 == 0 ? rng.lane<F>() : F{};
  // Equal values on the whole subspace interpolate to a constant polynomial, which takes the same
  // value on each coset.
  std::fill(b.input.begin(), b.input.end(), row);
  ASSERT_TRUE(skip_lane_driver<F>(b.plan, b.input, scratch, out).ok());
  for (size_t l = 0; l < W; ++l)
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(out[l * 64 + i], row.lane[l]) << l << " " << i;
  // Changing lane 0 of one row changes only lane 0's region.
  b = random_block<F>(rng, k, 2);
  ASSERT_TRUE(skip_lane_driver<F>(b.plan, b.input, scratch, out).ok());
  b.input[9].lane[0] = b.input[9].lane[0] + F::one();
  ASSERT_TRUE(skip_lane_driver<F>(b.plan, b.input, scratch, again).ok());
  bool lane0_changed = false;
  for (size_t i = 0; i < cells; ++i) {
    // One changed cell is enough for lane 0. If a coset falls on the subspace itself, only the
    // cell of row 9's point changes there.
    if (i < 64) lane0_changed |= out[i] != again[i];
    else ASSERT_EQ(out[i], again[i]) << i;
  }
  EXPECT_TRUE(lane0_changed);
}

TYPED_TEST(LaneDriverTest, LengthChecksComeFirstAndWriteNothing) {
  using F = TypeParam;
  constexpr uint64_t W = PackedLanes<F>::kLanes;
  RandomElements rng(3);
  const uint32_t k = 4;
  const Block<F> b = random_block<F>(rng, k, 2);
  std::vector<PackedLanes<F>> scratch(32), short_scratch(31);
  std::vector<PackedLanes<F>> long_input(b.input);
  long_input.push_back({});
  const std::vector<PackedLanes<F>> short_input(b.input.begin(), b.input.end() - 1);
  const uint64_t need = W * 2 * 16;
  std::vector<F> out(need), short_out(need - 1);
  const F mark = F::one();
  std::fill(out.begin(), out.end(), mark);
  std::fill(short_out.begin(), short_out.end(), mark);
  using K = SkipLaneError::Kind;
  // Success becomes a default error, so a single comparison serves for both outcomes.
  auto err = [](const Result<void, SkipLaneError>& r) { return r.ok() ? SkipLaneError{} : r.error(); };
  // All three spans are too short and the block length is the one reported, so the input is
  // checked first. The error carries the required length and then the given one, 16 and 15.
  EXPECT_EQ(err(skip_lane_driver<F>(b.plan, short_input, short_scratch, short_out)), (SkipLaneError{K::BlockLength, 16, 15}));
  EXPECT_EQ(err(skip_lane_driver<F>(b.plan, long_input, scratch, out)), (SkipLaneError{K::BlockLength, 16, 17}));
  // The output is too short as well, but scratch is checked before it.
  EXPECT_EQ(err(skip_lane_driver<F>(b.plan, b.input, short_scratch, short_out)), (SkipLaneError{K::ScratchTooShort, 32, 31}));
  EXPECT_EQ(err(skip_lane_driver<F>(b.plan, b.input, scratch, short_out)), (SkipLaneError{K::OutputTooShort, need, need - 1}));
  for (F v : out) EXPECT_EQ(v, mark);
  for (F v : short_out) EXPECT_EQ(v, mark);

  // No cosets: nothing asked, nothing written.
  ExtensionPlan<F> empty = b.plan;
  empty.chains.clear();
  empty.n = 0;
  std::vector<F> none;
  EXPECT_TRUE(skip_lane_driver<F>(empty, b.input, scratch, none).ok());
  // A trailing partial chain is ignored.
  ExtensionPlan<F> partial = b.plan;
  // Six entries: one whole chain of four and two entries of the next. Only n = 1 coset may be
  // extended.
  partial.chains.resize(k + 2);
  partial.n = 1;
  std::vector<F> one_coset(W * 16), full(need);
  ASSERT_TRUE(skip_lane_driver<F>(partial, b.input, scratch, one_coset).ok());
  ASSERT_TRUE(skip_lane_driver<F>(b.plan, b.input, scratch, full).ok());
  for (uint64_t l = 0; l < W; ++l)
    for (uint64_t r = 0; r < 16; ++r) EXPECT_EQ(one_coset[l * 16 + r], full[l * 32 + r]);
  // k = 0 is a broken plan.
  ExtensionPlan<F> zero = b.plan;
  zero.k = 0;
  // A broken plan throws, while wrong span lengths come back as error values.
  EXPECT_THROW((void)skip_lane_driver<F>(zero, b.input, scratch, out), InternalFault);
}

// One-hot blocks extend to the row indicators the skip round uses as
// selectors: their sum over the rows is the constant 1.
TEST(LaneDriver, OneHotBlocksSumToOne) {
  const SkipBaseTransform<B16> base = skip_base_transform<B16>(4).value();
  const B16 offsets[] = {B16{0x1234}, B16{0x0777}};
  const ExtensionPlan<B16> plan = ExtensionPlan<B16>::with_cosets(base, offsets, 2).value();
  std::vector<B16> sum(2 * 16);
  for (size_t s = 0; s < 16; ++s) {
    std::vector<PackedLanes<B16>> input(16);
    // Row s of lane 0 is one and all else is zero, so the output is the Lagrange basis polynomial
    // of row s on both cosets.
    input[s].lane[0] = B16::one();
    std::vector<PackedLanes<B16>> scratch(32);
    // Eight B16 lanes of 2 * 16 = 32 cells each. Lane 0 fills the first 32; the rest belong to
    // zero lanes and must stay zero.
    std::vector<B16> out(8 * 32);
    ASSERT_TRUE(skip_lane_driver<B16>(plan, input, scratch, out).ok());
    // Extension is linear, so adding the sixteen outputs gives the extension of a block of ones.
    for (size_t i = 0; i < 32; ++i) sum[i] = sum[i] + out[i];
    for (size_t i = 32; i < out.size(); ++i) ASSERT_EQ(out[i], B16{});
  }
  for (B16 v : sum) EXPECT_EQ(v, B16::one());
}

TEST(LaneDriver, UnpackTransposed) {
  PackedLanes<B32> elements[3];
  for (uint32_t i = 0; i < 3; ++i)
    for (uint32_t l = 0; l < 4; ++l) elements[i].lane[l] = B32{10 * i + l};
  // The stride of 5 is larger than the 3 elements, so two cells per lane must keep the 99.
  std::vector<B32> out(4 * 5, B32{99});
  PackableField<B32>::unpack_transposed(elements, 3, out, 5);
  for (uint32_t l = 0; l < 4; ++l) {
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(out[l * 5 + i], B32{10 * i + l});
    for (uint32_t i = 3; i < 5; ++i) EXPECT_EQ(out[l * 5 + i], B32{99});
  }
  // A stride below the element count would make neighbouring lanes overlap, so it is refused.
  EXPECT_THROW(PackableField<B32>::unpack_transposed(elements, 3, out, 2), InternalFault);
  // Seventeen cells, while the last write would go to index 3 * 5 + 2 = 17, just past the end.
  std::vector<B32> short_out(3 * 5 + 2);
  EXPECT_THROW(PackableField<B32>::unpack_transposed(elements, 3, short_out, 5), InternalFault);
}

// Multiplies without carries and then reduces by 0x11b from the highest bit down, since each step
// only alters bits at or below the one it clears. For 0x80 times 2 the product is 0x100, and one
// step leaves 0x1b.
uint8_t schoolbook_b8(uint8_t a, uint8_t b) {
  uint16_t acc = 0;
  for (int i = 0; i < 8; ++i)
    if ((b >> i) & 1) acc ^= static_cast<uint16_t>(a << i);
  for (int bit = 15; bit >= 8; --bit)
    if ((acc >> bit) & 1) acc ^= static_cast<uint16_t>(0x11b << (bit - 8));
  return static_cast<uint8_t>(acc);
}

// Checks three implementations, nibble, portable and the operator, on all 65536 pairs.
TEST(LaneDriver, B8NibbleProductIsTheSchoolbookProduct) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      const uint8_t expected = schoolbook_b8(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
      ASSERT_EQ(b8_mul_nibble(B8{static_cast<uint8_t>(a)}, B8{static_cast<uint8_t>(b)}).v, expected) << a << " " << b;
      ASSERT_EQ(detail::lane_mul_portable(B8{static_cast<uint8_t>(a)}, B8{static_cast<uint8_t>(b)}).v, expected);
      ASSERT_EQ((B8{static_cast<uint8_t>(a)} * B8{static_cast<uint8_t>(b)}).v, expected);
    }
  }
}

TEST(ExtensionPlan, ChainsAndTables) {
  const SkipBaseTransform<B32> base1 = skip_base_transform<B32>(1).value();
  ASSERT_EQ(base1.twiddles.size(), 1u);
  EXPECT_EQ(base1.twiddles[0], B32{});
  const B32 offsets[] = {B32{0}, B32{1}, B32{0xdeadbeef}};
  // With k = 1 a chain has a single entry, so the chains are just the offsets.
  const ExtensionPlan<B32> p1 = ExtensionPlan<B32>::with_cosets(base1, offsets, 3).value();
  EXPECT_EQ(p1.chains, (std::vector<B32>{B32{0}, B32{1}, B32{0xdeadbeef}}));

  const SkipBaseTransform<B32> base = skip_base_transform<B32>(12).value();
  EXPECT_EQ(base.twiddles.size(), 1024u);  // capped at 2^10
  for (size_t j = 0; j < base.twiddles.size(); ++j) {
    // Twiddle j is the sum of the basis elements picked by its bits, counted from basis[1]: j = 5
    // gives basis[1] + basis[3]. basis[0] takes no part.
    B32 expected{};
    for (unsigned b = 0; b < 10; ++b)
      if ((j >> b) & 1) expected = expected + base.basis[1 + b];
    ASSERT_EQ(base.twiddles[j], expected) << j;
  }
  const ExtensionPlan<B32> p = ExtensionPlan<B32>::with_cosets(base, offsets, 3).value();
  ASSERT_EQ(p.chains.size(), 36u);
  // Zero stays zero; one squares to zero after one step.
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(p.chains[i], B32{});
  EXPECT_EQ(p.chains[12], B32{1});
  for (size_t i = 13; i < 24; ++i) EXPECT_EQ(p.chains[i], B32{});
  B32 o{0xdeadbeef};
  for (size_t i = 24; i < 36; ++i) {
    EXPECT_EQ(p.chains[i], o);
    // Each link is o * o + o. In characteristic two this sends o and o + 1 to the same value,
    // which is why a chain starting at 1 drops to 0.
    o = o * o + o;
  }
  // Four cosets are asked for with only three offsets given.
  EXPECT_THROW((void)ExtensionPlan<B32>::with_cosets(base, offsets, 4), InternalFault);

  // The list of a skip round: plan j holds the first j + 1 chains.
  Result<std::vector<ExtensionPlan<B32>>> list = skip_extension_plans<B32>(base, offsets, 4);
  ASSERT_TRUE(list.ok());
  // The argument 4 gives three plans, one fewer than the count: they hold 12, 24 and 36 chain
  // entries. Counts 1 and 2 below therefore give no plan and one plan.
  ASSERT_EQ(list.value().size(), 3u);
  for (size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(list.value()[j].n, j + 1);
    // Compares only as many entries as the shorter plan holds, so it is a prefix test against the
    // full plan.
    EXPECT_TRUE(std::equal(list.value()[j].chains.begin(), list.value()[j].chains.end(), p.chains.begin()));
  }
  EXPECT_TRUE(skip_extension_plans<B32>(base, offsets, 1).value().empty());
  EXPECT_EQ(skip_extension_plans<B32>(base, offsets, 2).value().size(), 1u);

  // B8 has dimension 8 over the bits, so nine independent basis elements do not exist.
  EXPECT_FALSE(skip_base_transform<B8>(9).has_value());
  EXPECT_FALSE(skip_base_transform<B16>(0).has_value());
  // Possible although 2^63 points could never be stored: the twiddle table is capped, and the
  // transform does not list the points.
  EXPECT_TRUE(skip_base_transform<B64>(63).has_value());
}

}  // namespace
}  // namespace morvat
