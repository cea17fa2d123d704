/*
 * Checks the per-column scratch that carries values and slopes from one sumcheck point to the
 * next, the helper that takes first values out of paired lists, and a small kernel built on that
 * scratch. The scratch tests recompute y0 + t (y0 + y1) directly and compare it with what the
 * scratch reached step by step. The kernel test gives the same column pairs to the kernel and,
 * extended to each point, to the arena evaluator, and both must reach the same batched sum. Column
 * pairs are indexed by source number, while scratch values are indexed by position in the column
 * list.
 */
#include "program/inline_kernel.h"

#include <gtest/gtest.h>

#include <random>

#include "field/tower_basis.h"
#include "program/ast_evaluator.h"
#include "program/constraint_ast.h"

namespace morvat {
namespace {

B256 random_b256(std::mt19937_64& rng) { return B256{{rng(), rng()}, {rng(), rng()}}; }
B256Pair random_pair(std::mt19937_64& rng) { return {random_b256(rng), random_b256(rng)}; }

// Interpolation node x_k: the element whose tower form is the integer k, so
// x_(2m+1) = x_(2m) + 1.
B256 node(uint64_t k) { return tower_to_poly(B256{{k, 0}, {0, 0}}); }

std::vector<B256Pair> sumcheck_points(size_t count) {
  std::vector<B256Pair> points;
  for (size_t k = 0; k < count; ++k) points.push_back({node(k), node(k)});
  return points;
}

// The low six address bits are zero exactly for multiples of 64: address 128 passes, while 96
// leaves 32 and fails.
bool is_aligned64(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 63) == 0; }

TEST(KernelScratch, PositionMapAndZeroedArrays) {
  const std::vector<uint32_t> columns = {2, 5, 9};
  KernelScratch s(columns);
  ASSERT_EQ(s.position_map().size(), 10u);
  // The map is indexed by source number and is as long as the largest column plus one, here 10.
  // Column 5 maps to 1 and column 9 to 2. Gaps also hold 0, the same entry as column 2, so a 0 in
  // the map does not prove that a column is listed.
  const std::vector<uint32_t> expected = {0, 0, 0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_EQ(std::vector<uint32_t>(s.position_map().begin(), s.position_map().end()), expected);
  EXPECT_EQ(s.position(9), 2u);
  ASSERT_EQ(s.values().size(), 3u);
  ASSERT_EQ(s.slopes().size(), 3u);
  for (const B256Pair& v : s.values()) EXPECT_TRUE(v.first.is_zero() && v.second.is_zero());
  for (const B256Pair& v : s.slopes()) EXPECT_TRUE(v.first.is_zero() && v.second.is_zero());
  EXPECT_TRUE(is_aligned64(s.values().data()));
  EXPECT_TRUE(is_aligned64(s.slopes().data()));
  EXPECT_THROW(s.position(10), InternalFault);
}

TEST(KernelScratch, EmptyColumnList) {
  // With no columns there is no largest one to size the map from, and the expected length is zero,
  // not one.
  KernelScratch s(std::span<const uint32_t>{});
  EXPECT_TRUE(s.values().empty());
  EXPECT_TRUE(s.slopes().empty());
  EXPECT_TRUE(s.position_map().empty());
}

TEST(KernelScratch, PointsZeroOneXAndXPlusOne) {
  std::mt19937_64 rng(1);
  const B256 x = random_b256(rng);
  const std::vector<B256Pair> points = {{B256::zero(), B256::zero()},
                                        {B256::one(), B256::one()},
                                        {x, x},
                                        {x + B256::one(), x + B256::one()}};
  const std::vector<uint32_t> columns = {0, 2};
  // Three pairs for two columns, because pairs are looked up by source number. Pair 1 is random as
  // well, so reading by position would give a wrong value for column 2.
  std::vector<ColumnPair> pairs(3);
  for (auto& p : pairs) p = {random_pair(rng), random_pair(rng)};
  KernelScratch s(columns);
  // A fresh scratch can start at point 2 directly; points 0 and 1 need no earlier call.
  s.accumulate(columns, pairs, points, 2);
  for (size_t i = 0; i < columns.size(); ++i) {
    const ColumnPair& y = pairs[columns[i]];
    EXPECT_EQ(s.values()[i].first, y.y0.first + x * (y.y0.first + y.y1.first));
    EXPECT_EQ(s.values()[i].second, y.y0.second + x * (y.y0.second + y.y1.second));
  }
  // Continues from the state left at point 2. Since x1 = x + 1, each value differs from the
  // previous one by exactly one y0 + y1.
  s.accumulate(columns, pairs, points, 3);
  const B256 x1 = x + B256::one();
  for (size_t i = 0; i < columns.size(); ++i) {
    const ColumnPair& y = pairs[columns[i]];
    EXPECT_EQ(s.values()[i].first, y.y0.first + x1 * (y.y0.first + y.y1.first));
    EXPECT_EQ(s.values()[i].second, y.y0.second + x1 * (y.y0.second + y.y1.second));
  }
}

// The values reached step by step equal the multilinear extension
// y0 + t (y0 + y1) evaluated directly at every interpolation node.
TEST(KernelScratch, AccumulateMatchesDirectExtension) {
  std::mt19937_64 rng(2);
  const std::vector<B256Pair> points = sumcheck_points(16);
  const std::vector<uint32_t> columns = {1, 3, 4, 8, 11};
  std::vector<ColumnPair> pairs(12);
  for (auto& p : pairs) p = {random_pair(rng), random_pair(rng)};
  KernelScratch s(columns);
  for (size_t k = 0; k < points.size(); ++k) {
    // Unlike accumulate, which faults at point 1, bring_to_point is called here from k = 0 upward
    // and must give the right values at the first two points too.
    s.bring_to_point(columns, pairs, points, k);
    for (size_t i = 0; i < columns.size(); ++i) {
      const ColumnPair& y = pairs[columns[i]];
      const B256 t0 = points[k].first, t1 = points[k].second;
      ASSERT_EQ(s.values()[i].first, y.y0.first + t0 * (y.y0.first + y.y1.first)) << "k=" << k;
      ASSERT_EQ(s.values()[i].second, y.y0.second + t1 * (y.y0.second + y.y1.second)) << "k=" << k;
    }
  }
}

TEST(KernelScratch, OutOfRangeInputsAreFaults) {
  const std::vector<uint32_t> columns = {0, 4};
  std::vector<ColumnPair> pairs(4);  // source 4 has no pair
  const std::vector<B256Pair> points = sumcheck_points(3);
  KernelScratch s(columns);
  EXPECT_THROW(s.accumulate(columns, pairs, points, 2), InternalFault);
  std::vector<ColumnPair> enough(5);
  // Index 2 is one past a list of two points. The pairs suffice here, so the point index alone
  // causes the fault.
  EXPECT_THROW(s.accumulate(columns, enough, sumcheck_points(2), 2), InternalFault);
  EXPECT_THROW(s.accumulate(columns, enough, sumcheck_points(4), 4), InternalFault);
  // Point 1 exists in the list, but accumulate accepts points from index 2 on.
  EXPECT_THROW(s.accumulate(columns, enough, points, 1), InternalFault);
  const std::vector<uint32_t> longer = {0, 1, 2};
  // The scratch was built for two columns, so a list of three is refused even though sources 0, 1
  // and 2 have pairs.
  EXPECT_THROW(s.accumulate(longer, enough, points, 2), InternalFault);
}

TEST(CollectValuePairs, FirstValueOfEachList) {
  std::mt19937_64 rng(3);
  std::vector<std::pair<std::vector<B256>, std::vector<B256>>> records(3);
  for (auto& r : records) {
    // Two values in the first list, so taking a value other than the first would show.
    r.first = {random_b256(rng), random_b256(rng)};
    r.second = {random_b256(rng)};
  }
  const std::vector<B256Pair> out = collect_value_pairs(records);
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].first, records[i].first[0]);
    EXPECT_EQ(out[i].second, records[i].second[0]);
  }
  EXPECT_TRUE(collect_value_pairs({}).empty());
  // One empty list in one record is enough to fault the whole call.
  records[1].second.clear();
  EXPECT_THROW(collect_value_pairs(records), InternalFault);
}

