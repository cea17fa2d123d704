#pragma once

// Tables of the multilinear eq polynomial, eq(p, x) = prod over c of
// (bit c of x ? p_c : 1 + p_c): coordinate c pairs with bit c of the row
// index, lowest bit first. And the window sums of a claim point's row weights
// by residue class, which turn periodic selector and rank-clock sums into
// O(period (n + 2^k)) work whatever the table's height.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "field/binary_field.h"
#include "skip/skip_weights.h"

namespace morvat {

// All 2^n entries, the later doublings (2^14 entries and more) on the worker
// pool in chunks of 16,384; equal to the serial table. More than 58
// coordinates is an internal fault.
std::vector<B256> eq_table_expand(std::span<const B256> point);

// The table of the first n coordinates, on the calling thread.
std::vector<B256> eq_table_expand_serial(std::span<const B256> point, uint64_t n);

// V_j = the sum over rows x < start (and inside the 2^(k+e) rows of the point)
// with x mod period = j of w(x) g^(x div period), the power only when a base g
// is given. A start at or past the table sums the whole table; a zero period
// gives an empty list for a start inside the table and is an internal fault
// past it. O(period (e + 2^k)) products.
std::vector<B256> eq_weights_window(const SkipWeights& point, uint64_t start, uint64_t period,
                                    const std::optional<B256>& base);

}  // namespace morvat
