#pragma once

#include <initializer_list>

#include "field/dispatch.h"

namespace morvat::testing {

// Runs the body once at each of the given kernel levels this machine has,
// then restores the level in use.
template <class F>
void for_each_kernel_level(F&& body, std::initializer_list<KernelLevel> levels = {
                                         KernelLevel::Portable, KernelLevel::Pclmul, KernelLevel::Avx512}) {
  const KernelLevel saved = kernel_level();
  for (KernelLevel k : levels) {
    if (static_cast<int>(k) > static_cast<int>(best_kernel_level())) continue;
    set_kernel_level(k);
    body();
  }
  set_kernel_level(saved);
}

// The levels at which the tower conversions and products differ.
inline constexpr std::initializer_list<KernelLevel> kTowerLevels = {KernelLevel::Pclmul, KernelLevel::Avx512};

}  // namespace morvat::testing
