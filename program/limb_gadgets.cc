/*
 * Turns integer relations on bit lists into circuit roots that must vanish. The carry and borrow
 * steps are the base: chain strings them into an n-bit addition or subtraction, and range_check
 * into a comparison with a constant. Modular addition and the two multiplications build on these,
 * and mod_reduction joins a constant multiplication, an addition and a range check. The layout
 * functions compute the column widths beforehand, and the gadgets check most lengths against the
 * same rules, so a width rule must change in both places.
 */
#include "program/limb_gadgets.h"

#include <algorithm>
#include <string>

#include "platform/internal_fault.h"

namespace morvat {

namespace {

using u128 = unsigned __int128;

std::string num(uint64_t v) { return std::to_string(v); }

// A length check whose failure is a programming error.
void expect_len(uint64_t got, uint64_t want, const std::string& message) {
  if (got != want) internal_fault(message);
}

// v[0 .. W), padded with `zero` where v is shorter.
Bits pad_to(std::span<const Expr> v, uint64_t width, Expr zero) {
  // A longer v is cut to the width, so a caller must constrain the dropped bits itself, as
  // mul_const does for its step results.
  Bits out(v.begin(), v.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(v.size(), width)));
  out.resize(static_cast<size_t>(width), zero);
  return out;
}

// q shifted left by t: `zero` below t.
Bits shifted(std::span<const Expr> q, uint64_t t, Expr zero) {
  Bits out(static_cast<size_t>(t), zero);
  out.insert(out.end(), q.begin(), q.end());
  return out;
}

// The bit length of m (2^w - 1).
uint64_t multiple_bits(u128 m, uint64_t w) {
  if (w == 0 || m == 0) return 0;
  // The multiples of a 32-bit constant stay below 2^33, so a shift by up to 90 fits in 128 bits.
  // For m = 3 and w = 2 the value is 12 - 3 = 9, which has 4 bits.
  if (w > 90) internal_fault("mul_const_layout: operand width " + num(w) + " too large");
  const u128 v = (m << w) - m;
  uint64_t bits = 0;
  for (u128 x = v; x != 0; x >>= 1) ++bits;
  return bits;
}

// Shifting a 32-bit value by 32 or more is undefined, so higher positions are answered as 0
// without shifting.
bool bit_of(uint32_t value, uint64_t j) { return j <= 31 && ((value >> j) & 1u) != 0; }

}  // namespace

Expr carry_step(AstCell& ast, Expr a, Expr b) { return ast.mul(a, b); }

Expr carry_step(AstCell& ast, Expr a, Expr b, Expr c) {
  // With c = 0 this leaves ab, and with c = 1 it becomes (a + 1)(b + 1) + 1, which is a or b. The
  // form costs one multiplication.
  const Expr ac = ast.add(a, c);
  const Expr bc = ast.add(b, c);
  const Expr product = ast.mul(ac, bc);
  return ast.add(product, c);
}

Expr range_check_step(AstCell& ast, Expr a, Expr b) {
  const Expr one = ast.one();
  const Expr not_a = ast.add(one, a);
  return ast.mul(not_a, b);
}

Expr range_check_step(AstCell& ast, Expr a, Expr b, Expr c) {
  // This is the majority formula with a inverted: a borrow arises when at least two of not a, b
  // and c are 1.
  const Expr one = ast.one();
  const Expr not_a = ast.add(one, a);
  const Expr left = ast.add(not_a, c);
  const Expr right = ast.add(b, c);
  const Expr product = ast.mul(left, right);
  return ast.add(product, c);
}

void chain(AstCell& ast, std::span<const Expr> a, std::span<const Expr> b, std::span<const Expr> result,
           std::span<const Expr> carries, bool subtract) {
  const uint64_t n = a.size();
  expect_len(b.size(), n, "chain: b_bits length " + num(b.size()) + " != a_bits length " + num(n));
  expect_len(result.size(), n, "chain: result_bits length " + num(result.size()) + " != operand width " + num(n));
  expect_len(carries.size(), n, "chain: carry_bits length " + num(carries.size()) + " != operand width " + num(n));
  // Sum and difference bits are the same exclusive or, so the two modes differ in the carry step
  // alone. For 1 - 3 on two bits the result is 2 and the borrows are 0, 1. The last carry is tied
  // to its computed value but not forced to 0, so a caller that forbids overflow must add that
  // root.
  for (size_t i = 0; i < n; ++i) {
    Expr sum = ast.add(result[i], a[i]);
    sum = ast.add(sum, b[i]);
    if (i > 0) sum = ast.add(sum, carries[i - 1]);
    ast.push_root(sum);
    Expr step = i == 0 ? (subtract ? range_check_step(ast, a[i], b[i]) : carry_step(ast, a[i], b[i]))
                       : (subtract ? range_check_step(ast, a[i], b[i], carries[i - 1])
                                   : carry_step(ast, a[i], b[i], carries[i - 1]));
    ast.push_root(ast.add(carries[i], step));
  }
}

