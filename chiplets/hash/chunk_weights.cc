#include "chiplets/hash/chunk_weights.h"

namespace morvat {

void chunk_pair_weights(const B256& scale, std::span<const B256> p, uint64_t c, B256 (&w)[64]) {
  if (p.empty()) {
    for (B256& x : w) x = B256::zero();
    return;
  }
  // Coordinates 7 and up sit on the chunk index, 1 .. 6 on the pair within.
  B256 high = scale;
  for (size_t i = 7; i < p.size(); ++i) {
    const bool set = i - 7 < 64 && ((c >> (i - 7)) & 1);
    high *= set ? p[i] : B256::one() + p[i];
  }
  w[0] = high;
  size_t size = 1;
  for (size_t i = 1; i < p.size() && i <= 6; ++i) {
    for (size_t j = 0; j < size; ++j) {
      w[j + size] = w[j] * p[i];
      w[j] *= B256::one() + p[i];
    }
    size *= 2;
  }
  for (size_t j = size; j < 64; ++j) w[j] = w[j & (size - 1)];
}

}  // namespace morvat
