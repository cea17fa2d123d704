#pragma once

// Values of a committed unit's codeword at chosen positions, regenerated from
// its stream without encoding whole cosets: for each half-coset that holds
// requested positions the top butterfly layer is computed straight from the
// stream's cells, and the rest of the transform only along the paths that
// lead to the positions. The values agree with encode_unit_coset.

#include <cstdint>
#include <span>
#include <vector>

#include "commit/fold_buffers.h"
#include "commit/large_array.h"
#include "commit/mask_stream.h"
#include "field/binary_field.h"
#include "platform/result.h"

namespace morvat {

// Work buffers kept by the caller between calls, two per codeword field: the
// layer of one half-coset (at least 2^(S-1) cells) and the spill of the
// position-restricted pass (at least 2^(S-1) - 1). Both are written before
// they are read, so they are never zeroed. A caller running several
// evaluations at once gives each its own.
struct CodewordScratch {
  // They hold combinations of a unit's cells, masks included: wiped on release.
  LargeArray<B32> layer_b32, spill_b32;
  LargeArray<B64> layer_b64, spill_b64;
  LargeArray<B128> layer_b128, spill_b128;

  // Grows the buffers of the field to hold a unit of s variables.
  void reserve_for(uint8_t field, uint64_t s);
};

// The unit's codeword values at the positions (sorted ascending), on the
// Cantor basis of dimension d of the codeword domain, as a buffer of the
// stream's field. Errors (Invariant): "fo07" no Cantor basis of dimension d,
// "fo12" scratch buffers too small, "fo13" a half-coset past the basis,
// "fo14" positions going down inside a run or past the codeword, and the
// stream's own. It does not poll the cancel flag.
Result<UnitBuffer> unit_codeword_at(CodewordScratch& scratch, const MaskStream& stream, uint64_t d,
                                    std::span<const uint64_t> positions);

}  // namespace morvat
