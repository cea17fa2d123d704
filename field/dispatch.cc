#include "field/dispatch.h"

#include <atomic>

#include "platform/cpu_features.h"

namespace morvat {
namespace {

std::atomic<KernelLevel>& active() {
  static std::atomic<KernelLevel> level{best_kernel_level()};
  return level;
}

}  // namespace

KernelLevel best_kernel_level() {
  static const KernelLevel best = [] {
    const CpuFeatures& f = cpu_features();
    if (f.has_avx512_kernels()) return KernelLevel::Avx512;
    if (f.pclmul && f.sse41) return KernelLevel::Pclmul;
    return KernelLevel::Portable;
  }();
  return best;
}

KernelLevel kernel_level() { return active().load(std::memory_order_relaxed); }

void set_kernel_level(KernelLevel level) {
  if (static_cast<int>(level) > static_cast<int>(best_kernel_level())) level = best_kernel_level();
  active().store(level, std::memory_order_relaxed);
}

}  // namespace morvat
