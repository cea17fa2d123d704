#pragma once

// The 128 bit planes of a bit-plane mask column at a table's claim point,
// without the column ever being stored. Cell i of mask column u is the AES-128
// encryption of LE64(i) || LE64(u) under the table's key schedule, read as a
// B128 in polynomial form; bit b of the cell is bit b of its tower form (low
// word first). Plane b's value is the sum over rows of bit b times the row's
// weight, its next-row value the same for the plane read one row ahead,
// cyclically over all rows of the point; rows from num_rows on are zero. Each
// cell is one AES block, made when its row is visited; blocks of rows run in
// parallel and the result does not depend on the thread count.

#include <cstdint>
#include <vector>

#include "commit/mask_cipher.h"
#include "field/b256_vector_ops.h"
#include "table/split_eq_weights.h"

namespace morvat {

// Entry b: (value, next-row value) of plane b.
std::vector<B256Pair> bit_plane_evals(const MaskCipher& cipher, uint64_t unit, uint64_t num_rows,
                                      const SplitEqWeights& weights);

}  // namespace morvat
