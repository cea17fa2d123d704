/*
 * Picks which set of field kernels the program runs. Each level has one constant row of kernel
 * pointers, and a single atomic pointer names the row in use. The first call that needs that
 * pointer sets it from the CPU checks to the widest supported level; callers then reach their
 * kernels through kernels(), and set_kernel_level swaps the row for later calls.
 */
#include "field/dispatch.h"

#include <atomic>
#include <iterator>

#include "field/aes128.h"
#include "field/b256_dot.h"
#include "field/inverse.h"
#include "field/lane_ntt_butterfly.h"
#include "field/mul_batch.h"
#include "field/ntt_butterfly.h"
#include "field/small_lane_butterfly.h"
#include "field/tower_basis.h"
#include "field/tower_mul.h"
#include "platform/cpu_features.h"
#include "platform/internal_fault.h"

namespace morvat {
namespace {

using namespace detail;

// Row n is level n. Only addresses: the tables are constant-initialised, and
// nothing here runs before first use.
constexpr KernelTable kTables[] = {
    {KernelLevel::Portable, &kMulBatchPortable, &kNttButterflyPortable, &kLaneButterflyPortable, &kTowerKernelsSse,
     &kTowerMulSse, &kInverseSse, &kSmallLanePortable, &kAesPortable, &kDotPortable},
    {KernelLevel::Pclmul, &kMulBatchPclmul, &kNttButterflyPclmul, &kLaneButterflyPclmul, &kTowerKernelsPclmul,
     &kTowerMulPclmul, &kInversePclmul, &kSmallLanePclmul, &kAesNi, &kDotPclmul},
    {KernelLevel::Avx2, &kMulBatchAvx2, &kNttButterflyAvx2, &kLaneButterflyAvx2, &kTowerKernelsAvx2,
     &kTowerMulAvx2, &kInverseAvx2, &kSmallLaneAvx2, &kAesVaes256, &kDotAvx2},
    {KernelLevel::Avx512, &kMulBatchAvx512, &kNttButterflyAvx512, &kLaneButterflyAvx512, &kTowerKernelsAvx512,
     &kTowerMulAvx512, &kInverseAvx512, &kSmallLaneAvx2, &kAesVaes512, &kDotAvx2},
};

// kernel_table() uses the enumerator's value as a row index, so a row out of place would hand out
// another level's kernels. With the Avx2 and Avx512 rows swapped, the check fails at i = 2 and the
// build stops.
constexpr bool tables_in_level_order() {
  for (size_t i = 0; i < std::size(kTables); ++i)
    if (static_cast<size_t>(kTables[i].level) != i || kAllKernelLevels[i] != kTables[i].level) return false;
  return std::size(kTables) == std::size(kAllKernelLevels);
}
static_assert(tables_in_level_order());

std::atomic<const KernelTable*>& active() {
  static std::atomic<const KernelTable*> table{&kernel_table(best_kernel_level())};
  return table;
}

}  // namespace

const char* kernel_level_name(KernelLevel level) {
  switch (level) {
    case KernelLevel::Portable:
      return "portable";
    case KernelLevel::Pclmul:
      return "pclmul";
    case KernelLevel::Avx2:
      return "avx2";
    case KernelLevel::Avx512:
      return "avx512";
  }
  return "unknown";
}

const KernelTable& kernel_table(KernelLevel level) {
  const size_t i = static_cast<size_t>(level);
  check_index(i, std::size(kTables));
  return kTables[i];
}

// Relaxed order is enough because the pointer only ever leads to constant tables; no other data is
// published through it.
const KernelTable& kernels() { return *active().load(std::memory_order_relaxed); }

bool kernel_level_supported(KernelLevel level) {
  const CpuFeatures& f = cpu_features();
  switch (level) {
    case KernelLevel::Portable:
      return true;
    // AES-NI from the PCLMULQDQ level up: the mask cells' AES kernels.
    case KernelLevel::Pclmul:
      return f.pclmul && f.sse41 && f.aes;
    case KernelLevel::Avx2:
      return f.pclmul && f.sse41 && f.aes && f.has_avx2_kernels();
    case KernelLevel::Avx512:
      return f.aes && f.has_avx512_kernels();
  }
  return false;
}

KernelLevel best_kernel_level() {
  static const KernelLevel best = [] {
    KernelLevel b = KernelLevel::Portable;
    // The levels run from narrowest to widest, so the last supported one wins; an unsupported
    // level in between does not end the search.
    for (KernelLevel l : kAllKernelLevels)
      if (kernel_level_supported(l)) b = l;
    return b;
  }();
  return best;
}

KernelLevel kernel_level() { return kernels().level; }

void set_kernel_level(KernelLevel level) {
  // A request for Avx512 on a processor that stops at Avx2 installs Avx2, so kernel_level() can
  // differ from what was asked for.
  if (!kernel_level_supported(level)) level = best_kernel_level();
  active().store(&kernel_table(level), std::memory_order_relaxed);
}

}  // namespace morvat
