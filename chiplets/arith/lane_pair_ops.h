#pragma once

// What the arithmetic kernels share about lane pairs: the baseline value
// policy of their bodies, and the gather of a kernel's columns at an
// interpolation point.
//
// A kernel body is written once over a value policy Ops:
//   Ops::V                      a lane pair in the level's registers
//   Ops::load(values, p)        the gathered value at position p
//   Ops::cst(pair)              a constant lane pair
//   Ops::add, Ops::mul, Ops::sq
//   Ops::mulc(a, c)             a times c, c with zero high halves
//   Ops::P, Ops::prepare(a), Ops::mulp(b, pa)   a prepared for several products
//   Ops::Acc(alphas)            an alpha-weighted sum: root(v) weighs v by the
//                               next alpha, add(v, alpha) by the given one;
//                               next(), result() (a B256Pair)
// PortableOps below is the reference; the AVX2 policies (FullOps for any
// values, B128Ops for values with zero high halves) are in
// lane_pair_ops_avx2.inc.

#include <cstddef>
#include <cstdint>
#include <span>

#include "field/b256_vector_ops.h"
#include "field/binary_field.h"
#include "program/inline_kernel.h"

namespace morvat::detail::lane {

struct PortableOps {
  using V = B256Pair;
  static V load(const B256Pair* values, uint32_t p) { return values[p]; }
  static V cst(const B256Pair& c) { return c; }
  static V add(const V& a, const V& b) { return pair_add(a, b); }
  static V mul(const V& a, const V& b) { return pair_mul(a, b); }
  static V mulc(const V& a, const V& c) { return pair_mul(a, c); }
  static V sq(const V& a) { return {B256::square(a.first), B256::square(a.second)}; }
  using P = V;
  static P prepare(const V& a) { return a; }
  static V mulp(const V& b, const P& a) { return pair_mul(b, a); }

  class Acc {
   public:
    explicit Acc(const B256Pair* alphas = nullptr) : alphas_(alphas) {}
    void root(const V& v) { add(v, alphas_[next_++]); }
    void add(const V& v, const B256Pair& alpha) { sum_ = pair_add(sum_, pair_mul(alpha, v)); }
    size_t next() const { return next_; }
    B256Pair result() const { return sum_; }

   private:
    const B256Pair* alphas_;
    B256Pair sum_{};
    size_t next_ = 0;
  };
};

// Whether every value has a zero high half in both lanes.
bool all_in_b128(std::span<const B256Pair> values);

// The scratch's values at point b for the listed columns, as
// KernelScratch::bring_to_point leaves them (y0 + p_b (y0 + y1)), at the
// kernel level in use; returns whether every value has a zero high half.
// Point 2 must come before the higher points of the same row pairs.
bool bring_kernel_values(KernelScratch& scratch, std::span<const uint32_t> columns,
                         std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t b);

// The AVX2 twin for one point (b >= 2 from the slopes and the values at
// b - 1); the step p_b + p_(b-1) lies in B128, the same in both lanes.
bool bring_values_avx2(std::span<const uint32_t> columns, std::span<const ColumnPair> pairs, const B128& step,
                       size_t b, B256Pair* values, B256Pair* slopes);

}  // namespace morvat::detail::lane
