#pragma once

// The SHA-256 kernel's rounds 1 and 2 over chunks of 64 row pairs, while the
// bit cells are still lazily folded views of their raw B32 columns. With k
// challenges pending, a cell's value on folded row i is sum_a E_a u(2^k i + a)
// over the 2^k corners a, E the pending eq table and u the raw bits; a sum
// of cells keeps that form with the XOR of the members' bits. Pair p spans
// the raw rows 2^(k+1) p + q, q < 2^(k+1): q = a is corner a of its first
// row, q = 2^k + a of its second. Along the pair's line a cell is
// sum_a E_a (x0_a + t x1_a), x0 the first row's bits and x1 the XOR of both
// rows'; a root L + X Y then has line coefficients that are sums of E_a (for
// L) and E_a E_b (for X Y) times bit masks, one mask for the 64 pairs of a
// chunk per weight and power of t. A root's coefficient is added into a
// pair's sum for every set bit, and the products by the weights, the points
// and the pair's Eq weight happen once per pair.
//
// The 40 row transitions read their B32 cells and selectors as owned values
// (the first fold materialised them) and are evaluated per pair in the field.

#include <cstdint>
#include <span>

#include "chiplets/hash/sha256_kernel.h"
#include "program/inline_kernel.h"
#include "sumcheck/column_source.h"

namespace morvat {

// The largest round the folded path takes.
inline constexpr uint64_t kSha256FoldedRounds = 2;

// Whether round `bound` (1 .. kSha256FoldedRounds) can take the folded path:
// every bit cell a PackedBitFolded current-row view of a B32 column with
// `bound` challenges pending, every transition cell and selector owned.
bool sha256_folded_supported(const Sha256Kernel& kernel, uint64_t bound, std::span<const ColumnSource> sources);

// The folded path's evaluate_packed: adds the round's sums from output entry
// 1 on (one entry per point). Chunks in order on one thread, or on the pool
// collected in chunk order.
void sha256_evaluate_folded(const Sha256Kernel& kernel, const PackedRoundArgs& args);

}  // namespace morvat
