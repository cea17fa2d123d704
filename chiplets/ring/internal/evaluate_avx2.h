#pragma once

// The AVX2 twin of the ring kernels' lane-pair evaluation; callable only
// when the field's kernel level is AVX2 or wider.

#include <cstddef>
#include <span>

#include "program/inline_kernel.h"

namespace morvat {
class PolyArithKernel;
class NttKernel;
}  // namespace morvat

namespace morvat::ring {

void evaluate_pairs_avx2(const PolyArithKernel& k, std::span<const ColumnPair> pairs, std::span<const B256Pair> points,
                         size_t n, std::span<B256Pair> out, size_t first, InlineScratch& scratch);
void evaluate_pairs_avx2(const NttKernel& k, std::span<const ColumnPair> pairs, std::span<const B256Pair> points,
                         size_t n, std::span<B256Pair> out, size_t first, InlineScratch& scratch);

}  // namespace morvat::ring
