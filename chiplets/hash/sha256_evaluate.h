#pragma once

// The SHA-256 kernel's per-pair evaluation at each kernel level. Every root
// has degree at most 2 in its cells, so along the round variable (every cell
// read as y0 + t (y0 + y1)) the coefficient-weighted sum of the roots is a
// quadratic Q0 + t Q1 + t^2 Q2: both levels compute its three coefficients
// once per group of row pairs and then evaluate it at each point, which gives
// exactly eval_rows at each point without bringing every cell to it. The
// AVX2 form holds both lanes in one register and keeps the coefficient sums
// unreduced to the end.

#include <cstddef>
#include <span>

#include "chiplets/hash/sha256_kernel.h"
#include "platform/internal_fault.h"

namespace morvat {

void sha256_evaluate_baseline(const Sha256Kernel& k, std::span<const ColumnPair> pairs,
                              std::span<const B256Pair> points, size_t n, std::span<B256Pair> out, size_t first);
// Only after cpu_features().has_avx2_kernels(); `values` and `slopes` are
// working storage of one entry per entry of the kernel's columns.
void sha256_evaluate_avx2(const Sha256Kernel& k, std::span<const ColumnPair> pairs, std::span<const B256Pair> points,
                          size_t n, std::span<B256Pair> out, size_t first, std::span<B256Pair> values,
                          std::span<B256Pair> slopes);

// The three line coefficients Q0, Q1, Q2 (both lanes) alone, from records
// indexed by position in the kernel's columns.
void sha256_line_sums_baseline(const Sha256Kernel& k, std::span<const ColumnPair> by_position, B256Pair (&q)[3]);
// Only after cpu_features().has_avx2_kernels(); values and slopes as above.
void sha256_line_sums_avx2(const Sha256Kernel& k, std::span<const ColumnPair> by_position, std::span<B256Pair> values,
                           std::span<B256Pair> slopes, B256Pair (&q)[3]);
// The same from the cells' owned vectors: lane A reads rows 2a and 2a + 1,
// lane B rows 2b and 2b + 1 of owned[p] for position p; with `prefetch` the
// rows of pairs a + 2 and a + 3 are fetched ahead.
void sha256_line_sums_owned_avx2(const Sha256Kernel& k, std::span<const std::span<const B256>> owned, uint64_t a,
                                 uint64_t b, bool prefetch, std::span<B256Pair> values, std::span<B256Pair> slopes,
                                 B256Pair (&q)[3]);

// out[v] += start + Q0 + t Q1 + t^2 Q2 per lane, t = points[v], for
// first <= v < n and v below out's length.
inline void sha256_add_at_points(const Sha256Kernel& k, const B256Pair (&q)[3], std::span<const B256Pair> points,
                                 size_t n, std::span<B256Pair> out, size_t first) {
  for (size_t v = first; v < n && v < out.size(); ++v) {
    check_index(v, points.size());
    const B256Pair& t = points[v];
    out[v].first += k.start_value.first + q[0].first + t.first * (q[1].first + t.first * q[2].first);
    out[v].second += k.start_value.second + q[0].second + t.second * (q[1].second + t.second * q[2].second);
  }
}

}  // namespace morvat
