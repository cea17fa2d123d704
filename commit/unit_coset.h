#pragma once

// One coset of a committed unit's Reed-Solomon codeword over its own field.
// A unit of S = log_rows + log_columns variables has 2^S cells; at rate
// exponent a its codeword has 2^a cosets of 2^S values. Position p of the
// codeword is cell p mod 2^S of coset p >> S, coset b lying at the shift
// sigma_b = sum of beta_(S+j) over the set bits j of b of the Cantor basis.

#include <cstdint>

#include "commit/fold_buffers.h"
#include "commit/mask_stream.h"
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

}  // namespace morvat
