#include "bus/logup_invert.h"

#include <algorithm>

#include "field/inverse_chains.h"
#include "field/mul_batch.h"
#include "platform/internal_fault.h"

namespace morvat {

Status logup_h_invert(std::span<B256> a, std::span<B256> b, LogUpInvertScratch& scratch) {
  const size_t n = a.size();
  const bool paired = !b.empty();
  if (paired && b.size() != n) internal_fault("logup_h_invert: paired chunks of different lengths");
  if (n == 0) return {};
  if (scratch.prefix.size() < n) scratch.prefix.resize(n);
  B256* prefix = scratch.prefix.data();

  B256* s = a.data();
  if (paired) {
    if (scratch.products.size() < n) scratch.products.resize(n);
    s = scratch.products.data();
    mul_b256_batch(a.data(), b.data(), s, n);
  }
  // One inversion a chunk through interleaved chains (see inverse_chains).
  B256 acc[inverse_chains::kChains], inv[inverse_chains::kChains];
  inverse_chains::prefixes(s, prefix, n, acc);
  // A field product vanishes exactly when a factor does: one test a chunk.
  if (inverse_chains::invert(acc, inv).is_zero())
    return ProverError::protocol("LogUp", "denominator (gamma + key) evaluated to zero");
  inverse_chains::unwind(s, prefix, n, inv);
  if (paired) {
    // s[i] = 1 / (a[i] b[i]): a[i] <- s[i] b[i] and b[i] <- s[i] a[i].
    mul_b256_batch(s, a.data(), prefix, n);
    mul_b256_batch(s, b.data(), a.data(), n);
    std::copy(prefix, prefix + n, b.data());
  }
  return {};
}

}  // namespace morvat
