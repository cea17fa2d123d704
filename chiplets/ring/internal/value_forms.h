#pragma once

// The value forms the ring kernels evaluate their roots in, and the sinks
// that take each root's residual with its alpha index.
//
//   PairForm    two B256 lanes (two row pairs at one point), the lane-pair
//               evaluation of rounds 2 and later;
//   ScalarForm  one B256, the value-level roots of the packed rounds;
//   CellForm    64 lanes bit-sliced, a polynomial in z of degree below 4
//               with coefficient words c0 .. c3 (packed round 0);
//   RecordForm  64 lanes bit-sliced, polynomials in z (degree below 4) and
//               the pending eq weights e0, e1 (degree up to 3), 40 words
//               (packed round 1).
//
// Every form computes the exact polynomial of an expression: nothing uses
// x x = x, which holds on bits but not on the lines through two rows. A
// constant bit enters as the form's zero or one.
//
// Sinks: PairSink multiplies a residual by its alpha pair and accumulates;
// the bit-sliced sinks add the alpha into per-lane tables at the residual's
// set bits (the alpha-weighted sum of a lane's roots is then the sum over
// tables of entry times the table's monomial at the point).

#include <array>
#include <cstddef>
#include <cstdint>

#include "field/b256_vector_ops.h"
#include "field/binary_field.h"
#include "platform/internal_fault.h"
#include "chiplets/ring/internal/ring_types.h"
#include "program/inline_kernel.h"

namespace morvat::ring {

struct PairForm {
  using Value = B256Pair;
  static Value zero() { return {}; }
  static Value one() { return {B256::one(), B256::one()}; }
  static Value add(const Value& a, const Value& b) { return pair_add(a, b); }
  static Value mul(const Value& a, const Value& b) { return pair_mul(a, b); }
};

struct ScalarForm {
  using Value = B256;
  static Value zero() { return B256::zero(); }
  static Value one() { return B256::one(); }
  static Value add(const Value& a, const Value& b) { return a + b; }
  static Value mul(const Value& a, const Value& b) { return a * b; }
};

struct CellPoly {
  uint64_t c[4] = {0, 0, 0, 0};
  friend bool operator==(const CellPoly&, const CellPoly&) = default;
};

struct CellForm {
  using Value = CellPoly;
  static Value zero() { return {}; }
  static Value one() { return {{~uint64_t{0}, 0, 0, 0}}; }
  static Value add(const Value& a, const Value& b) {
    return {{a.c[0] ^ b.c[0], a.c[1] ^ b.c[1], a.c[2] ^ b.c[2], a.c[3] ^ b.c[3]}};
  }
  // Powers of z above 3 are dropped.
  static Value mul(const Value& a, const Value& b) {
    Value r;
    r.c[0] = a.c[0] & b.c[0];
    r.c[1] = (a.c[0] & b.c[1]) ^ (a.c[1] & b.c[0]);
    r.c[2] = (a.c[0] & b.c[2]) ^ (a.c[1] & b.c[1]) ^ (a.c[2] & b.c[0]);
    r.c[3] = (a.c[0] & b.c[3]) ^ (a.c[1] & b.c[2]) ^ (a.c[2] & b.c[1]) ^ (a.c[3] & b.c[0]);
    return r;
  }
};

// Word 10 k + m: the coefficient of z^k and monomial m of (e0, e1), m in the
// order 1, e0, e1, e0^2, e0 e1, e1^2, e0^3, e0^2 e1, e0 e1^2, e1^3.
struct BitRecord {
  std::array<uint64_t, 40> w{};
  friend bool operator==(const BitRecord&, const BitRecord&) = default;
};

namespace detail {
inline constexpr uint8_t kDegree[10] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3};
inline constexpr uint8_t kE1Power[10] = {0, 0, 1, 0, 1, 2, 0, 1, 2, 3};
inline constexpr uint8_t kFirst[4] = {0, 1, 3, 6};
}  // namespace detail

struct RecordForm {
  using Value = BitRecord;
  static Value zero() { return {}; }
  static Value one() {
    Value r;
    r.w[0] = ~uint64_t{0};
    return r;
  }
  static Value add(const Value& a, const Value& b) {
    Value r;
    for (unsigned i = 0; i < 40; ++i) r.w[i] = a.w[i] ^ b.w[i];
    return r;
  }
  // The graded bit-sliced product over the non-zero words only; z powers
  // above 3 are dropped, and two non-zero words whose monomial degrees add
  // past 3 are an internal fault.
  static Value mul(const Value& a, const Value& b) {
    uint8_t ia[40], ib[40];
    unsigned na = 0, nb = 0;
    for (unsigned i = 0; i < 40; ++i) {
      if (a.w[i] != 0) ia[na++] = static_cast<uint8_t>(i);
      if (b.w[i] != 0) ib[nb++] = static_cast<uint8_t>(i);
    }
    Value r;
    for (unsigned x = 0; x < na; ++x) {
      const unsigned ka = ia[x] / 10, ma = ia[x] % 10;
      for (unsigned y = 0; y < nb; ++y) {
        const unsigned kb = ib[y] / 10, mb = ib[y] % 10;
        if (ka + kb > 3) continue;
        const unsigned d = detail::kDegree[ma] + detail::kDegree[mb];
        if (d > 3) [[unlikely]]
          internal_fault("graded product degree above 3");
        const unsigned m = detail::kFirst[d] + detail::kE1Power[ma] + detail::kE1Power[mb];
        r.w[10 * (ka + kb) + m] ^= a.w[ia[x]] & b.w[ib[y]];
      }
    }
    return r;
  }
};

// table[l] += value for every set bit l of mask.
inline void bucket_add(B256* table, uint64_t mask, const B256& value) {
  while (mask != 0) {
    table[__builtin_ctzll(mask)] += value;
    mask &= mask - 1;
  }
}

// acc += alphas[i] r, lane by lane.
struct PairSink {
  B256Pair acc{};
  const B256Pair* alphas = nullptr;
  size_t count = 0;
  void add(uint64_t i, const B256Pair& r) {
    check_index(i, count);
    acc.first += alphas[i].first * r.first;
    acc.second += alphas[i].second * r.second;
  }
};

// acc += alphas[i] r.
struct ScalarSink {
  B256 acc{};
  const B256* alphas = nullptr;
  size_t count = 0;
  void add(uint64_t i, const B256& r) {
    check_index(i, count);
    acc += alphas[i] * r;
  }
};

// Bucket accumulation into tables of 64 lanes each: table t takes the
// residual's word t.
template <size_t Words>
struct BucketSink {
  const B256* alphas = nullptr;
  size_t count = 0;
  B256* tables = nullptr;  // Words x 64
  void add_words(uint64_t i, const uint64_t* words) {
    check_index(i, count);
    const B256& a = alphas[i];
    for (size_t t = 0; t < Words; ++t)
      if (words[t] != 0) bucket_add(tables + 64 * t, words[t], a);
  }
  void add(uint64_t i, const CellPoly& r)
    requires(Words == 4)
  {
    add_words(i, r.c);
  }
  void add(uint64_t i, const BitRecord& r)
    requires(Words == 40)
  {
    add_words(i, r.w.data());
  }
};

using CellSink = BucketSink<4>;
using RecordSink = BucketSink<40>;

}  // namespace morvat::ring
