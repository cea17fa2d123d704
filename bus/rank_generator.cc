/*
 * Computes generator powers by multiplying together tabulated squares.
 */
#include "bus/rank_generator.h"

namespace morvat {

B128 rank_power(uint64_t e) {
  // The reduced exponent is below 2^46, so 46 squares cover all its bits; exponent 5 gives g *
  // g^4.
  e %= kRankOrder;
  B128 acc = B128::one();
  for (unsigned k = 0; k < kRankSquareCount; ++k)
    if ((e >> k) & 1) acc = acc * kRankSquares[k];
  return acc;
}

}  // namespace morvat
