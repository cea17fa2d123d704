#pragma once

// The rank generator of ordered buses: a fixed B128 element g of prime
// multiplicative order p = 67280421310721 (2^64 + 1 = 274177 p, and p divides
// 2^128 - 1). The i-th row a side emits carries g^i, so labels repeat only
// after p emissions, which the ordered-bus rules forbid. g is a protocol
// constant shared with whoever checks a proof.

#include <array>
#include <cstdint>

#include "field/binary_field.h"

namespace morvat {

inline constexpr uint64_t kRankOrder = 67280421310721ull;

// g in polynomial form (its tower-form bytes are
// 46 70 12 fb 56 43 a6 c3 21 ef e3 f4 aa c8 0a f9).
inline constexpr B128 kRankGenerator = {0xd67673ea050d9682ull, 0x9efd9471498053b7ull};

// g^(2^k) for k = 0 .. 45; 2^46 is the first power of two above p.
inline constexpr unsigned kRankSquareCount = 46;

namespace detail {
constexpr std::array<B128, kRankSquareCount> build_rank_squares() {
  std::array<B128, kRankSquareCount> t{};
  t[0] = kRankGenerator;
  for (unsigned k = 1; k < kRankSquareCount; ++k) t[k] = b128_mul_portable(t[k - 1], t[k - 1]);
  return t;
}
}  // namespace detail

inline constexpr std::array<B128, kRankSquareCount> kRankSquares = detail::build_rank_squares();

// g^(e mod p), as the product of the squares of the set bits of e mod p.
B128 rank_power(uint64_t e);

}  // namespace morvat
