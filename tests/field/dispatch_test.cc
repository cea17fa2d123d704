#include "field/dispatch.h"

#include <gtest/gtest.h>

#include <alloca.h>

#include <vector>

#include "field/b256_dot.h"
#include "field/inverse.h"
#include "field/lane_ntt_butterfly.h"
#include "field/mul_batch.h"
#include "field/ntt_butterfly.h"
#include "field/tower_basis.h"
#include "field/tower_mul.h"
#include "tests/field/kernel_levels.h"

namespace morvat {
namespace {

template <class F>
bool complete(const detail::LaneKernelSet<F>& s) {
  return s.run && s.butterfly && s.mul_add;
}

// A missing initialiser would be a null entry found only when that level runs
// on some other machine: check every level's table here, run or not.
TEST(Dispatch, EveryLevelHasEveryKernel) {
  for (KernelLevel level : kAllKernelLevels) {
    SCOPED_TRACE(kernel_level_name(level));
    const KernelTable& t = kernel_table(level);
    EXPECT_EQ(t.level, level);
    ASSERT_TRUE(t.mul_batch && t.ntt_butterfly && t.lane_butterfly && t.tower && t.tower_mul && t.inverse);
    const detail::MulBatchKernels& m = *t.mul_batch;
    EXPECT_TRUE(m.mul_b128 && m.square_b128 && m.mul_b256 && m.square_b256 && m.scale_b256);
    const detail::NttButterflyKernels& n = *t.ntt_butterfly;
    EXPECT_TRUE(n.forward_run && n.inverse_run && n.mul_const_add);
    const detail::LaneButterflyKernels& l = *t.lane_butterfly;
    EXPECT_TRUE(complete(l.b32) && complete(l.b64) && complete(l.b128));
    EXPECT_TRUE(t.tower->apply128);
    EXPECT_TRUE(t.tower_mul->mul128 && t.tower_mul->mul256);
    const detail::InverseKernels& i = *t.inverse;
    EXPECT_TRUE(i.inverse8 && i.inverse16 && i.inverse32 && i.inverse64 && i.mul32 && i.inverse128 && i.inverse256);
  }
}

TEST(Dispatch, ForcingALevelSwitchesTheTableAndAnUnsupportedOneFallsBack) {
  const KernelLevel saved = kernel_level();
  EXPECT_TRUE(kernel_level_supported(KernelLevel::Portable));
  EXPECT_TRUE(kernel_level_supported(best_kernel_level()));
  for (KernelLevel level : kAllKernelLevels) {
    set_kernel_level(level);
    const KernelLevel want = kernel_level_supported(level) ? level : best_kernel_level();
    EXPECT_EQ(kernel_level(), want) << kernel_level_name(level);
    EXPECT_EQ(&kernels(), &kernel_table(want));
    if (static_cast<int>(level) > static_cast<int>(best_kernel_level())) {
      EXPECT_FALSE(kernel_level_supported(level));
    }
  }
  set_kernel_level(saved);
}

// Baseline code may receive a call's B256 result in a temporary that is only
// 16-byte aligned (g++ aligns an assignment's temporary to 16): a wide kernel
// must not store its result there with a 32-byte aligned store. Each call is
// made at two stack depths 16 bytes apart, so one of them misaligns the slot.
using DispatchResults = testing::KernelLevelTest;

[[gnu::noinline]] void assign_results(B256* out, const B256* a, const B256* b, const B128* f) {
  out[0] = dot_b256(a, b, 5);
  out[1] = dot_b128_b256(f, b, 5);
  out[2] = b256_tower_mul(a[0], b[0]);
  out[3] = b256_tower_inverse(a[1]);
}

[[gnu::noinline]] void assign_results_at_depth(size_t pad, B256* out, const B256* a, const B256* b, const B128* f) {
  volatile char* shift = static_cast<volatile char*>(alloca(pad));
  if (pad > 0) shift[0] = 0;
  assign_results(out, a, b, f);
}

TEST_P(DispatchResults, LandInTemporariesOfAnyAlignment) {
  std::vector<B256> a(5), b(5);
  std::vector<B128> f(5);
  for (uint64_t i = 0; i < 5; ++i) {
    a[i] = {{3 * i + 1, i}, {i ^ 7, 5}};
    b[i] = {{i + 11, 2 * i}, {9, i + 1}};
    f[i] = {i + 2, 3 * i};
  }
  std::vector<B256> expected(4), got(4);
  assign_results(expected.data(), a.data(), b.data(), f.data());
  for (size_t pad : {16, 32, 48, 64}) {
    assign_results_at_depth(pad, got.data(), a.data(), b.data(), f.data());
    EXPECT_EQ(got, expected) << pad;
  }
}

INSTANTIATE_KERNEL_LEVELS(DispatchResults);

}  // namespace
}  // namespace morvat
