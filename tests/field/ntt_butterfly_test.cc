/*
 * Checks the butterfly kernels and the multiply-by-constant kernel against plain B256 arithmetic.
 * A ButterflyRun covers consecutive blocks of 2 * half elements, each block having one twiddle,
 * and the run functions rewrite the data in place. Inputs come from fixed seeds, so a mismatch can
 * be repeated.
 */
#include "field/ntt_butterfly.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "field/mul_batch.h"
#include "tests/field/kernel_levels.h"

namespace morvat {
namespace {

B256 rnd(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }

// Run once at each kernel level; a level this processor lacks reports itself
// skipped.
using NttButterflyLevels = testing::KernelLevelTest;

TEST(NttButterfly, MultiplierProductIsTheFieldProduct) {
  std::mt19937_64 g(1);
  for (int i = 0; i < 200; ++i) {
    const B256 w = rnd(g), v = rnd(g);
    const B256Multiplier m = B256Multiplier::of(w);
    // Multiplying the two c1 parts brings in kB256K, and m01 holds w.c1 * kB256K ready for that
    // term.
    EXPECT_EQ(m.m01, w.c1 * kB256K);
    // Through the kernels: acc = 0 + w v.
    B256 acc{};
    b256_mul_const_add(&acc, &v, 1, w);
    EXPECT_EQ(acc, w * v);
  }
}

// Runs of every shape the transforms make (and odd ones: the kernels take
// blocks in pairs and elements in pairs), against the butterflies written out
// with B256::mul.
TEST_P(NttButterflyLevels, RunsMatchTheScalarButterfly) {
  std::mt19937_64 g(2);
  const struct {
    size_t blocks, half;
  } shapes[] = {{1, 1}, {2, 1}, {3, 1}, {7, 1}, {1, 2}, {5, 2}, {3, 3}, {2, 4}, {3, 4}, {4, 8}, {1, 16},
                {3, 24}, {2, 64}, {5, 5}, {1, 7}};
  for (const auto& s : shapes) {
    std::vector<B256> table(s.blocks);
    // Table entries lie in B128, so within a run the twiddles differ only in c0: block q uses
    // {base + table[q].c0, w1}.
    for (auto& t : table) t = B256::from_b128(rnd(g).c0);
    const B128 base = rnd(g).c0, w1 = rnd(g).c1;
    std::vector<B256> input(2 * s.half * s.blocks);
    for (auto& x : input) x = rnd(g);
    for (bool forward : {true, false}) {
      std::vector<B256> want = input;
      for (size_t q = 0; q < s.blocks; ++q) {
        const B256 w{base + table[q].c0, w1};
        for (size_t j = 0; j < s.half; ++j) {
          B256& u = want[2 * s.half * q + j];
          B256& v = want[2 * s.half * q + s.half + j];
          // The order matters: v takes the updated u. The inverse first recovers v by adding u,
          // then removes w * v from u, which undoes the forward step exactly.
          if (forward) {
            u += w * v;
            v += u;
          } else {
            v += u;
            u += w * v;
          }
        }
      }
      std::vector<B256> got = input;
      // The last field must equal w1 * kB256K: the caller passes that product precomputed.
      const ButterflyRun run{got.data(), s.blocks, s.half, table.data(), base, w1, w1 * kB256K};
      if (forward) {
        ntt_forward_run(run);
      } else {
        ntt_inverse_run(run);
      }
      ASSERT_EQ(got, want) << "blocks " << s.blocks << " half " << s.half << " forward " << forward;
    }
  }
}

TEST_P(NttButterflyLevels, MulConstAddAtEveryLength) {
  std::mt19937_64 g(3);
  for (size_t n : {0, 1, 2, 3, 7, 8, 9, 17, 100}) {
    const B256 w = rnd(g);
    std::vector<B256> v(n), acc(n);
    for (size_t i = 0; i < n; ++i) {
      v[i] = rnd(g);
      acc[i] = rnd(g);
    }
    std::vector<B256> want = acc;
    for (size_t i = 0; i < n; ++i) want[i] += w * v[i];
    std::vector<B256> got = acc;
    b256_mul_const_add(got.data(), v.data(), n, w);
    ASSERT_EQ(got, want) << "n " << n;
  }
}

INSTANTIATE_KERNEL_LEVELS(NttButterflyLevels);

}  // namespace
}  // namespace morvat
