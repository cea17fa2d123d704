#pragma once

// One coset of a committed unit's Reed-Solomon codeword over its own field.
// A unit of S = log_rows + log_columns variables has 2^S cells; at rate
// exponent a its codeword has 2^a cosets of 2^S values. Position p of the
// codeword is cell p mod 2^S of coset p >> S, coset b lying at the shift
// sigma_b = sum of beta_(S+j) over the set bits j of b of the Cantor basis.

#include <array>
#include <cstdint>
#include <span>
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
//
// With parts_log k above zero the buffer holds one part of the coset at a
// time (2^(S - k) cells, k at most max_parts_log): begin() only checks, and
// start_part(p) computes the first group of layers of part p straight from
// the stream (reading all of it again for every part), after which finish()
// takes ranges of that part. The cells are the whole encoding's, part p
// being cells [p 2^(S - k), (p + 1) 2^(S - k)) of the coset.
class UnitCosetEncoding {
 public:
  static Result<UnitCosetEncoding> begin(const MaskStream& stream, uint64_t log_inv_rate, uint64_t coset,
                                         UnitBuffer& buffer, uint64_t low = 0, uint64_t parts_log = 0);

  // The most parts_log a unit of the field code and variables takes: the
  // layers of its first group (none below one MiB of cells).
  static uint64_t max_parts_log(uint8_t field, uint64_t vars);

  uint64_t parts_log() const { return parts_log_; }
  // Computes part p into the buffer; the previous part's cells are lost.
  void start_part(uint64_t part);
  // The coset cell that the buffer's first cell holds.
  uint64_t part_first() const { return part_first_; }

  // Whether finish() has anything to do.
  bool pending() const { return pending_; }
  // log2 of the range finish() takes whole: every range given to it is a
  // whole number of them (the chunks, or the blocks of the groups of layers
  // left above the chunks).
  uint64_t range_log() const { return range_log_; }
  // The remaining layers on coset cells [first, first + count), inside the
  // part in the buffer, on the pool.
  void finish(uint64_t first, uint64_t count) const;

 private:
  template <class F>
  struct Transform {
    std::vector<F> table;
    CantorBasis<F> basis;
    LaneOffsets<F> offsets;
    std::span<F> cells;
    const MaskStream* stream = nullptr;
  };
  using Any = std::variant<std::monostate, Transform<B32>, Transform<B64>, Transform<B128>>;

  UnitCosetEncoding() = default;
  template <class F>
  static Result<UnitCosetEncoding> start(const MaskStream& stream, uint64_t a, uint64_t b, std::span<F> cells,
                                         uint64_t low, uint64_t parts_log);
  template <class F>
  void start_part_of(Transform<F>& t, uint64_t part);

  Any transform_;
  bool pending_ = false;
  uint64_t chunk_log_ = 0;
  uint64_t range_log_ = 0;
  uint64_t low_ = 0;
  uint64_t parts_log_ = 0;
  uint64_t part_first_ = 0;
  bool deferred_ = false;
};

// Bytes of a unit's coset above which its encoding runs by parts. Every
// part reads the whole stream again, so parts are no smaller than this.
inline constexpr uint64_t kUnitPartBytes = uint64_t{8} << 20;

// The parts_log for a unit's coset: parts of at most kUnitPartBytes where
// its first group allows, none for a coset that fits.
uint64_t unit_coset_parts_log(uint8_t field, uint64_t vars);

// The top `path` layers of a unit's transform kept to one part of 2^(S -
// path) cells, then `more` full layers on that part, computed tile by tile
// straight from the stream's cells, on the pool. A stream error is the
// fill's, found before anything is written. Factor l (top first) multiplies the upper rows at level l: the
// layer's twiddle, plus one where the part lies in the upper half. The
// slots are the full layers' twiddles in heap order (2^l - 1 + j for block
// j of level l). path + more is 1 to 5, path at least 1.
template <class F>
struct UnitPartLayers {
  uint64_t path = 0;
  std::array<F, 5> factors{};
  uint64_t more = 0;
  std::array<F, 32> slots{};
};
template <class F>
Status unit_part_from_stream(const MaskStream& stream, const UnitPartLayers<F>& layers, std::span<F> out);


}  // namespace morvat
