#pragma once

// The forward additive NTT over the lane fields B32, B64 and B128, in place on
// one coset block of 2^a coefficients. With the layer offsets s_0 = sigma,
// s_(i+1) = s_i^2 + s_i, position p of the output holds
//   y[p] = sum over j of x[j] X_j(sigma + sum of beta_i over the set bits i of p),
// X_j the novel polynomial basis of the Cantor basis (as `AdditiveNtt`, over
// the narrower field). Layer i (top first) cuts the data into blocks of
// 2^(i+1); block k uses the twiddle w(i, k) = s_i + sum of beta_(r+1) over the
// set bits r of k, and every pair (u, v) at distance 2^i becomes
// (u + w v, u + w v + v). There is no inverse: lane data are only evaluated.
//
// The schedule runs the layers above the chunk (64 to 256 KiB) in groups of
// up to five per sweep over memory (the lane group pass), then the chunks, on
// the worker pool. Every schedule performs the same butterflies in an order that respects
// their dependences, so no result depends on the thread count or the split.
// Broken preconditions are internal faults; nothing here returns an error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "field/binary_field.h"
#include "field/cantor_basis.h"
#include "field/multi_column_ntt.h"

namespace morvat {

// What every layer kernel reads: the twiddle table (entry k = sum of
// beta_(1+j) over the set bits j of k; 2^t entries, t = min(a - 1, 10) for a
// transform of 2^a) and the Cantor basis of the lane field. The table belongs
// to the caller.
template <class F>
struct LaneNttDomain {
  const F* table = nullptr;
  uint64_t table_len = 0;
  CantorBasis<F> basis;
};

// Entry i: s_i; entries from the transform's log length on are zero.
template <class F>
using LaneOffsets = std::array<F, 64>;

// The lane-field sizes, equal in bytes across the widths.
template <class F>
struct LaneNttSizes {
  static constexpr uint64_t kChunkLog = F::kBits == 32 ? 14 : F::kBits == 64 ? 13 : 12;  // 64 KiB chunks
  static constexpr size_t kColumnSplitAbove = 1024 / sizeof(F) - 1;                      // rows of 1 KiB or more split
  static constexpr size_t kRunWidth = 512 / sizeof(F);                                   // 512-byte runs of a row
  static constexpr size_t kBufferElements = 16384 / sizeof(F);                           // 16 KiB gather buffer
  // Blocks below this many elements (1 MiB) are meant for the sequential layers.
  static constexpr size_t kParallelElements = (size_t{1} << 20) / sizeof(F);
};

// The twiddle table of a transform of 2^m elements, by doubling: [0], then
// beta_j + e for every entry e present, for j = 1 .. t. The basis must hold
// beta_1 .. beta_t.
template <class F>
std::vector<F> lane_twiddle_table(const CantorBasis<F>& basis, uint64_t m);

// s_0 = shift, s_(i+1) = s_i^2 + s_i for i < m; the rest zero. m <= 64.
template <class F>
LaneOffsets<F> lane_layer_offsets(F shift, uint64_t m);

// sum of beta_(first + j) over the set bits j of bits: the coset shift of
// block c of a codeword of 2^m-element blocks is lane_basis_sum(basis, c, m).
template <class F>
F lane_basis_sum(const CantorBasis<F>& basis, uint64_t bits, uint64_t first);

// Layer i on every whole block of 2^(i+1) elements of data (a partial block at
// the end is left as it is); block n has global index first_block + n and
// twiddle s_i + table[k mod 2^t] + sum of beta_(t+1+r) over the set bits r of
// k >> t (the table rule).
template <class F>
void ntt_layer(const LaneNttDomain<F>& domain, std::span<F> data, uint64_t first_block, F offset, uint64_t half);

// Layers a - 1 .. 0 with ntt_layer from block 0, on the calling thread.
template <class F>
void ntt_layers_sequential(std::span<F> data, const LaneNttDomain<F>& domain, std::span<const F> offsets, uint64_t a);

// The whole transform of data (exactly 2^a elements, a <= 64) on the worker
// pool; offsets holds at least a entries. It is ntt_top_layers, then
// ntt_low_layers on chunks of 2^lane_chunk_log(a).
template <class F>
void ntt_schedule(std::span<F> data, const LaneNttDomain<F>& domain, std::span<const F> offsets, uint64_t a);

// The log length of the chunks whose layers a transform of 2^a elements runs
// chunk by chunk, in cache.
template <class F>
uint64_t lane_chunk_log(uint64_t a);

// The input of a transform produced where its first pass reads it:
// read(ctx, first, out, n) writes input elements [first, first + n) to out.
// It is called from any worker, for runs of at most 16 KiB.
template <class F>
struct LaneSource {
  void (*read)(const void* ctx, uint64_t first, F* out, size_t n) = nullptr;
  const void* ctx = nullptr;
};

// The layers of ntt_schedule above its chunks, on the worker pool. With a
// source the input is read from it, not from data, and every element of data
// is written: when there are such layers, as the first group pass gathers its
// rows (the input is never a sweep over memory of its own); otherwise the
// source is copied into data.
template <class F>
void ntt_top_layers(std::span<F> data, const LaneNttDomain<F>& domain, std::span<const F> offsets, uint64_t a,
                    const LaneSource<F>* source);

// The bottom of the schedule's first group of layers (a when a transform of
// 2^a has no layer above its chunks).
template <class F>
uint64_t lane_first_group_bottom(uint64_t a);

// The schedule's groups that lie inside layers [lo, hi), on a slice of whole
// blocks of 2^hi elements that starts at element `first` of the transform of
// 2^a; hi and lo must be group boundaries (a, the bottoms of the groups, the
// chunk log). With a source, the first of them reads its input from it (at
// the transform's element indices). On the worker pool.
template <class F>
void ntt_group_layers(std::span<F> data, uint64_t first, const LaneNttDomain<F>& domain, std::span<const F> offsets,
                      uint64_t a, uint64_t hi, uint64_t lo, const LaneSource<F>* source);

// Layers d - 1 .. 0 on every chunk of 2^d elements of data, chunks in
// parallel; chunk c of the slice has global index first_chunk + c.
template <class F>
void ntt_low_layers(std::span<F> data, uint64_t first_chunk, uint64_t d, const LaneNttDomain<F>& domain,
                    std::span<const F> offsets);

// Twiddle sources of the lane group pass.
template <class F>
struct LaneTableTwiddles {
  std::span<const F> offsets;
  const LaneNttDomain<F>& domain;
};
template <class F>
struct LaneBasisTwiddles {
  std::span<const F> offsets;
  const CantorBasis<F>& basis;
};

// Layers [group.bottom, group.top) on every whole top block of 2^top elements
// of data (group.forward must be 1); top block q has global index
// first_top_block + q. Halves of the top blocks, then column halves of a top
// block's rows, run as fork-join pairs while the split budget lasts.
template <class F>
void ntt_group_pass(const LayerGroup& group, std::span<F> data, uint64_t first_top_block, size_t budget,
                    const LaneTableTwiddles<F>& twiddles);
// The same with twiddles by the basis rule: s_i + sum of beta_(r+1) over the
// set bits r of the block index.
template <class F>
void ntt_group_pass_basis(const LayerGroup& group, std::span<F> data, uint64_t first_top_block, size_t budget,
                          const LaneBasisTwiddles<F>& twiddles);

// The members by width.
inline void ntt_layer_b32(const LaneNttDomain<B32>& d, std::span<B32> data, uint64_t first, B32 s, uint64_t half) {
  ntt_layer(d, data, first, s, half);
}
inline void ntt_layer_b64(const LaneNttDomain<B64>& d, std::span<B64> data, uint64_t first, B64 s, uint64_t half) {
  ntt_layer(d, data, first, s, half);
}
inline void ntt_layer_b128(const LaneNttDomain<B128>& d, std::span<B128> data, uint64_t first, B128 s,
                           uint64_t half) {
  ntt_layer(d, data, first, s, half);
}
inline void ntt_schedule_b32(std::span<B32> data, const LaneNttDomain<B32>& d, std::span<const B32> s, uint64_t a) {
  ntt_schedule(data, d, s, a);
}
inline void ntt_schedule_b64(std::span<B64> data, const LaneNttDomain<B64>& d, std::span<const B64> s, uint64_t a) {
  ntt_schedule(data, d, s, a);
}
inline void ntt_schedule_b128(std::span<B128> data, const LaneNttDomain<B128>& d, std::span<const B128> s,
                              uint64_t a) {
  ntt_schedule(data, d, s, a);
}
inline void ntt_low_layers_b32(std::span<B32> data, uint64_t first_chunk, uint64_t d, const LaneNttDomain<B32>& dom,
                               std::span<const B32> s) {
  ntt_low_layers(data, first_chunk, d, dom, s);
}
inline void ntt_low_layers_b64(std::span<B64> data, uint64_t first_chunk, uint64_t d, const LaneNttDomain<B64>& dom,
                               std::span<const B64> s) {
  ntt_low_layers(data, first_chunk, d, dom, s);
}
inline void ntt_low_layers_b128(std::span<B128> data, uint64_t first_chunk, uint64_t d,
                                const LaneNttDomain<B128>& dom, std::span<const B128> s) {
  ntt_low_layers(data, first_chunk, d, dom, s);
}
inline void ntt_group_pass_b32(const LayerGroup& g, std::span<B32> data, uint64_t first, size_t budget,
                               const LaneTableTwiddles<B32>& tw) {
  ntt_group_pass(g, data, first, budget, tw);
}
inline void ntt_group_pass_b64(const LayerGroup& g, std::span<B64> data, uint64_t first, size_t budget,
                               const LaneTableTwiddles<B64>& tw) {
  ntt_group_pass(g, data, first, budget, tw);
}
inline void ntt_group_pass_b128(const LayerGroup& g, std::span<B128> data, uint64_t first, size_t budget,
                                const LaneTableTwiddles<B128>& tw) {
  ntt_group_pass(g, data, first, budget, tw);
}
inline void ntt_group_pass_basis_b32(const LayerGroup& g, std::span<B32> data, uint64_t first, size_t budget,
                                     const LaneBasisTwiddles<B32>& tw) {
  ntt_group_pass_basis(g, data, first, budget, tw);
}
inline void ntt_group_pass_basis_b64(const LayerGroup& g, std::span<B64> data, uint64_t first, size_t budget,
                                     const LaneBasisTwiddles<B64>& tw) {
  ntt_group_pass_basis(g, data, first, budget, tw);
}
inline void ntt_group_pass_basis_b128(const LayerGroup& g, std::span<B128> data, uint64_t first, size_t budget,
                                      const LaneBasisTwiddles<B128>& tw) {
  ntt_group_pass_basis(g, data, first, budget, tw);
}

}  // namespace morvat
