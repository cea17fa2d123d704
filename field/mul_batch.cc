#include "field/mul_batch.h"

#include <atomic>

#include "platform/cpu_features.h"

namespace morvat {
namespace {

const detail::MulBatchKernels* kernels_for(KernelLevel level) {
  switch (level) {
    case KernelLevel::Portable:
      return &detail::kMulBatchPortable;
    case KernelLevel::Pclmul:
      return &detail::kMulBatchPclmul;
    case KernelLevel::Avx512:
      return &detail::kMulBatchAvx512;
  }
  return &detail::kMulBatchPortable;
}

std::atomic<const detail::MulBatchKernels*>& active() {
  static std::atomic<const detail::MulBatchKernels*> kernels{kernels_for(best_kernel_level())};
  return kernels;
}

const detail::MulBatchKernels& k() { return *active().load(std::memory_order_relaxed); }

}  // namespace

KernelLevel best_kernel_level() {
  const CpuFeatures& f = cpu_features();
  if (f.has_avx512_kernels()) return KernelLevel::Avx512;
  if (f.pclmul) return KernelLevel::Pclmul;
  return KernelLevel::Portable;
}

KernelLevel kernel_level() {
  const auto* cur = active().load(std::memory_order_relaxed);
  if (cur == &detail::kMulBatchAvx512) return KernelLevel::Avx512;
  if (cur == &detail::kMulBatchPclmul) return KernelLevel::Pclmul;
  return KernelLevel::Portable;
}

void set_kernel_level(KernelLevel level) {
  if (static_cast<int>(level) > static_cast<int>(best_kernel_level())) level = best_kernel_level();
  active().store(kernels_for(level), std::memory_order_relaxed);
}

void mul_b128_batch(const B128* a, const B128* b, B128* out, size_t n) { k().mul_b128(a, b, out, n); }
void square_b128_batch(const B128* a, B128* out, size_t n) { k().square_b128(a, out, n); }
void mul_b256_batch(const B256* a, const B256* b, B256* out, size_t n) { k().mul_b256(a, b, out, n); }
void square_b256_batch(const B256* a, B256* out, size_t n) { k().square_b256(a, out, n); }
void scale_b256_batch(const B256* a, const B256& s, B256* out, size_t n) { k().scale_b256(a, s, out, n); }

}  // namespace morvat
