#pragma once

// A sumcheck's round polynomial travels as its values at the interpolation
// nodes x_0, x_1, .. (x_i the element whose tower form is the integer i), at
// most 16 of them; every sumcheck moves its claim with eval_round_poly. And
// the extension of one block of skip-domain values to the domain's further
// cosets by the additive NTT.

#include <cstdint>
#include <span>
#include <vector>

#include "field/additive_ntt.h"
#include "field/binary_field.h"
#include "platform/result.h"

namespace morvat {

// The value at r (polynomial form) of the polynomial of degree below L that
// takes values[i] (tower form) at x_i: one field inversion whatever L is, and
// none when r is a node. L = 0 gives zero; 17 or more values is the internal
// fault "Degree too large for stack buffer".
B256 eval_round_poly(std::span<const B256> values, const B256& r);

// The transform of a skip block and the shifts of the cosets it is extended
// to, each coset as long as the block.
struct SkipExtensionContext {
  AdditiveNtt ntt;
  std::vector<B256> shifts;
  uint64_t coset_len = 0;
};

// out[c B .. (c + 1) B) = the block polynomial's values on coset shifts[c],
// B = block.size(): the block interpolated once on the base subspace, then
// evaluated on every coset. A transform that refuses the length is ("skip",
// "ss06"), before anything is written; scratch lists (B entries each) and an
// out of shifts x B values are the caller's contract (internal faults).
Status skip_extend_blocks(const SkipExtensionContext& context, std::span<const B256> block, std::span<B256> scratch,
                          std::span<B256> scratch2, std::span<B256> out);

}  // namespace morvat
