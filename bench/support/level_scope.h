// A benchmark run at the kernel level one of its arguments names.
#pragma once

#include <benchmark/benchmark.h>

#include "field/dispatch.h"

namespace morvat::bench {

// Sets the kernel level of arg `index` for the scope, then restores the one
// before; false (and the run skipped) for a level this processor does not run.
class LevelScope {
 public:
  explicit LevelScope(benchmark::State& state, int index = 0) : saved_(kernel_level()) {
    const auto level = static_cast<KernelLevel>(state.range(index));
    ok_ = kernel_level_supported(level);
    if (!ok_) {
      state.SkipWithError("kernel level not run by this processor");
      return;
    }
    set_kernel_level(level);
    state.SetLabel(kernel_level_name(level));
  }
  ~LevelScope() { set_kernel_level(saved_); }
  LevelScope(const LevelScope&) = delete;
  LevelScope& operator=(const LevelScope&) = delete;
  bool ok() const { return ok_; }

 private:
  KernelLevel saved_;
  bool ok_ = false;
};

}  // namespace morvat::bench
