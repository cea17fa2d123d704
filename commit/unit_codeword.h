#pragma once

// Values of a committed unit's codeword at chosen positions, regenerated from
// its stream without encoding whole cosets: for each half-coset that holds
// requested positions the top butterfly layer is computed straight from the
// stream's cells, and the rest of the transform only along the paths that
// lead to the positions. The values agree with encode_unit_coset.

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "commit/fold_buffers.h"
#include "commit/large_array.h"
#include "commit/mask_stream.h"
#include "field/binary_field.h"
#include "field/cantor_basis.h"
#include "platform/result.h"

namespace morvat {

// Bytes of a part of a large unit's coset whose values are regenerated at
// once where the caller asks for parts: a unit of 2^22 B32 cells then takes
// quarters (4 MiB, and as much spill), each reading the stream again.
inline constexpr uint64_t kCodewordPartBytes = uint64_t{4} << 20;

// Work buffers kept by the caller between calls, two per codeword field: the
// layer of one part of a coset and the spill of the position-restricted pass
// (one cell less). A part is a half, or where reserve_for is given part bytes
// a part of at most that many where the unit's first group has the layers
// for it. Both are written before they are read, so they are never zeroed. A
// caller running several evaluations at once gives each its own.
struct CodewordScratch {
  // They hold combinations of a unit's cells, masks included: wiped on release.
  LargeArray<B32> layer_b32, spill_b32;
  LargeArray<B64> layer_b64, spill_b64;
  LargeArray<B128> layer_b128, spill_b128;
  // The part bytes of each field, as the last reserve_for of it asked.
  std::array<uint64_t, 3> part_bytes{UINT64_MAX, UINT64_MAX, UINT64_MAX};

  // Grows the buffers of the field to hold a unit of s variables.
  void reserve_for(uint8_t field, uint64_t s, uint64_t bytes = UINT64_MAX);
};

// Bytes of the scratch reserve_for takes for a unit of s variables.
uint64_t codeword_scratch_bytes(uint8_t field, uint64_t s, uint64_t part_bytes = UINT64_MAX);

// The unit's codeword values at the positions (sorted ascending), on the
// Cantor basis of dimension d of the codeword domain, as a buffer of the
// stream's field. Errors (Invariant): "fo07" no Cantor basis of dimension d,
// "fo12" scratch buffers too small, "fo13" a half-coset past the basis,
// "fo14" positions going down inside a run or past the codeword, and the
// stream's own. It does not poll the cancel flag.
Result<UnitBuffer> unit_codeword_at(CodewordScratch& scratch, const MaskStream& stream, uint64_t d,
                                    std::span<const uint64_t> positions);

// A unit's share of a fold layer made from its codeword: the fold of 2^J
// codeword values by J challenges is linear in them, so block q of the
// codeword (positions q 2^J .. (q + 1) 2^J - 1) takes J layers of inverse
// butterflies over the unit's own field, at the twiddles of its positions,
// and then the dot with the challenges' eq weights (times the unit's weight)
// in B256. This is the layer's codeword at q that the message folded from the
// unit's cells encodes, with no B256 transform.
class UnitCodewordFold {
 public:
  // coeffs: 2^J weights (J at most 4), bit k of the index for the k-th
  // challenge; d the dimension of the codeword domain. Errors (Invariant):
  // "fo07" no Cantor basis of dimension d, "fo23" more than 2^4 weights or
  // not a power of two, or a domain smaller than a block.
  static Result<UnitCodewordFold> create(uint8_t field, uint64_t d, std::span<const B256> coeffs);

  uint64_t block_log() const { return j_; }
  // out[i] += the value of block i of `cells` (a multiple of 2^J of the
  // buffer's cells from cell `from`), whose first cell is at codeword position
  // `position` (a multiple of 2^J). A shape past the buffer or the domain is
  // an internal fault.
  void add(const UnitBuffer& cells, uint64_t from, uint64_t count, uint64_t position, B256* out) const;
  // The same from blocks that are still short of the codeword's lowest J
  // layers (UnitCosetEncoding with low = J): the butterflies' inverse is
  // what those layers would do, so only the dot is left.
  void add_unfinished(const UnitBuffer& cells, uint64_t from, uint64_t count, B256* out) const;

 private:
  static constexpr uint64_t kDigit = 11;
  template <class F>
  struct Twiddles {
    // Per layer l: the sums of the basis elements over the bits of q 2^(J-l),
    // eleven bits of q a table; and over the bits of 2e inside a block.
    std::vector<std::vector<F>> digits;  // [l * digit_count + g], 2^11 each
    std::vector<F> inner;                // [l * 8 + e]
    uint64_t digit_count = 0;
  };
  using Any = std::variant<std::monostate, Twiddles<B32>, Twiddles<B64>, Twiddles<B128>>;

  template <class F>
  static Twiddles<F> twiddles(const CantorBasis<F>& basis, uint64_t d, uint64_t j);
  template <class F, uint64_t J, bool Butterflies>
  void add_blocks(const Twiddles<F>& tw, const F* cells, uint64_t blocks, uint64_t q0, B256* out) const;
  void add_any(bool butterflies, const UnitBuffer& cells, uint64_t from, uint64_t count, uint64_t position,
               B256* out) const;

  Any tw_;
  std::vector<B256> coeffs_;
  uint64_t j_ = 0;
  uint64_t d_ = 0;
};

}  // namespace morvat
