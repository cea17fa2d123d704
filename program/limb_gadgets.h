#pragma once

// Integer arithmetic on bit decompositions, for circuits over a binary field.
// An integer is a list of Exprs, one per bit, least significant first
// (normally the current-row cells of Bit columns). Each gadget appends roots
// that hold exactly when its relation does, given 0/1 values in every bit:
//
//   chain            result = a + b (or a - b) mod 2^n          2n roots
//   range_check      x <= bound - 1                              n roots
//   mod_add          result = a + b - flag * p, result < p       4n + 1 roots
//   schoolbook_mul   result = a * b
//   mul_const        product = q * c (through c's non-adjacent form)
//   mod_reduction    x = q * m + r, r < m
//
// No gadget holds its inputs or auxiliary bits to {0, 1}; the chiplet adds
// those constraints. Every root is unlabelled. "a + b" is the field sum (for
// bits, exclusive or) and "ab" the product (for bits, and); `one` and `zero`
// are fresh Const nodes and cells are interned.
//
// The auxiliary bits (carries, borrows, partial results) are columns the
// chiplet declares beforehand; the *_layout functions give their widths. A
// list of the wrong length is a programming error: an internal fault whose
// message names both lengths.

#include <cstdint>
#include <span>
#include <vector>

#include "program/circuit_builder.h"

namespace morvat {

using Bits = std::vector<Expr>;

// ab: the carry out of a + b.
Expr carry_step(AstCell& ast, Expr a, Expr b);
// (a + c)(b + c) + c: the majority of a, b, c, the carry out of a + b + c.
Expr carry_step(AstCell& ast, Expr a, Expr b, Expr c);
// (one + a)b: the borrow out of a - b.
Expr range_check_step(AstCell& ast, Expr a, Expr b);
// (one + a + c)(b + c) + c: the majority of (not a), b, c, the borrow out of
// a - b - c.
Expr range_check_step(AstCell& ast, Expr a, Expr b, Expr c);

// Per bit i, in this order: the sum root result_i + a_i + b_i (+ carry_(i-1)),
// then the carry root carries_i + (carry or borrow step). carries_i is the
// carry into bit i + 1; the last one is left free.
void chain(AstCell& ast, std::span<const Expr> a, std::span<const Expr> b, std::span<const Expr> result,
           std::span<const Expr> carries, bool subtract);

// x <= bound - 1 for an n-bit x, with n - 1 borrow bits: the final borrow of
// (bound - 1) - x is forced to 0. The bound is read through its low n bits
// (and its low 32), so it must be at most 2^n; 2^n itself admits every x.
// bound 0 is an internal fault.
void range_check(AstCell& ast, std::span<const Expr> x, std::span<const Expr> borrows, uint32_t bound);

// The auxiliary bits of one modular addition of n-bit operands.
struct ModAddGroup {
  Bits carry;           // n
  Bits borrow;          // n
  Expr flag;            // 1 when p is subtracted
  Bits range_borrows;   // n - 1
};

// result = a + b - flag * p with result < p: n carry roots, then per bit the
// result and borrow roots of subtracting flag * p, the root tying the carry
// out to the borrow out, and range_check(result, range_borrows, p).
void mod_add(AstCell& ast, std::span<const Expr> a, std::span<const Expr> b, std::span<const Expr> result,
             const ModAddGroup& group, uint32_t p);

// The current-row cells of a modular addition's auxiliary columns.
struct LimbGroupStarts {
  uint64_t carry;
  uint64_t borrow;
  uint64_t flag;
  uint64_t range_borrows;
};
struct LimbGroupLengths {
  uint64_t carry;
  uint64_t borrow;
  uint64_t range_borrows;
};
ModAddGroup limb_group(AstCell& ast, const LimbGroupStarts& starts, const LimbGroupLengths& lengths);

// The auxiliary bits of an na x nb multiplication: the first partial product
// (na bits), nb - 2 running sums (widths na + 2 .. na + nb - 1) and nb - 1
// carry lists (widths na + 2 .. na + nb).
struct SchoolbookScratch {
  Bits pp0;
  std::vector<Bits> sums;
  std::vector<Bits> carries;
};

// result = a b (na + nb bits): roots pp0_i + b_0 a_i, then one chain per
// further bit of b adding its shifted partial product to the running sum.
// With nb = 1 the result bits past na are forced to 0.
void schoolbook_mul(AstCell& ast, std::span<const Expr> a, std::span<const Expr> b, std::span<const Expr> result,
                    const SchoolbookScratch& scratch);

struct SchoolbookMulLayout {
  std::vector<uint64_t> sum_widths;    // nb - 2 entries (none for nb < 3)
  std::vector<uint64_t> carry_widths;  // nb - 1 entries: na + 2 .. na + nb
  uint64_t pp0_width = 0;              // na
  uint64_t result_width = 0;           // na + nb
  friend bool operator==(const SchoolbookMulLayout&, const SchoolbookMulLayout&) = default;
};
// a or b zero is an internal fault.
SchoolbookMulLayout schoolbook_mul_layout(uint64_t a, uint64_t b);

// One digit of a non-adjacent form: +-2^position.
struct ConstDigit {
  uint64_t position = 0;
  bool negative = false;
  friend bool operator==(const ConstDigit&, const ConstDigit&) = default;
};
// The non-adjacent form of c, most significant digit first; empty for 0.
// 3329 gives (12, +), (10, -), (8, +), (0, +).
std::vector<ConstDigit> const_digits(uint32_t c);

struct MulConstLayout {
  std::vector<ConstDigit> digits;
  std::vector<uint64_t> step_result_widths;  // k - 2 entries (k digits)
  std::vector<uint64_t> chain_widths;        // k - 1 entries
  uint64_t result_width = 0;
  friend bool operator==(const MulConstLayout&, const MulConstLayout&) = default;
};
// The widths of q c for a w-bit q: each chain is as wide as the bit length of
// the running multiple M (2^w - 1) (a subtraction at least as wide as the
// shifted q); (12, 3329) gives step results 24, 24, chains 24, 24, 24 and a
// 24-bit result.
MulConstLayout mul_const_layout(uint64_t width, uint32_t c);

// product = q c: with k digits, k - 2 step results and k - 1 step carries
// (their widths from mul_const_layout); the product has the result width.
void mul_const(AstCell& ast, std::span<const Expr> q, uint32_t c, std::span<const Expr> product,
               std::span<const Bits> step_results, std::span<const Bits> step_carries);

// The auxiliary bits of x = q m + r.
struct ModReductionScratch {
  Bits product;                   // q m
  std::vector<Bits> step_results;  // mul_const's
  std::vector<Bits> step_carries;  // mul_const's
  Bits add_carries;                // at least as many as x and the product
  Bits range_borrows;              // |r| - 1
};

// x = q m + r with r < m: mul_const of q by m, a chain P + r = x over the add
// carries with no carry out of the top, and range_check(r, range_borrows, m).
void mod_reduction(AstCell& ast, std::span<const Expr> x, std::span<const Expr> q, std::span<const Expr> r,
                   const ModReductionScratch& scratch, uint32_t m);

struct ModReductionLayout {
  MulConstLayout mul_const;
  uint64_t product_width = 0;       // mul_const's result width
  uint64_t add_width = 0;           // max(x width, product width)
  uint64_t range_borrow_count = 0;  // width - 1
  friend bool operator==(const ModReductionLayout&, const ModReductionLayout&) = default;
};
// For w-bit q and r and an x of x_width bits.
ModReductionLayout mod_reduction_layout(uint64_t width, uint64_t x_width, uint32_t m);

}  // namespace morvat
