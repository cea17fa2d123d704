#include "bus/logup_invert.h"

#include <algorithm>

#include "field/inverse.h"
#include "field/mul_batch.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {

namespace {

// Montgomery's trick over eight interleaved chains (element i in chain
// i mod 8): each step multiplies the eight running products at once, one
// batch product at the machine's widest level, and no step waits on the
// latency of the one before. The chains' totals are inverted together, so
// the chunk still takes one field inversion.
constexpr size_t kChains = 8;

// prefix[i] = the product of the earlier elements of i's chain; acc[c] ends as
// chain c's product.
void chain_prefixes(const B256* s, B256* prefix, size_t n, B256 (&acc)[kChains]) {
  std::fill(acc, acc + kChains, B256::one());
  const size_t full = n - n % kChains;
  for (size_t i = 0; i < full; i += kChains) {
    std::copy(acc, acc + kChains, prefix + i);
    mul_b256_batch(acc, s + i, acc, kChains);
  }
  for (size_t i = full; i < n; ++i) {
    prefix[i] = acc[i - full];
    acc[i - full] = acc[i - full] * s[i];
  }
}

// inv[c] = 1 / acc[c] from one inversion of the product of all; false when
// that product (so some element) is zero.
bool chain_inverses(const B256 (&acc)[kChains], B256 (&inv)[kChains]) {
  B256 pre[kChains + 1];
  pre[0] = B256::one();
  for (size_t c = 0; c < kChains; ++c) pre[c + 1] = pre[c] * acc[c];
  // A field product vanishes exactly when a factor does: one test a chunk.
  if (pre[kChains].is_zero()) return false;
  B256 t = tower_to_poly(b256_tower_inverse(poly_to_tower(pre[kChains])));
  for (size_t c = kChains; c-- > 0;) {
    inv[c] = t * pre[c];
    t = t * acc[c];
  }
  return true;
}

// s[i] <- 1 / s[i]. Walking back, s[i] first takes the inverse of its chain's
// product up to and including i, which the prefix then turns into s[i]^-1.
void invert_in_place(B256* s, B256* prefix, size_t n, B256 (&inv)[kChains]) {
  const size_t full = n - n % kChains;
  for (size_t i = n; i-- > full;) {
    const B256 t = inv[i - full];
    inv[i - full] = inv[i - full] * s[i];
    s[i] = t;
  }
  for (size_t i = full; i > 0;) {
    i -= kChains;
    B256 t[kChains];
    std::copy(inv, inv + kChains, t);
    mul_b256_batch(inv, s + i, inv, kChains);
    std::copy(t, t + kChains, s + i);
  }
  mul_b256_batch(s, prefix, s, n);
}

}  // namespace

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
  B256 acc[kChains], inv[kChains];
  chain_prefixes(s, prefix, n, acc);
  if (!chain_inverses(acc, inv)) return ProverError::protocol("LogUp", "denominator (gamma + key) evaluated to zero");
  invert_in_place(s, prefix, n, inv);
  if (paired) {
    // s[i] = 1 / (a[i] b[i]): a[i] <- s[i] b[i] and b[i] <- s[i] a[i].
    mul_b256_batch(s, a.data(), prefix, n);
    mul_b256_batch(s, b.data(), a.data(), n);
    std::copy(prefix, prefix + n, b.data());
  }
  return {};
}

}  // namespace morvat
