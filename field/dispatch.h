#pragma once

// The one choice of kernel width for the field's hot loops (products,
// conversions, butterflies). The widest level the processor runs is chosen on
// first use; tests and benchmarks force narrower ones to compare the twins.

namespace morvat {

enum class KernelLevel {
  Portable = 0,  // no carry-less instruction: the reference twin
  Pclmul = 1,    // 128-bit PCLMULQDQ and SSE
  Avx512 = 2,    // 512-bit VPCLMULQDQ, GFNI and AVX-512
};

// The widest level this processor runs.
KernelLevel best_kernel_level();
// The level in use (the best one unless forced).
KernelLevel kernel_level();
// Forces a level; one above the best is lowered to the best. Not for use while
// other threads run field kernels.
void set_kernel_level(KernelLevel level);

}  // namespace morvat