// A kernel for the constraints root 0 = a b + c and root 1 = a + 1, over the
// column sources of a, b, c (claim slots 1, 4, 6), written against the shared
// scratch, the way the chiplet kernels are.
class ToyKernel : public InlineKernel {
 public:
  ToyKernel(const B256& alpha0, const B256& alpha1) : alpha0_(alpha0), alpha1_(alpha1) {}

  // Adds into out[k] for k from first up to the smaller of n and out.size(), so the caller must
  // hand in zeroed entries to get plain sums. Entries outside that range are left untouched.
  void evaluate(std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t n,
                std::span<B256Pair> out, size_t first, InlineScratch& scratch) const override {
    // The label becomes the message of the fault raised when the scratch has another type.
    KernelScratch& s = scratch_cast<KernelScratch>(scratch, "kx01");
    for (size_t k = first; k < n && k < out.size(); ++k) {
      s.bring_to_point(columns_, pairs, points, k);
      const auto v = s.values();
      const B256Pair& a = v[s.position(1)];
      const B256Pair& b = v[s.position(4)];
      const B256Pair& c = v[s.position(6)];
      for (int lane = 0; lane < 2; ++lane) {
        const auto get = [lane](const B256Pair& p) { return lane == 0 ? p.first : p.second; };
        const B256 r = alpha0_ * (get(a) * get(b) + get(c)) + alpha1_ * (get(a) + B256::one());
        (lane == 0 ? out[k].first : out[k].second) += r;
      }
    }
  }
  std::pair<uint64_t, uint64_t> root_range() const override { return {0, 3}; }
  std::span<const uint32_t> columns() const override { return columns_; }
  std::unique_ptr<InlineScratch> make_scratch() const override {
    return std::make_unique<KernelScratch>(columns_);
  }

