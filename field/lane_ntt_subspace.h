#pragma once

// The forward lane NTT restricted to a sorted list of codeword positions: the
// values of the polynomial with 2^m novel-basis coefficients at the points
//   s_0 + sum of beta_i over the set bits i of P
// for each position P (bits from m on select the coset, through
// beta_(m+j)). With zero offsets this is entry P mod 2^m of the lane schedule
// (field/lane_ntt.h) of coset block P >> m. The work is pruned top-down: a
// layer is computed only on the half vectors some position needs, and where
// the positions are dense five layers at a time run in full through the lane
// group pass (basis rule). Twiddles come from the basis alone: block k of
// layer i uses s_i + sum of beta_(r+1) over the set bits r of k, k counted in
// blocks of 2^(i+1) positions from position 0 of the whole codeword.
//
// The coefficient vector is only read; the caller's scratch (at least 2^m - 1
// elements) is overwritten, and outputs[n] receives the value of
// positions[n]. Positions must be sorted ascending (equal ones get equal
// values); that is not checked here. No allocation; no error values: broken
// preconditions are internal faults. No result depends on the thread count.

#include <cstddef>
#include <cstdint>
#include <span>

#include "field/binary_field.h"
#include "field/cantor_basis.h"

namespace morvat {

// Sizes equal in bytes across the widths.
template <class F>
struct LaneSubspaceSizes {
  // A step on fewer elements (64 KiB) runs the sequential pass.
  static constexpr size_t kPassBelow = 65536 / sizeof(F);
  // Layers whose halves hold 128 KiB or more run in 32 KiB chunks in parallel.
  static constexpr uint64_t kParallelLayer = F::kBits == 32 ? 15 : F::kBits == 64 ? 14 : 13;
  static constexpr size_t kChunk = 32768 / sizeof(F);
};

// The entry: every coset run of the positions in turn, inside a pool scope.
template <class F>
void ntt_subspace(const CantorBasis<F>& basis, std::span<const F> coeffs, uint64_t m,
                  std::span<const uint64_t> positions, std::span<const F> offsets, std::span<F> scratch,
                  std::span<F> outputs);

// The same on one coset (every position shares P >> m), transforming the
// coefficients in place: no copy of the top layer, and its two halves run at
// once, each on half of the scratch (at least 2^m - 1 elements). The
// coefficients are left as scratch.
template <class F>
void ntt_subspace_in_place(const CantorBasis<F>& basis, std::span<F> coeffs, uint64_t m,
                           std::span<const uint64_t> positions, std::span<const F> offsets, std::span<F> scratch,
                           std::span<F> outputs);

// Sequential pruned pass over a vector of 2^(layer+1) elements (only read);
// scratch of at least 2^(layer+1) - 1 elements, one level of each size h at
// [h - 1, 2h - 1).
template <class F>
void ntt_pass(const CantorBasis<F>& basis, std::span<const F> vector, uint64_t layer,
              std::span<const uint64_t> positions, std::span<const F> offsets, std::span<F> scratch,
              std::span<F> outputs);

// One step of the parallel walk on a vector of 2^(layer+1) elements, changed
// in place: the pass below 64 KiB, k layers in full (the largest k from five
// down to two) where the positions touch at least half of the next 2^k
// sub-vectors, one pruned layer elsewhere.
template <class F>
void ntt_subspace_split(const CantorBasis<F>& basis, std::span<F> vector, std::span<F> scratch, uint64_t layer,
                        std::span<const uint64_t> positions, std::span<const F> offsets, std::span<F> outputs);

// After a full group: walks the vector by halves down to the touched
// sub-vectors of 2^(layer+1) elements.
template <class F>
void ntt_subspace_descend(const CantorBasis<F>& basis, std::span<F> vector, std::span<F> scratch, uint64_t layer,
                          std::span<const uint64_t> positions, std::span<const F> offsets, std::span<F> outputs);

// True when the sorted positions fall into at least 2^(k-1) groups of equal
// P >> shift (any non-empty list for k <= 1; never an empty one).
bool positions_dense(std::span<const uint64_t> positions, uint32_t shift, uint32_t k);

// The parallel forms of one layer, in 32 KiB chunks:
// out[j] = lower[j] + w upper[j];
template <class F>
void ntt_subspace_top_layer(std::span<F> out, std::span<const F> lower, std::span<const F> upper, F w);
// u[j] += w v[j], v[j] += u[j];
template <class F>
void ntt_subspace_layer_both(std::span<F> u, std::span<F> v, F w);
// u[j] += w v[j].
template <class F>
void ntt_subspace_layer_one(std::span<F> u, std::span<const F> v, F w);

// The members by width.
inline void ntt_subspace_b32(const CantorBasis<B32>& b, std::span<const B32> x, uint64_t m,
                             std::span<const uint64_t> pos, std::span<const B32> s, std::span<B32> scratch,
                             std::span<B32> out) {
  ntt_subspace(b, x, m, pos, s, scratch, out);
}
inline void ntt_subspace_b64(const CantorBasis<B64>& b, std::span<const B64> x, uint64_t m,
                             std::span<const uint64_t> pos, std::span<const B64> s, std::span<B64> scratch,
                             std::span<B64> out) {
  ntt_subspace(b, x, m, pos, s, scratch, out);
}
inline void ntt_subspace_b128(const CantorBasis<B128>& b, std::span<const B128> x, uint64_t m,
                              std::span<const uint64_t> pos, std::span<const B128> s, std::span<B128> scratch,
                              std::span<B128> out) {
  ntt_subspace(b, x, m, pos, s, scratch, out);
}
inline void ntt_pass_b32(const CantorBasis<B32>& b, std::span<const B32> v, uint64_t i, std::span<const uint64_t> pos,
                         std::span<const B32> s, std::span<B32> scratch, std::span<B32> out) {
  ntt_pass(b, v, i, pos, s, scratch, out);
}
inline void ntt_pass_b64(const CantorBasis<B64>& b, std::span<const B64> v, uint64_t i, std::span<const uint64_t> pos,
                         std::span<const B64> s, std::span<B64> scratch, std::span<B64> out) {
  ntt_pass(b, v, i, pos, s, scratch, out);
}
inline void ntt_pass_b128(const CantorBasis<B128>& b, std::span<const B128> v, uint64_t i,
                          std::span<const uint64_t> pos, std::span<const B128> s, std::span<B128> scratch,
                          std::span<B128> out) {
  ntt_pass(b, v, i, pos, s, scratch, out);
}
inline void ntt_subspace_split_b32(const CantorBasis<B32>& b, std::span<B32> v, std::span<B32> scratch, uint64_t i,
                                   std::span<const uint64_t> pos, std::span<const B32> s, std::span<B32> out) {
  ntt_subspace_split(b, v, scratch, i, pos, s, out);
}
inline void ntt_subspace_split_b64(const CantorBasis<B64>& b, std::span<B64> v, std::span<B64> scratch, uint64_t i,
                                   std::span<const uint64_t> pos, std::span<const B64> s, std::span<B64> out) {
  ntt_subspace_split(b, v, scratch, i, pos, s, out);
}
inline void ntt_subspace_split_b128(const CantorBasis<B128>& b, std::span<B128> v, std::span<B128> scratch,
                                    uint64_t i, std::span<const uint64_t> pos, std::span<const B128> s,
                                    std::span<B128> out) {
  ntt_subspace_split(b, v, scratch, i, pos, s, out);
}
inline void ntt_subspace_descend_b32(const CantorBasis<B32>& b, std::span<B32> v, std::span<B32> scratch, uint64_t i,
                                     std::span<const uint64_t> pos, std::span<const B32> s, std::span<B32> out) {
  ntt_subspace_descend(b, v, scratch, i, pos, s, out);
}
inline void ntt_subspace_descend_b64(const CantorBasis<B64>& b, std::span<B64> v, std::span<B64> scratch, uint64_t i,
                                     std::span<const uint64_t> pos, std::span<const B64> s, std::span<B64> out) {
  ntt_subspace_descend(b, v, scratch, i, pos, s, out);
}
inline void ntt_subspace_descend_b128(const CantorBasis<B128>& b, std::span<B128> v, std::span<B128> scratch,
                                      uint64_t i, std::span<const uint64_t> pos, std::span<const B128> s,
                                      std::span<B128> out) {
  ntt_subspace_descend(b, v, scratch, i, pos, s, out);
}
inline void ntt_subspace_top_layer_b32(std::span<B32> out, std::span<const B32> lo, std::span<const B32> hi, B32 w) {
  ntt_subspace_top_layer(out, lo, hi, w);
}
inline void ntt_subspace_top_layer_b64(std::span<B64> out, std::span<const B64> lo, std::span<const B64> hi, B64 w) {
  ntt_subspace_top_layer(out, lo, hi, w);
}
inline void ntt_subspace_top_layer_b128(std::span<B128> out, std::span<const B128> lo, std::span<const B128> hi,
                                        B128 w) {
  ntt_subspace_top_layer(out, lo, hi, w);
}
inline void ntt_subspace_layer_both_b32(std::span<B32> u, std::span<B32> v, B32 w) { ntt_subspace_layer_both(u, v, w); }
inline void ntt_subspace_layer_both_b64(std::span<B64> u, std::span<B64> v, B64 w) { ntt_subspace_layer_both(u, v, w); }
inline void ntt_subspace_layer_both_b128(std::span<B128> u, std::span<B128> v, B128 w) {
  ntt_subspace_layer_both(u, v, w);
}
inline void ntt_subspace_layer_one_b32(std::span<B32> u, std::span<const B32> v, B32 w) {
  ntt_subspace_layer_one(u, v, w);
}
inline void ntt_subspace_layer_one_b64(std::span<B64> u, std::span<const B64> v, B64 w) {
  ntt_subspace_layer_one(u, v, w);
}
inline void ntt_subspace_layer_one_b128(std::span<B128> u, std::span<const B128> v, B128 w) {
  ntt_subspace_layer_one(u, v, w);
}

}  // namespace morvat
