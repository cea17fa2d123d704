#pragma once

// The per-pair body of the Keccak kernel at each kernel level: the baseline
// twin (B256 products) and the AVX2 form (both lanes in one register, the
// coefficient sums kept unreduced). Both compute the same values; the kernel
// picks by the field's kernel level (field/dispatch.h).

#include <array>
#include <cstddef>
#include <span>

#include "chiplets/hash/keccak_constants.h"
#include "chiplets/hash/keccak_kernel.h"
#include "platform/internal_fault.h"

namespace morvat {

// The inputs B_0, B_1, B_2 of the roots of lane (X, Y): lane (X + k, Y) after
// rho and pi is the theta output of lane (X + k + 3Y, X + k) rotated, so
// bit z of B_k is state bit at(k, z) (index 320 x + 64 y + z).
struct KeccakRootInputs {
  unsigned base[3];
  unsigned rot[3];
  unsigned at(unsigned k, unsigned z) const { return base[k] + (z + 64 - rot[k]) % 64; }
};
inline KeccakRootInputs keccak_root_inputs(unsigned X, unsigned Y) {
  KeccakRootInputs r;
  for (unsigned k = 0; k < 3; ++k) {
    const unsigned sx = (X + k + 3 * Y) % 5, sy = (X + k) % 5;
    r.base[k] = 320 * sx + 64 * sy;
    r.rot[k] = keccak_rotation(sx, sy);
  }
  return r;
}

// out[k] += (s + t s')(Q0 + t Q1 + t^2 Q2) per lane, t = points[k], for
// first <= k < n and k below out's length: the selector applied once per
// point to the constraint sum's three coefficients.
inline void keccak_gate_points(const std::array<B256, 3>& qa, const std::array<B256, 3>& qb, const B256Pair& sel_v,
                               const B256Pair& sel_s, std::span<const B256Pair> points, size_t n,
                               std::span<B256Pair> out, size_t first) {
  for (size_t k = first; k < n && k < out.size(); ++k) {
    check_index(k, points.size());
    const B256Pair& t = points[k];
    const B256 sa = sel_v.first + t.first * sel_s.first;
    const B256 sb = sel_v.second + t.second * sel_s.second;
    out[k].first += sa * (qa[0] + t.first * (qa[1] + t.first * qa[2]));
    out[k].second += sb * (qb[0] + t.second * (qb[1] + t.second * qb[2]));
  }
}

// Scratch of one call: 1,600 cells, 320 column parities and 64 round-constant
// sums of 128 bytes each, 64-byte aligned.
struct KeccakEvalScratch {
  void* cells;
  void* parity;
  void* rc;
};

void keccak_evaluate_baseline(const KeccakKernel& k, std::span<const ColumnPair> pairs, std::span<const B256Pair> points,
                              size_t n, std::span<B256Pair> out, size_t first, const KeccakEvalScratch& scratch);
// Only after cpu_features().has_avx2_kernels().
void keccak_evaluate_avx2(const KeccakKernel& k, std::span<const ColumnPair> pairs, std::span<const B256Pair> points,
                          size_t n, std::span<B256Pair> out, size_t first, const KeccakEvalScratch& scratch);

}  // namespace morvat
