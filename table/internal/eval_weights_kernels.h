#pragma once

// The kernel levels of the evaluation batch's row sums and weight maps
// (table/eval_weights.h): the PCLMULQDQ forms live in eval_weights.cc, the
// AVX2 forms in eval_weights_avx2.cc, and eval_weights.cc picks one by the
// field's kernel level (field/dispatch.h).

#include <array>
#include <cstddef>
#include <cstdint>

#include "field/binary_field.h"
#include "field/linearized_tables.h"

namespace morvat::detail {

// Per row c < m, four unreduced 128-bit carry-less products added into
// acc[4c .. 4c + 3] (two words each): lane x u0 of the low half, lane x u0 of
// the high half, lane x u1 of the low half, lane x u1 of the high half, with
// u = (u0, u1 of the low half, u0, u1 of the high half).
void b64_accumulate_pclmul(const uint64_t* lanes, size_t m, const std::array<uint64_t, 4>& u, B128* acc);
void b64_accumulate_avx2(const uint64_t* lanes, size_t m, const std::array<uint64_t, 4>& u, B128* acc);

// Row c < m's four accumulators reduced modulo B64's polynomial into
// sums[4c ..]: S0 and S1 of the low half, then of the high half.
void b64_reduce_pclmul(const B128* acc, size_t m, uint64_t* sums);
void b64_reduce_avx2(const B128* acc, size_t m, uint64_t* sums);

// Each half of w as e(u0) + x e(u1) over the lifted B64 field: (u0, u1) of
// the low half, then of the high half.
std::array<uint64_t, 4> split_over_b64(const B256& w);
// The B256 whose halves are e(S0) + x e(S1) for the reduced sums of one
// row's four accumulators (laid out as above).
B256 lift_b64_sums(const B128* acc);

// Per row c < n, the four products of lane c with u[c >> h] added into the
// accumulators of residue c mod 2^h, acc[4 (c mod 2^h) ..].
void b64_weighted_pclmul(const uint64_t* lanes, size_t n, const std::array<uint64_t, 4>* u, unsigned h, B128* acc);
void b64_weighted_avx2(const uint64_t* lanes, size_t n, const std::array<uint64_t, 4>* u, unsigned h, B128* acc);

// out[i] = the weight map of in[i] for i < n (32 tables of 256 entries); out
// may be in.
void apply_rows_avx2(const ByteSlicedTable& table, const B256* in, B256* out, size_t n);

}  // namespace morvat::detail
