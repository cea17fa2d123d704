#pragma once

// One coset of a committed unit's Reed-Solomon codeword over its own field.
// A unit of S = log_rows + log_columns variables has 2^S cells; at rate
// exponent a its codeword has 2^a cosets of 2^S values. Position p of the
// codeword is cell p mod 2^S of coset p >> S, coset b lying at the shift
// sigma_b = sum of beta_(S+j) over the set bits j of b of the Cantor basis.

#include <cstdint>
#include <variant>
#include <vector>

#include "commit/fold_buffers.h"
#include "commit/mask_stream.h"
#include "field/cantor_basis.h"
#include "field/lane_ntt.h"
#include "platform/result.h"

namespace morvat {

// Writes coset b of the unit's codeword into the buffer (2^S cells of the
// stream's field): the stream's cells, transformed in place, in parallel from
// one MiB of cells up. A one-cell unit's codeword is its cell on every
// coset. Errors (Invariant): "fo15" a buffer of another type than B32, B64
// or B128, "fo16" no Cantor basis of dimension S + a or a coset past it, the
// fill's "ms02" and "ms03", "fo01" a transform that cannot be set up. It does
// not poll the cancel flag.
Status encode_unit_coset(const MaskStream& stream, uint64_t log_inv_rate, uint64_t coset, UnitBuffer& buffer);

// The same encoding in two steps, for a caller that takes the codeword range
// by range while it is in cache: begin() runs the transform's first group of
// layers (and the groups under it when their blocks are large), reading the
// stream's cells as it gathers its rows, and finish() the rest on a range. A unit below one MiB
// is encoded whole by begin() (finish() has nothing to do). Same errors as
// encode_unit_coset, all from begin(), before the buffer is written.
// With `low` the transform's lowest `low` layers are left out (at most the
// unit's variables and four): each block of 2^low cells is then what those
// layers would turn into the codeword's block, as a fold of the block reads
// it.
class UnitCosetEncoding {
 public:
  static Result<UnitCosetEncoding> begin(const MaskStream& stream, uint64_t log_inv_rate, uint64_t coset,
                                         UnitBuffer& buffer, uint64_t low = 0);

  // Whether finish() has anything to do.
  bool pending() const { return pending_; }
  // log2 of the range finish() takes whole: every range given to it is a
  // whole number of them (the chunks, or the blocks of the groups of layers
  // left above the chunks).
  uint64_t range_log() const { return range_log_; }
  // The remaining layers on cells [first, first + count), on the pool.
  void finish(uint64_t first, uint64_t count) const;

 private:
  template <class F>
  struct Transform {
    std::vector<F> table;
    CantorBasis<F> basis;
    LaneOffsets<F> offsets;
    std::span<F> cells;
  };
  using Any = std::variant<std::monostate, Transform<B32>, Transform<B64>, Transform<B128>>;

  UnitCosetEncoding() = default;
  template <class F>
  static Result<UnitCosetEncoding> start(const MaskStream& stream, uint64_t a, uint64_t b, std::span<F> cells,
                                         uint64_t low);

  Any transform_;
  bool pending_ = false;
  uint64_t chunk_log_ = 0;
  uint64_t range_log_ = 0;
  uint64_t low_ = 0;
};

}  // namespace morvat
