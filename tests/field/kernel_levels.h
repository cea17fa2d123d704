#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "field/dispatch.h"

namespace morvat::testing {

// A test run once at each kernel level: a level this processor does not run
// reports itself skipped. The level in use is restored afterwards.
class KernelLevelTest : public ::testing::TestWithParam<KernelLevel> {
 protected:
  void SetUp() override {
    if (!kernel_level_supported(GetParam()))
      GTEST_SKIP() << "kernel level " << kernel_level_name(GetParam()) << " not run by this processor";
    set_kernel_level(GetParam());
  }
  void TearDown() override { set_kernel_level(saved_); }

 private:
  KernelLevel saved_ = kernel_level();
};

inline std::string kernel_level_param_name(const ::testing::TestParamInfo<KernelLevel>& info) {
  return kernel_level_name(info.param);
}

// INSTANTIATE_KERNEL_LEVELS(Fixture) runs every TEST_P of Fixture at every level.
#define INSTANTIATE_KERNEL_LEVELS(fixture)                                                   \
  INSTANTIATE_TEST_SUITE_P(Levels, fixture, ::testing::ValuesIn(::morvat::kAllKernelLevels), \
                           ::morvat::testing::kernel_level_param_name)

// Runs the body once at each of the given kernel levels this machine has,
// then restores the level in use. For checks that compare levels with each
// other inside one test; a test of one level's kernels is a KernelLevelTest.
template <class F>
void for_each_kernel_level(F&& body, std::span<const KernelLevel> levels = kAllKernelLevels) {
  const KernelLevel saved = kernel_level();
  for (KernelLevel k : levels) {
    if (!kernel_level_supported(k)) {
      GTEST_LOG_(INFO) << kernel_level_name(k) << " skipped: not run by this processor";
      continue;
    }
    set_kernel_level(k);
    body();
  }
  set_kernel_level(saved);
}

}  // namespace morvat::testing
