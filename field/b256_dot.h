#pragma once

// Sums over slices with which the claim-point evaluators weigh rows: inner
// products, summed before they are reduced (one reduction a sum, not one a
// term), and sums of table rows picked by byte indices. Every kernel level
// (field/dispatch.h) computes the same values.

#include <cstddef>

#include "field/binary_field.h"
#include "field/dispatch.h"

namespace morvat {

// The sum over i < n of w[i] f[i]: a B128 times a B256 multiplies each half.
B256 dot_b128_b256(const B128* f, const B256* w, size_t n);
// Both sums at once, f read once: sw over w, sv over v.
void dot2_b128_b256(const B128* f, const B256* w, const B256* v, size_t n, B256& sw, B256& sv);
// The sum over i < n of a[i] b[i].
B256 dot_b256(const B256* a, const B256* b, size_t n);
// Both sums of f against w and against v, f read once.
void dot2_b256(const B256* f, const B256* w, const B256* v, size_t n, B256& sw, B256& sv);

// Over the pairs i < n of two vectors of 2n entries: sums[0] = sum a[2i] b[2i],
// sums[1] = sum a[2i + 1] b[2i + 1], sums[2] = sum (a[2i] + a[2i + 1])
// (b[2i] + b[2i + 1]).
void pair_dots_b256(const B256* a, const B256* b, size_t n, B256 sums[3]);

// acc[p] += the sum over q < count of tables[q][index[q][p]], for p < n (count
// at most 8; every table 256 entries).
void add_table_rows_b256(const B256* const* tables, const uint8_t* const* index, size_t count, size_t n, B256* acc);

// Bit planes of rows taken one in `stride`, eight at a time, as offsets into
// tables of 256 B256: for k < phases and p < 128, out[128 k + p] = 32 b, b
// the byte whose bit q is bit p of rows[k + stride q], q < 8 (bit p of a row
// is bit p mod 64 of its word p div 64, low word first). rows[0 .. phases +
// 7 stride) are read.
void plane_offsets_strided(const B128* rows, size_t stride, size_t phases, uint16_t* out);

// acc[p phases + k] += the sum over h < count of the entry of table h at byte
// offset index[(h phases + k) planes + p], for p < planes, k < phases (count
// at most 4; table h is tables[256 h .. 256 h + 255]).
void add_phase_table_rows_b256(const B256* tables, size_t count, const uint16_t* index, size_t phases, size_t planes,
                               B256* acc);

// The 256 subset sums of eight weights: table[s] = the sum of w[i] over the
// set bits i of s.
void subset_sums8_b256(const B256* w, B256* table);

namespace detail {

struct DotKernels {
  B256Out (*dot_b128_b256)(const B128*, const B256*, size_t);
  void (*dot2_b128_b256)(const B128*, const B256*, const B256*, size_t, B256&, B256&);
  B256Out (*dot_b256)(const B256*, const B256*, size_t);
  void (*dot2_b256)(const B256*, const B256*, const B256*, size_t, B256&, B256&);
  void (*pair_dots_b256)(const B256*, const B256*, size_t, B256*);
  void (*add_table_rows_b256)(const B256* const*, const uint8_t* const*, size_t, size_t, B256*);
  void (*plane_offsets_strided)(const B128*, size_t, size_t, uint16_t*);
  void (*add_phase_table_rows_b256)(const B256*, size_t, const uint16_t*, size_t, size_t, B256*);
  void (*subset_sums8_b256)(const B256*, B256*);
};

// The baseline table-row sums, shared by the portable and PCLMULQDQ levels.
void add_table_rows_sse(const B256* const* tables, const uint8_t* const* index, size_t count, size_t n, B256* acc);
// The baseline plane bytes and phase sums, shared by the same two levels.
void plane_offsets_strided_scalar(const B128* rows, size_t stride, size_t phases, uint16_t* out);
void add_phase_table_rows_scalar(const B256* tables, size_t count, const uint16_t* index, size_t phases, size_t planes,
                                 B256* acc);
void subset_sums8_scalar(const B256* w, B256* table);

extern const DotKernels kDotPortable;
extern const DotKernels kDotPclmul;
extern const DotKernels kDotAvx2;

}  // namespace detail
}  // namespace morvat
