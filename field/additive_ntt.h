#pragma once

// The additive NTT over B256 in the novel polynomial basis of a Cantor basis.
// Index x of a slice of 2^log_n values stands for the point
//   omega_x = shift + sum of beta_b over the set bits b of x,
// and coefficient j for X_j(y) = product of s_b(y) over the set bits b of j,
// with s_0(y) = y and s_(b+1)(y) = s_b(y)^2 + s_b(y). `forward` evaluates
// (coefficients in, values out), `inverse` interpolates; both work in place and
// are exact inverses for every shift.
//
// Slices of 2^15 elements (1 MiB) or more run on the worker pool; the result
// never depends on the thread count.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "field/binary_field.h"
#include "field/cantor_basis.h"
#include "platform/result.h"

namespace morvat {

struct NttError {
  enum class Kind : uint32_t {
    LengthMismatch = 0,     // expected, got
    NoCantorBasis = 1,      // log_n, step
    TwiddleAllocation = 2,  // log_n
  };
  Kind kind = Kind::LengthMismatch;
  uint64_t expected = 0;
  uint64_t got = 0;
  uint32_t log_n = 0;
  uint32_t step = 0;

  static NttError length_mismatch(uint64_t expected, uint64_t got) {
    return {Kind::LengthMismatch, expected, got, 0, 0};
  }
  static NttError no_cantor_basis(uint32_t log_n, uint32_t step) { return {Kind::NoCantorBasis, 0, 0, log_n, step}; }
  static NttError twiddle_allocation(uint32_t log_n) { return {Kind::TwiddleAllocation, 0, 0, log_n, 0}; }
  friend bool operator==(const NttError&, const NttError&) = default;
};

// The layer offsets of one call: s_0 = shift, s_(i+1) = s_i^2 + s_i, i.e. s_i
// is the subspace polynomial of degree 2^i at the shift. Slots from `count` on
// are zero. k_s1[i] = K s_i.c1, the part of a product by a twiddle of layer i
// that all its blocks share.
struct NttOffsets {
  std::array<B256, 64> s{};
  std::array<B128, 64> k_s1{};

  static NttOffsets of(const B256& shift, uint32_t count);
};

class AdditiveNtt {
 public:
  // The split between the chunked lower layers and the grouped upper ones.
  static constexpr uint32_t kLowLayers = 11;
  // Slices of this many elements (1 MiB) or more take the parallel path.
  static constexpr size_t kParallelThreshold = size_t{1} << 15;
  static constexpr uint32_t kMaxTableLog = 10;

  // log_n in 1 .. 63.
  static Result<AdditiveNtt, NttError> create(uint32_t log_n);

  // Both check the length first and touch nothing on a mismatch.
  Result<void, NttError> forward(std::span<B256> data, B256 shift) const;
  Result<void, NttError> inverse(std::span<B256> data, B256 shift) const;

  // The same transforms on the calling thread whatever the size.
  Result<void, NttError> forward_sequential(std::span<B256> data, B256 shift) const;
  Result<void, NttError> inverse_sequential(std::span<B256> data, B256 shift) const;

  uint32_t log_n() const { return log_n_; }
  uint64_t size() const { return uint64_t{1} << log_n_; }
  const CantorBasis<B256>& basis() const { return basis_; }
  // Entry j: sum of beta_(b+1) over the set bits b of j; 2^t entries,
  // t = min(log_n - 1, 10).
  std::span<const B256> twiddles() const { return twiddles_; }
  uint32_t table_log() const { return table_log_; }

  // Twiddle of block `block` (counted from the start of the whole slice) of
  // layer `layer`: s_i + sum of beta_(b+1) over the set bits b of the block.
  B256 block_twiddle(const NttOffsets& offsets, uint32_t layer, uint64_t block) const;

  // One layer over data[0, len): every whole block of 2^(layer+1) elements,
  // block n having global index first_block + n.
  void layer_pass(B256* data, size_t len, uint32_t layer, uint64_t first_block, const NttOffsets& offsets,
                  bool forward) const;

 private:
  AdditiveNtt(uint32_t log_n, const CantorBasis<B256>& basis, std::vector<B256> twiddles, uint32_t table_log)
      : log_n_(log_n), basis_(basis), twiddles_(std::move(twiddles)), table_log_(table_log) {}

  // Sum of beta_(t+1+k) over the set bits k of (block >> t), coefficient c0
  // (the basis lies in B128).
  B128 high_part(uint64_t block) const;

  // Length check, then the layers; may_split allows the parallel path.
  Result<void, NttError> transform(std::span<B256> data, const B256& shift, bool forward, bool may_split) const;
  void run_sequential(B256* data, const NttOffsets& offsets, bool forward) const;
  void run_parallel(B256* data, const NttOffsets& offsets, bool forward) const;

  uint32_t log_n_;
  CantorBasis<B256> basis_;
  std::vector<B256> twiddles_;
  uint32_t table_log_;
};

}  // namespace morvat
