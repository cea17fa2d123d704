/*
 * Turns the rules of the two ring kernels into residuals that are zero when a rule holds, and
 * hands each to the sink with its alpha index. The value form F and sink S are template
 * parameters, so the same formulas serve lane pairs, scalars and bit-sliced polynomials. Addition
 * is that of a binary field, so adding two values tests their equality. root_offsets places each
 * group of roots, and the bit-level and value-level blocks share that one numbering.
 */
#pragma once

// The two root blocks of each ring kernel, in any value form: the bit-level
// block (gadget rows, zero bits and the NTT's butterfly selection) over the
// kernel's slot lists, and the value-level block over the packed group
// values and the value slots. Alpha indices count from the kernel's first
// root and follow the circuit's root order.

#include <algorithm>
#include <span>

#include "chiplets/ring/internal/row_evaluators.h"
#include "chiplets/ring/ring_kernels.h"

namespace morvat {

template <class F, class S>
void PolyArithKernel::bit_level(S& sink, ring::ListTable<F> lists, const typename F::Value*) const {
  using ring::addition_rows;
  using ring::product_rows;
  namespace w = mul_mod_word;
  // Both offsets double as strides: product i starts at i * p and addition i at s + i * a, so the
  // five products must have equal root counts, and so must the four additions.
  const uint64_t p = root_offsets[0], a = root_offsets[1];
  auto rem = [&](size_t i) { return product_layouts[i][w::kRemainder]; };
  // Together the rows multiply (a0 + a1 X)(b0 + b1 X) with X^2 = gamma, modulo q; the third
  // product scales the remainder of a1 b1 by gamma.
  product_rows<F>(sink, 0, lists, in_a0, in_b0, product_layouts[0], q_digits, q);
  product_rows<F>(sink, p, lists, in_a1, in_b1, product_layouts[1], q_digits, q);
  product_rows<F>(sink, 2 * p, lists, rem(1), in_gamma, product_layouts[2], q_digits, q);
  product_rows<F>(sink, 3 * p, lists, in_a0, in_b1, product_layouts[3], q_digits, q);
  product_rows<F>(sink, 4 * p, lists, in_a1, in_b0, product_layouts[4], q_digits, q);
  const uint64_t s = root_offsets[2];
  // Each output is a chain of two modular additions through a mid list: out0 = acc0 + a0 b0 +
  // gamma a1 b1, and out1 = acc1 + a0 b1 + a1 b0.
  addition_rows<F>(sink, s, lists, in_acc0, rem(0), mid0, reduce_groups[0], q);
  addition_rows<F>(sink, s + a, lists, mid0, rem(2), out0, reduce_groups[1], q);
  addition_rows<F>(sink, s + 2 * a, lists, in_acc1, rem(3), mid1, reduce_groups[2], q);
  addition_rows<F>(sink, s + 3 * a, lists, mid1, rem(4), out1, reduce_groups[3], q);
  const auto& zero = ring::list_at<F>(lists, zero_list);
  for (size_t j = 0; j < zero.size; ++j) sink.add(root_offsets[8] + j, zero[j]);
}

template <class F, class S>
void NttKernel::bit_level(S& sink, ring::ListTable<F> lists, const typename F::Value* selector) const {
  using V = typename F::Value;
  ring::addition_rows<F>(sink, 0, lists, v_a, v_addend, v_sum, reduce_groups[0], q);
  // Subtraction is stated as an addition: v_diff + v_addend = v_a mod q.
  ring::addition_rows<F>(sink, root_offsets[0], lists, v_diff, v_addend, v_a, reduce_groups[1], q);
  // addition_rows range-checks only its result, which is v_a in the call above, so v_diff needs
  // its own check.
  ring::range_rows<F>(sink, root_offsets[1], ring::list_at<F>(lists, v_diff),
                      ring::list_at<F>(lists, diff_range_borrow), q);
  ring::product_rows<F>(sink, root_offsets[2], lists, v_x, v_y, product_layout, q_digits, q);
  const auto& addend = ring::list_at<F>(lists, v_addend);
  const auto& rem = ring::list_at<F>(lists, product_layout[mul_mod_word::kRemainder]);
  const auto& y = ring::list_at<F>(lists, v_y);
  const auto& b = ring::list_at<F>(lists, v_b);
  const auto& d = ring::list_at<F>(lists, v_diff);
  const size_t n = std::min({addend.size, rem.size, y.size, b.size, d.size});
  const uint64_t base = root_offsets[3];
  for (size_t j = 0; j < n; ++j) {
    // With selector 0 the roots force addend = rem and y = b. With selector 1 the repeated terms
    // cancel, leaving addend = b and y = v_diff, so the product is taken after the subtraction. A
    // null selector acts as 0.
    V r0 = F::add(addend[j], rem[j]);
    V r1 = F::add(y[j], b[j]);
    if (selector != nullptr) {
      r0 = F::add(r0, F::mul(*selector, F::add(b[j], rem[j])));
      r1 = F::add(r1, F::mul(*selector, F::add(d[j], b[j])));
    }
    sink.add(base + 2 * j, r0);
    sink.add(base + 2 * j + 1, r1);
  }
  const auto& zero = ring::list_at<F>(lists, zero_list);
  for (size_t j = 0; j < zero.size; ++j) sink.add(root_offsets[5] + j, zero[j]);
}

template <class F, class S>
void PolyArithKernel::value_roots(S& sink, std::span<const typename F::Value> p,
                                  std::span<const typename F::Value> v) const {
  using V = typename F::Value;
  const uint64_t k = output_count;
  auto at = [&](uint64_t i) -> const V& {
    check_index(i, v.size());
    return v[i];
  };
  const uint64_t s3 = root_offsets[3], s4 = root_offsets[4], s5 = root_offsets[5], s6 = root_offsets[6],
                 s7 = root_offsets[7];
  for (size_t i = 0; i < std::min<size_t>(p.size(), 9); ++i) sink.add(s3 + i, F::add(p[i], at(i)));
  // Nonzero when slot 12 is 0, which makes the last two groups force slots 0 to 3 and the 2k
  // register slots to zero.
  const V idle = F::add(F::one(), at(12));
  for (uint64_t c = 0; c < 2; ++c) {
    // Slot 9 at 1 drops the first term; at 0, slot 4 + c must equal the selected sum of registers.
    V acc = F::mul(at(4 + c), F::add(F::one(), at(9)));
    for (uint64_t o = 0; o < k; ++o) acc = F::add(acc, F::mul(at(15 + c * k + o), at(15 + 5 * k + o)));
    sink.add(s4 + c, acc);
    sink.add(s5 + c, F::mul(at(10), F::add(at(2 + c), at(13 + c))));
  }
  for (uint64_t o = 0; o < k; ++o)
    for (uint64_t c = 0; c < 2; ++c) {
      const V& r = at(15 + c * k + o);
      const V change = F::add(r, at(15 + (2 + c) * k + o));
      // With the write slot at 0 the register must keep its value; at 1, r cancels and the new
      // value must be slot 7 + c. Slot 11 gates both.
      const V write = F::mul(at(15 + 4 * k + o), F::add(at(7 + c), r));
      sink.add(s6 + 2 * o + c, F::mul(at(11), F::add(change, write)));
    }
  for (uint64_t i = 0; i < 4; ++i) sink.add(s7 + i, F::mul(idle, at(i)));
  for (uint64_t o = 0; o < k; ++o)
    for (uint64_t c = 0; c < 2; ++c) sink.add(s7 + 4 + 2 * o + c, F::mul(idle, at(15 + c * k + o)));
}

template <class F, class S>
void NttKernel::value_roots(S& sink, std::span<const typename F::Value> p, std::span<const typename F::Value> v) const {
  using V = typename F::Value;
  const uint64_t k = output_count, f = root_offsets[4];
  auto at = [&](uint64_t i) -> const V& {
    check_index(i, v.size());
    return v[i];
  };
  auto pk = [&](uint64_t i) -> const V& {
    check_index(i, p.size());
    return p[i];
  };
  // Shared by two roots: slot 7 at 1 adds slot 0 into the pk(2) equation and cancels it from the
  // pk(0) one.
  const V mac_a = F::mul(at(7), at(0));
  sink.add(f, F::add(pk(1), at(1)));
  sink.add(f + 1, F::add(F::add(pk(2), at(4)), mac_a));
  V acc = F::add(F::add(pk(0), at(0)), mac_a);
  for (uint64_t o = 0; o < k; ++o) acc = F::add(acc, F::mul(at(12 + o), at(12 + 3 * k + o)));
  sink.add(f + 2, acc);
  sink.add(f + 3, F::mul(at(9), at(0)));
  // A two-way choice: slot 2 equals pk(3) when slot 8 is 0 and pk(4) when it is 1. The next root
  // picks pk(4) or pk(5) by slot 6.
  sink.add(f + 4, F::add(F::add(pk(3), at(2)), F::mul(at(8), F::add(pk(3), pk(4)))));
  sink.add(f + 5, F::add(F::add(pk(4), at(3)), F::mul(at(6), F::add(pk(4), pk(5)))));
  sink.add(f + 6, F::mul(at(10), F::add(at(1), at(5))));
  for (uint64_t o = 0; o < k; ++o) {
    const V& r = at(12 + o);
    const V change = F::add(r, at(12 + k + o));
    const V write = F::mul(at(12 + 2 * k + o), F::add(at(2), r));
    sink.add(f + 7 + o, F::mul(at(11), F::add(change, write)));
  }
}

}  // namespace morvat
