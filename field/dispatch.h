#pragma once

// The one dispatch point of the field's hot loops (products, conversions,
// butterflies, inverses). Every kernel family has one entry in `KernelTable`;
// each level has one table, and the widest level the processor runs is chosen
// on first use. Tests and benchmarks force narrower levels to compare the
// twins.
//
// Adding a kernel family: declare its struct of entry points below, define one
// instance per level beside its kernels, and add the member and one
// initialiser per level in dispatch.cc. A level may reuse a narrower level's
// instance. Adding a level: an enumerator, its CPU check and its table in
// dispatch.cc.

namespace morvat {

enum class KernelLevel {
  Portable = 0,  // no carry-less instruction: the reference twin
  Pclmul = 1,    // 128-bit PCLMULQDQ, SSE4.1 and SSSE3 byte shuffles
  Avx2 = 2,      // AVX2 with 256-bit VPCLMULQDQ (two 128-bit lanes a register); no GFNI
  Avx512 = 3,    // 512-bit VPCLMULQDQ, GFNI and AVX-512
};

inline constexpr KernelLevel kAllKernelLevels[] = {KernelLevel::Portable, KernelLevel::Pclmul, KernelLevel::Avx2,
                                                   KernelLevel::Avx512};

// "portable", "pclmul", "avx2", "avx512".
const char* kernel_level_name(KernelLevel level);

namespace detail {
struct MulBatchKernels;
struct NttButterflyKernels;
struct LaneButterflyKernels;
struct TowerKernels;
struct TowerMulKernels;
struct InverseKernels;
struct SmallLaneKernels;
struct AesKernels;
struct DotKernels;
}  // namespace detail

// The entry points of one level, one member a kernel family.
struct KernelTable {
  KernelLevel level;
  const detail::MulBatchKernels* mul_batch;
  const detail::NttButterflyKernels* ntt_butterfly;
  const detail::LaneButterflyKernels* lane_butterfly;
  const detail::TowerKernels* tower;
  const detail::TowerMulKernels* tower_mul;
  const detail::InverseKernels* inverse;
  const detail::SmallLaneKernels* small_lane;
  const detail::AesKernels* aes;
  const detail::DotKernels* dot;
};

// The table of a level, whether or not this processor runs it.
const KernelTable& kernel_table(KernelLevel level);
// The table in use.
const KernelTable& kernels();

// Whether this processor (and its OS) runs the level's kernels.
bool kernel_level_supported(KernelLevel level);
// The widest level this processor runs.
KernelLevel best_kernel_level();
// The level in use (the best one unless forced).
KernelLevel kernel_level();
// Forces a level; one the processor does not run is lowered to the best. Not
// for use while other threads run field kernels.
void set_kernel_level(KernelLevel level);

}  // namespace morvat