void range_check(AstCell& ast, std::span<const Expr> x, std::span<const Expr> borrows, uint32_t bound) {
  if (bound == 0) internal_fault("range_check: bound must be > 0");
  const uint64_t n = x.size();
  // The empty case is split off because n - 1 would wrap around.
  const uint64_t want = n == 0 ? 0 : n - 1;
  expect_len(borrows.size(), want,
             "range_check: borrow_bits length " + num(borrows.size()) + " != n-1 (" + num(want) + ")");
  // Comparing with bound - 1 makes the test strict. For bound 5 and x = 5 on three bits, 4 - 5
  // borrows at each bit and the last root is 1, so x is refused; x = 4 borrows nowhere.
  const uint32_t limit = bound - 1;
  for (size_t i = 0; i < n; ++i) {
    const Expr k = bit_of(limit, i) ? ast.one() : ast.zero();
    const Expr s = i == 0 ? range_check_step(ast, k, x[i]) : range_check_step(ast, k, x[i], borrows[i - 1]);
    // The top borrow needs no column: its formula is itself the root, which forces it to 0.
    if (i + 1 < n)
      ast.push_root(ast.add(borrows[i], s));
    else
      ast.push_root(s);
  }
}

void mod_add(AstCell& ast, std::span<const Expr> a, std::span<const Expr> b, std::span<const Expr> result,
             const ModAddGroup& group, uint32_t p) {
  const uint64_t n = a.size();
  expect_len(b.size(), n, "mod_add: b_bits length " + num(b.size()) + " != a_bits length " + num(n));
  expect_len(result.size(), n, "mod_add: result_bits length " + num(result.size()) + " != operand width " + num(n));
  expect_len(group.carry.size(), n, "mod_add: carry length " + num(group.carry.size()) + " != operand width " + num(n));
  expect_len(group.borrow.size(), n,
             "mod_add: borrow length " + num(group.borrow.size()) + " != operand width " + num(n));
  if (n == 0) internal_fault("mod_add: operands have no bits");
  const Bits& carry = group.carry;
  const Bits& borrow = group.borrow;

  const Expr zero = ast.zero();
  // The carries of a + b are tied down first, since the loop below rebuilds each sum bit from them
  // instead of reading a sum column.
  for (size_t i = 0; i < n; ++i) {
    const Expr step = i == 0 ? carry_step(ast, a[i], b[i]) : carry_step(ast, a[i], b[i], carry[i - 1]);
    ast.push_root(ast.add(carry[i], step));
  }
  for (size_t j = 0; j < n; ++j) {
    Expr s = ast.add(a[j], b[j]);
    if (j > 0) s = ast.add(s, carry[j - 1]);
    // This is bit j of flag * p, so with the flag at 0 the loop subtracts zero and the result
    // equals the sum.
    const Expr q = bit_of(p, j) ? group.flag : zero;
    Expr root = ast.add(result[j], s);
    root = ast.add(root, q);
    if (j > 0) root = ast.add(root, borrow[j - 1]);
    ast.push_root(root);
    const Expr step = j == 0 ? range_check_step(ast, s, q) : range_check_step(ast, s, q, borrow[j - 1]);
    ast.push_root(ast.add(borrow[j], step));
  }
  // A carry out of a + b is exactly a borrow out of the subtraction.
  ast.push_root(ast.add(carry[n - 1], borrow[n - 1]));
  // The roots so far accept either flag value when a + b fits in n bits. With p = 5, a = 4 and b =
  // 3, flag 0 would give 7 and flag 1 gives 2; this check rules out the 7.
  range_check(ast, result, group.range_borrows, p);
}

ModAddGroup limb_group(AstCell& ast, const LimbGroupStarts& starts, const LimbGroupLengths& lengths) {
  Bits carry = Expr::cells(ast, starts.carry, starts.carry + lengths.carry);
  Bits borrow = Expr::cells(ast, starts.borrow, starts.borrow + lengths.borrow);
  // The flag is a single cell, which is why the lengths have no entry for it.
  const Expr flag = ast.cell(starts.flag);
  Bits range_borrows = Expr::cells(ast, starts.range_borrows, starts.range_borrows + lengths.range_borrows);
  return {std::move(carry), std::move(borrow), flag, std::move(range_borrows)};
}

