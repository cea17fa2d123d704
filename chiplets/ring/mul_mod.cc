/*
 * Carves one contiguous block of auxiliary bit columns out of a running offset, then appends the
 * constraints of a modular product on those columns. The ranges are computed once and must be the
 * ones later passed to mul_mod, which turns them into bit cells. The product cells are the output
 * of the multiplication and the input of the reduction, and this sharing is what links the two
 * steps.
 */
#include "chiplets/ring/mul_mod.h"

#include <vector>

namespace morvat {

namespace {

// Moves the caller's offset past the range it returns, so consecutive calls give adjacent ranges.
// From offset 167, two takes of 12 start at 167 and 179.
ColRange take(uint64_t& offset, uint64_t width) {
  const ColRange r{offset, width};
  offset += width;
  return r;
}

std::vector<ColRange> take_all(uint64_t& offset, const std::vector<uint64_t>& widths) {
  std::vector<ColRange> out;
  out.reserve(widths.size());
  for (uint64_t w : widths) out.push_back(take(offset, w));
  return out;
}

std::vector<Bits> cells_of(AstCell& ast, const std::vector<ColRange>& ranges) {
  std::vector<Bits> out;
  out.reserve(ranges.size());
  for (const ColRange& r : ranges) out.push_back(Expr::cells(ast, r));
  return out;
}

}  // namespace

MulModRanges mul_mod_ranges(uint64_t w, const SchoolbookMulLayout& schoolbook, const ModReductionLayout& reduction,
                            uint64_t& offset) {
  MulModRanges r;
  r.pp0 = take(offset, schoolbook.pp0_width);
  r.sums = take_all(offset, schoolbook.sum_widths);
  r.carries = take_all(offset, schoolbook.carry_widths);
  r.product = take(offset, schoolbook.result_width);
  r.quotient = take(offset, w);
  r.remainder = take(offset, w);
  r.mc_result = take(offset, reduction.product_width);
  r.mc_results = take_all(offset, reduction.mul_const.step_result_widths);
  r.mc_carries = take_all(offset, reduction.mul_const.chain_widths);
  r.add_carry = take(offset, reduction.add_width);
  r.borrow = take(offset, reduction.range_borrow_count);
  return r;
}

// The difference is the whole width because pp0 is taken first, borrow last, and nothing between
// them leaves a gap.
uint64_t mul_mod_block_bits(const MulModRanges& r) { return r.borrow.end() - r.pp0.start; }

Bits mul_mod(AstCell& ast, const MulModRanges& r, std::span<const Expr> x, std::span<const Expr> y, uint32_t q) {
  const Bits product = Expr::cells(ast, r.product);
  SchoolbookScratch school{Expr::cells(ast, r.pp0), cells_of(ast, r.sums), cells_of(ast, r.carries)};
  schoolbook_mul(ast, x, y, product, school);
  const Bits quotient = Expr::cells(ast, r.quotient);
  Bits remainder = Expr::cells(ast, r.remainder);
  ModReductionScratch reduce{Expr::cells(ast, r.mc_result), cells_of(ast, r.mc_results), cells_of(ast, r.mc_carries),
                             Expr::cells(ast, r.add_carry), Expr::cells(ast, r.borrow)};
  mod_reduction(ast, product, quotient, remainder, reduce, q);
  return remainder;
}

}  // namespace morvat