 private:
  // The order here fixes the scratch positions: source 4 sits at position 1. The scratch and
  // bring_to_point must get this same list.
  std::vector<uint32_t> columns_ = {1, 4, 6};
  B256 alpha0_, alpha1_;
};

class ForeignScratch : public InlineScratch {};

TEST(InlineKernel, DefaultBodiesAndForeignScratch) {
  const ToyKernel k(B256::one(), B256::one());
  EXPECT_FALSE(k.supports_packed(0, nullptr, 0));
  EXPECT_EQ(k.skip_kernel(), nullptr);
  std::vector<B256> output(4, B256::one());
  PackedRoundArgs args;
  // Ones instead of zeros, so that a default body which cleared or added to the output would be
  // noticed.
  args.output = output;
  k.evaluate_packed(args);
  for (const B256& v : output) EXPECT_EQ(v, B256::one());

  ForeignScratch foreign;
  std::vector<ColumnPair> pairs(7);
  std::vector<B256Pair> out(16);
  const std::vector<B256Pair> points = sumcheck_points(3);
  try {
    // Pairs, points and output are all large enough for three points, which leaves the scratch
    // type as the cause of the fault.
    k.evaluate(pairs, points, 3, out, 0, foreign);
    FAIL() << "expected a fault";
  } catch (const InternalFault& f) {
    EXPECT_EQ(f.message(), "kx01");
  }
}

// The kernel's sums at every point equal the arena evaluated directly on the
// cells extended to that point.
TEST(InlineKernel, ToyKernelAgreesWithTheArena) {
  std::mt19937_64 rng(4);
  const B256 alpha = random_b256(rng);
  ConstraintAst ast;
  const uint32_t a = ast.intern_cell(0, false), b = ast.intern_cell(1, false), c = ast.intern_cell(2, false);
  ast.add_root(ast.push(AstNode::add(ast.push(AstNode::mul(a, b)), c)));
  ast.add_root(ast.push(AstNode::add(a, ast.push(AstNode::constant(B256::one())))));
  const auto ev = AstEvaluator::create(ast);
  ASSERT_TRUE(ev.ok());

  // Weights one and alpha are the powers alpha^0 and alpha^1 that the batched evaluation gives to
  // the two roots.
  const ToyKernel kernel(B256::one(), alpha);
  auto scratch = kernel.make_scratch();
  std::vector<ColumnPair> pairs(7);
  for (auto& p : pairs) p = {random_pair(rng), random_pair(rng)};
  const std::vector<B256Pair> points = sumcheck_points(16);
  // The same scratch serves all three passes, so each pass after the first starts from the state
  // left at point 8 and must still begin correctly at its own first point.
  for (size_t first : {0, 1, 2}) {
    std::vector<B256Pair> out(16);
    // n is 9 while points and out hold 16, so entries 9 to 15 must stay zero.
    kernel.evaluate(pairs, points, 9, out, first, *scratch);
    for (size_t k = 0; k < 16; ++k) {
      if (k < first || k >= 9) {
        EXPECT_TRUE(out[k].first.is_zero() && out[k].second.is_zero());
        continue;
      }
      for (int lane = 0; lane < 2; ++lane) {
        const auto get = [lane](const B256Pair& p) { return lane == 0 ? p.first : p.second; };
        const B256 t = get(points[k]);
        std::vector<B256> cur(3);
        // Arena columns 0, 1 and 2 stand for sources 1, 4 and 6.
        const uint32_t slots[3] = {1, 4, 6};
        for (int col = 0; col < 3; ++col) {
          const B256 y0 = get(pairs[slots[col]].y0), y1 = get(pairs[slots[col]].y1);
          cur[col] = y0 + t * (y0 + y1);
        }
        const B256 direct = ev.value().evaluate_batched({cur, {}}, alpha);
        EXPECT_EQ(get(out[k]), direct) << "k=" << k << " lane=" << lane;
      }
    }
  }
}

}  // namespace
}  // namespace morvat