void schoolbook_mul(AstCell& ast, std::span<const Expr> a, std::span<const Expr> b, std::span<const Expr> result,
                    const SchoolbookScratch& scratch) {
  const uint64_t na = a.size(), nb = b.size();
  if (na == 0 || nb == 0)
    internal_fault("schoolbook_mul: operand widths must be > 0 (a=" + num(na) + ", b=" + num(nb) + ")");
  expect_len(scratch.pp0.size(), na,
             "schoolbook_mul: pp0 length " + num(scratch.pp0.size()) + " != a width " + num(na));
  expect_len(scratch.carries.size(), nb - 1,
             "schoolbook_mul: carries length " + num(scratch.carries.size()) + " != b_width-1 (" + num(nb - 1) + ")");
  // One-bit b has no running sums, and nb - 2 would wrap there.
  expect_len(scratch.sums.size(), nb < 2 ? 0 : nb - 2,
             "schoolbook_mul: sums length " + num(scratch.sums.size()) + " != b_width-2");

  for (size_t i = 0; i < na; ++i) {
    const Expr product = ast.mul(b[0], a[i]);
    ast.push_root(ast.add(scratch.pp0[i], product));
  }
  // A single partial product is already the whole result, so there is nothing to chain.
  if (nb == 1) {
    for (size_t j = 0; j < result.size(); ++j)
      ast.push_root(j < na ? ast.add(result[j], scratch.pp0[j]) : result[j]);
    return;
  }

  const Expr zero = ast.zero();
  Bits acc = scratch.pp0;
  for (uint64_t k = 1; k < nb; ++k) {
    // Multiplying a by the low k + 1 bits of b gives less than 2^(na + k + 1), so no stage
    // overflows. For 3 * 3 on two bits each, stage 1 adds 3 and 6 to get 9 in 4 bits.
    const uint64_t w = na + k + 1;
    const Bits acc_op = pad_to(acc, w, zero);
    Bits partial;
    partial.reserve(static_cast<size_t>(w));
    for (uint64_t j = 0; j < w; ++j) partial.push_back(j >= k && j < k + na ? ast.mul(b[k], a[j - k]) : zero);
    // The last stage writes straight into the result, which is also where the result's length gets
    // checked.
    const std::span<const Expr> target = k + 1 < nb ? std::span<const Expr>(scratch.sums[k - 1]) : result;
    expect_len(target.size(), w,
               "schoolbook_mul: stage " + num(k) + " result length " + num(target.size()) + " != chain width " +
                   num(w));
    chain(ast, acc_op, partial, target, scratch.carries[k - 1], false);
    // The next stage starts from the constrained sum bits, not from the formulas behind them, so
    // expressions do not grow from stage to stage.
    acc.assign(target.begin(), target.end());
  }
}

SchoolbookMulLayout schoolbook_mul_layout(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0)
    internal_fault("schoolbook_mul_layout: operand widths must be > 0 (a=" + num(a) + ", b=" + num(b) + ")");
  SchoolbookMulLayout out;
  // Widths 4 and 3 give carry lists of 6 and 7 bits, one running sum of 6 and a 7-bit result.
  for (uint64_t k = 1; k < b; ++k) out.carry_widths.push_back(a + k + 1);
  if (b >= 3) out.sum_widths.assign(out.carry_widths.begin(), out.carry_widths.begin() + static_cast<ptrdiff_t>(b - 2));
  out.pp0_width = a;
  out.result_width = a + b;
  return out;
}

std::vector<ConstDigit> const_digits(uint32_t c) {
  std::vector<ConstDigit> digits;
  uint64_t v = c;  // v + 1 below may pass 2^32
  for (uint64_t pos = 0; v != 0; ++pos, v >>= 1) {
    if ((v & 1) == 0) continue;
    // Two low ones start a run that a negative digit replaces: 7 becomes 8 - 1, giving (3, +), (0,
    // -). Either choice leaves v divisible by 4, so the next digit is zero.
    const bool negative = (v & 3) == 3;
    digits.push_back({pos, negative});
    v = negative ? v + 1 : v - 1;
  }
  // Digits come out lowest first; starting from the top one keeps the running multiple positive
  // through the subtractions.
  std::reverse(digits.begin(), digits.end());
  return digits;
}

