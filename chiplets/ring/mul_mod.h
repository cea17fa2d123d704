#pragma once

// One modular product x y mod q on bit columns, as both ring chiplets prove
// it: schoolbook_mul into the 2w-bit product, then mod_reduction into
// quotient and remainder (remainder < q). The block of auxiliary bits is laid
// out at a running offset in the order pp0, sums, carries, product, quotient,
// remainder, mc_result, mc_results, mc_carries, add_carry, borrow: 633 bits
// for w = 12, q = 3329 and 1883 for w = 23, q = 8380417.

#include <cstdint>
#include <span>

#include "program/chiplet_columns.h"
#include "program/circuit_builder.h"
#include "program/limb_gadgets.h"

namespace morvat {

// The ranges of one block from `offset` on; advances offset past it.
MulModRanges mul_mod_ranges(uint64_t w, const SchoolbookMulLayout& schoolbook, const ModReductionLayout& reduction,
                            uint64_t& offset);

// The bit width of a block.
uint64_t mul_mod_block_bits(const MulModRanges& ranges);

// Appends the roots of schoolbook_mul(x, y -> product) and then of
// mod_reduction(product -> quotient, remainder; q) and returns the
// remainder's bit cells.
Bits mul_mod(AstCell& ast, const MulModRanges& ranges, std::span<const Expr> x, std::span<const Expr> y, uint32_t q);

}  // namespace morvat
