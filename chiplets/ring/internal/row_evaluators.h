#pragma once

// The gadget roots of the ring chiplets, evaluated by hand in any value form
// (value_forms.h): one modular product (schoolbook_mul then mod_reduction),
// one modular addition (mod_add, ending with its range check) and one range
// check. The roots come in the gadgets' order and with the gadgets'
// expressions, each handed to the sink with its alpha index (consecutive
// from the first index the caller gives).
//
// Operands are slot lists of the kernel, by index into a table of value
// lists. A bit of a constant (the modulus, q - 1) above bit 31 is zero.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "chiplets/ring/internal/value_forms.h"
#include "program/chiplet_columns.h"
#include "program/limb_gadgets.h"

namespace morvat::ring {

// The fifteen list-index words of one modular product (locate_layout's).
using ProductLayout = std::array<uint64_t, 15>;
// The carry, borrow, wrap-cell and range-borrow lists of one modular addition.
using ReductionGroup = std::array<uint64_t, 4>;

inline bool constant_bit(uint32_t c, uint64_t i) { return i < 32 && ((c >> i) & 1) != 0; }

template <class F>
using ListTable = std::span<const ValueList<typename F::Value>>;

template <class F>
const ValueList<typename F::Value>& list_at(ListTable<F> lists, uint64_t i) {
  check_index(i, lists.size());
  return lists[i];
}

// The value at i, or zero for i < 0 or i past the end.
template <class F>
typename F::Value padded(const ValueList<typename F::Value>& l, int64_t i) {
  if (i < 0 || static_cast<uint64_t>(i) >= l.size) return F::zero();
  return l.data[i];
}

// len(c) roots: c <= q - 1, with the borrows g of (q - 1) - c.
template <class F, class S>
void range_rows(S& sink, uint64_t i0, const ValueList<typename F::Value>& c, const ValueList<typename F::Value>& g,
                uint32_t q) {
  using V = typename F::Value;
  const uint32_t limit = q - 1;
  for (size_t i = 0; i < c.size; ++i) {
    const bool ci = constant_bit(limit, i);
    V e;
    if (i == 0) {
      e = ci ? F::zero() : c[0];
    } else {
      const V& b = g[i - 1];
      const V left = ci ? b : F::add(F::one(), b);
      e = F::add(F::mul(left, F::add(c[i], b)), b);
    }
    sink.add(i0 + i, i + 1 < c.size ? F::add(g[i], e) : e);
  }
}

// 4n + 1 roots of c = (a + b) mod q: n carry roots, a result and a borrow
// root per bit, the carry-out / borrow-out root and the range check of c.
template <class F, class S>
void addition_rows(S& sink, uint64_t i0, ListTable<F> lists, uint64_t ia, uint64_t ib, uint64_t ic,
                   const ReductionGroup& group, uint32_t q) {
  using V = typename F::Value;
  const auto& a = list_at<F>(lists, ia);
  const auto& b = list_at<F>(lists, ib);
  const auto& c = list_at<F>(lists, ic);
  const auto& d = list_at<F>(lists, group[0]);
  const auto& e = list_at<F>(lists, group[1]);
  const auto& f = list_at<F>(lists, group[2]);
  const auto& g = list_at<F>(lists, group[3]);
  const size_t n = a.size;
  if (n == 0) internal_fault("ring kernel: modular addition without bits");
  uint64_t idx = i0;
  sink.add(idx++, F::add(d[0], F::mul(a[0], b[0])));
  for (size_t i = 1; i < n; ++i) {
    const V& k = d[i - 1];
    sink.add(idx++, F::add(d[i], F::add(F::mul(F::add(a[i], k), F::add(b[i], k)), k)));
  }
  const V& flag = f[0];
  for (size_t i = 0; i < n; ++i) {
    const V s = i == 0 ? F::add(a[0], b[0]) : F::add(F::add(a[i], b[i]), d[i - 1]);
    const bool qi = constant_bit(q, i);
    if (i == 0) {
      sink.add(idx++, qi ? F::add(F::add(c[0], s), flag) : F::add(c[0], s));
      sink.add(idx++, qi ? F::add(e[0], F::mul(F::add(F::one(), s), flag)) : e[0]);
    } else {
      const V& k = e[i - 1];
      const V w = qi ? flag : F::zero();
      sink.add(idx++, F::add(F::add(F::add(c[i], s), w), k));
      const V left = F::add(F::add(F::one(), s), k);
      sink.add(idx++, F::add(e[i], F::add(F::mul(left, F::add(w, k)), k)));
    }
  }
  sink.add(idx++, F::add(d[n - 1], e[n - 1]));
  range_rows<F>(sink, idx, c, g, q);
}

// The roots of x y = quotient q + remainder: the partial products of row 0,
// the schoolbook rows, the constant multiplication N = quotient q by the
// signed digits of q, the final addition product = N + remainder and the
// range check of the remainder.
template <class F, class S>
void product_rows(S& sink, uint64_t i0, ListTable<F> lists, uint64_t ix, uint64_t iy, const ProductLayout& layout,
                  std::span<const ConstDigit> digits, uint32_t q) {
  using V = typename F::Value;
  namespace w = mul_mod_word;
  const auto& x = list_at<F>(lists, ix);
  const auto& y = list_at<F>(lists, iy);
  const auto& pp0 = list_at<F>(lists, layout[w::kPp0]);
  const auto& product = list_at<F>(lists, layout[w::kProduct]);
  const auto& quotient = list_at<F>(lists, layout[w::kQuotient]);
  const auto& rem = list_at<F>(lists, layout[w::kRemainder]);
  const auto& n_list = list_at<F>(lists, layout[w::kMcResult]);
  const auto& s_list = list_at<F>(lists, layout[w::kAddCarry]);
  const auto& borrow = list_at<F>(lists, layout[w::kBorrow]);
  auto ranged = [&](size_t first_word, size_t j) -> const ValueList<V>& {
    const uint64_t first = layout[first_word], end = layout[first_word + 1];
    if (first + j >= end) internal_fault("ring kernel: product layout has too few lists");
    return list_at<F>(lists, first + j);
  };
  uint64_t idx = i0;

  for (size_t j = 0; j < pp0.size; ++j) sink.add(idx++, F::add(pp0[j], F::mul(y[0], x[j])));

  for (size_t s = 1; s < y.size; ++s) {
    const ValueList<V>& acc = s + 1 == y.size ? product : ranged(w::kSumsFirst, s - 1);
    const ValueList<V>& prev = s == 1 ? pp0 : ranged(w::kSumsFirst, s - 2);
    const ValueList<V>& cr = ranged(w::kCarriesFirst, s - 1);
    for (size_t i = 0; i < cr.size; ++i) {
      const V t = padded<F>(prev, static_cast<int64_t>(i));
      const V u = i >= s && i - s < x.size ? F::mul(y[s], x[i - s]) : F::zero();
      if (i == 0) {
        sink.add(idx++, F::add(F::add(acc[0], t), u));
        sink.add(idx++, F::add(cr[0], F::mul(t, u)));
      } else {
        const V& c = cr[i - 1];
        sink.add(idx++, F::add(F::add(F::add(acc[i], t), u), c));
        sink.add(idx++, F::add(cr[i], F::add(F::mul(F::add(t, c), F::add(u, c)), c)));
      }
    }
  }

  auto shifted = [&](uint64_t pos, size_t i) -> V {
    return i >= pos ? padded<F>(quotient, static_cast<int64_t>(i - pos)) : F::zero();
  };
  const size_t p = digits.size();
  if (p == 0) {
    for (size_t i = 0; i < n_list.size; ++i) sink.add(idx++, n_list[i]);
  } else if (p == 1) {
    for (size_t i = 0; i < n_list.size; ++i) sink.add(idx++, F::add(n_list[i], shifted(digits[0].position, i)));
  } else {
    for (size_t u = 1; u < p; ++u) {
      const ValueList<V>* d_list = u == 1 ? nullptr : &ranged(w::kMcResultsFirst, u - 2);
      const ValueList<V>& out = u + 1 == p ? n_list : ranged(w::kMcResultsFirst, u - 1);
      const ValueList<V>& cr = ranged(w::kMcCarriesFirst, u - 1);
      const bool negative = digits[u].negative;
      for (size_t i = 0; i < cr.size; ++i) {
        const V d = d_list ? padded<F>(*d_list, static_cast<int64_t>(i)) : shifted(digits[0].position, i);
        const V t = shifted(digits[u].position, i);
        const V dd = negative ? F::add(F::one(), d) : d;
        const V o = padded<F>(out, static_cast<int64_t>(i));
        if (i == 0) {
          sink.add(idx++, F::add(F::add(o, d), t));
          sink.add(idx++, F::add(cr[0], F::mul(dd, t)));
        } else {
          const V& c = cr[i - 1];
          sink.add(idx++, F::add(F::add(F::add(o, d), t), c));
          sink.add(idx++, F::add(cr[i], F::add(F::mul(F::add(dd, c), F::add(t, c)), c)));
        }
      }
    }
  }

  if (s_list.size == 0) internal_fault("ring kernel: product without add carries");
  for (size_t i = 0; i < s_list.size; ++i) {
    const V nv = padded<F>(n_list, static_cast<int64_t>(i));
    const V rv = padded<F>(rem, static_cast<int64_t>(i));
    const V pv = padded<F>(product, static_cast<int64_t>(i));
    if (i == 0) {
      sink.add(idx++, F::add(F::add(pv, nv), rv));
      sink.add(idx++, F::add(s_list[0], F::mul(nv, rv)));
    } else {
      const V& c = s_list[i - 1];
      sink.add(idx++, F::add(F::add(F::add(pv, nv), rv), c));
      sink.add(idx++, F::add(s_list[i], F::add(F::mul(F::add(nv, c), F::add(rv, c)), c)));
    }
  }
  sink.add(idx++, s_list[s_list.size - 1]);
  range_rows<F>(sink, idx, rem, borrow, q);
}

// The number of roots product_rows hands out for a layout.
inline uint64_t product_root_count(std::span<const std::vector<uint64_t>> slot_lists, const ProductLayout& l) {
  namespace w = mul_mod_word;
  auto len = [&](uint64_t i) {
    check_index(i, slot_lists.size());
    return slot_lists[i].size();
  };
  uint64_t carries = 0, mc_carries = 0;
  for (uint64_t i = l[w::kCarriesFirst]; i < l[w::kCarriesEnd]; ++i) carries += len(i);
  for (uint64_t i = l[w::kMcCarriesFirst]; i < l[w::kMcCarriesEnd]; ++i) mc_carries += len(i);
  const uint64_t c = l[w::kMcCarriesFirst] != l[w::kMcCarriesEnd] ? 2 * mc_carries : len(l[w::kMcResult]);
  return len(l[w::kPp0]) + len(l[w::kRemainder]) + c + 2 * (carries + len(l[w::kAddCarry])) + 1;
}

}  // namespace morvat::ring