MulConstLayout mul_const_layout(uint64_t width, uint32_t c) {
  MulConstLayout out;
  out.digits = const_digits(c);
  const size_t k = out.digits.size();
  // Multiplying by 0 still gets one result bit, which mul_const forces to 0.
  if (k == 0) {
    out.result_width = 1;
    return out;
  }
  const uint64_t t0 = out.digits[0].position;
  u128 m = u128{1} << t0;
  uint64_t h = width + t0;
  std::vector<uint64_t> hs;
  for (size_t i = 1; i < k; ++i) {
    const uint64_t t = out.digits[i].position;
    if (out.digits[i].negative) {
      // The width is taken before h is updated, because the chain must hold the old value as well
      // as the shifted q. For a 1-bit q and c = 3, the chain 4q - q is 3 bits wide but the result
      // has 2.
      out.chain_widths.push_back(std::max(h, width + t));
      m -= u128{1} << t;
      h = multiple_bits(m, width);
    } else {
      // An addition needs the width of the new multiple, so m is updated first here.
      m += u128{1} << t;
      h = multiple_bits(m, width);
      out.chain_widths.push_back(h);
    }
    hs.push_back(h);
  }
  // The last width belongs to the product itself, so it is left out of the step results.
  if (!hs.empty()) out.step_result_widths.assign(hs.begin(), hs.end() - 1);
  out.result_width = h;
  return out;
}

void mul_const(AstCell& ast, std::span<const Expr> q, uint32_t c, std::span<const Expr> product,
               std::span<const Bits> step_results, std::span<const Bits> step_carries) {
  const MulConstLayout layout = mul_const_layout(q.size(), c);
  const size_t k = layout.digits.size();
  expect_len(product.size(), layout.result_width,
             "mul_const: result_bits length " + num(product.size()) + " != " + num(layout.result_width));
  if (k >= 2) {
    expect_len(step_results.size(), k - 2,
               "mul_const: scratch_results length " + num(step_results.size()) + " != digits-2 (" + num(k - 2) + ")");
    expect_len(step_carries.size(), k - 1,
               "mul_const: scratch_carries length " + num(step_carries.size()) + " != digits-1 (" + num(k - 1) + ")");
  }

  const Expr zero = ast.zero();
  if (k == 0) {
    for (Expr p : product) ast.push_root(p);
    return;
  }
  // The leading digit is positive and costs no roots, as shifting just renumbers the bits.
  const Bits first = shifted(q, layout.digits[0].position, zero);
  if (k == 1) {
    for (size_t i = 0; i < product.size(); ++i) ast.push_root(ast.add(product[i], i < first.size() ? first[i] : zero));
    return;
  }
  Bits acc = first;
  for (size_t s = 1; s < k; ++s) {
    const uint64_t w = layout.chain_widths[s - 1];
    const std::span<const Expr> target = s + 1 < k ? std::span<const Expr>(step_results[s - 1]) : product;
    // A target narrower than the chain is filled with zeros, which makes the chain's roots force
    // the high bits of the difference to 0.
    const Bits padded = pad_to(target, w, zero);
    chain(ast, pad_to(acc, w, zero), pad_to(shifted(q, layout.digits[s].position, zero), w, zero), padded,
          step_carries[s - 1], layout.digits[s].negative);
    // Bits beyond the chain appear in no other root of this step, so they are forced to 0 here.
    for (size_t i = static_cast<size_t>(w); i < target.size(); ++i) ast.push_root(target[i]);
    acc = padded;
  }
}

void mod_reduction(AstCell& ast, std::span<const Expr> x, std::span<const Expr> q, std::span<const Expr> r,
                   const ModReductionScratch& scratch, uint32_t m) {
  mul_const(ast, q, m, scratch.product, scratch.step_results, scratch.step_carries);
  const uint64_t o = scratch.add_carries.size();
  // The zero test also protects the o - 1 index below.
  if (o == 0 || o < x.size() || o < scratch.product.size())
    internal_fault("mod_reduction: add_carry_bits length " + num(o) + " below the operand widths");
  const Expr zero = ast.zero();
  chain(ast, pad_to(scratch.product, o, zero), pad_to(r, o, zero), pad_to(x, o, zero), scratch.add_carries, false);
  // Without this root the equation would hold modulo 2^o alone: with o = 4 and m = 7, q = 2 and r
  // = 3 give 17, which would pass for x = 1.
  ast.push_root(scratch.add_carries[o - 1]);  // no carry out of the top bit
  // This makes the remainder unique; otherwise 17 could be split as 1 * 7 + 10 as well as 2 * 7 +
  // 3.
  range_check(ast, r, scratch.range_borrows, m);
}

ModReductionLayout mod_reduction_layout(uint64_t width, uint64_t x_width, uint32_t m) {
  ModReductionLayout out;
  out.mul_const = mul_const_layout(width, m);
  out.product_width = out.mul_const.result_width;
  // Both sides of the addition must fit. Width 12, a 24-bit x and m = 3329 give a 24-bit product,
  // 24 add carries and 11 range borrows.
  out.add_width = std::max(x_width, out.product_width);
  out.range_borrow_count = width == 0 ? 0 : width - 1;
  return out;
}

}  // namespace morvat
