#include "field/dispatch.h"

#include <gtest/gtest.h>

#include "field/inverse.h"
#include "field/lane_ntt_butterfly.h"
#include "field/mul_batch.h"
#include "field/ntt_butterfly.h"
#include "field/tower_basis.h"
#include "field/tower_mul.h"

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

}  // namespace
}  // namespace morvat
