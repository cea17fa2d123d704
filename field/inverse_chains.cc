#include "field/inverse_chains.h"

#include <algorithm>

#include "field/inverse.h"
#include "field/mul_batch.h"
#include "field/tower_basis.h"

namespace morvat::inverse_chains {

void prefixes(const B256* v, B256* prefix, size_t n, B256 (&acc)[kChains]) {
  for (B256& a : acc) a = B256::one();
  const size_t full = n - n % kChains;
  for (size_t i = 0; i < full; i += kChains) {
    std::copy(acc, acc + kChains, prefix + i);
    mul_b256_batch(acc, v + i, acc, kChains);
  }
  for (size_t i = full; i < n; ++i) {
    prefix[i] = acc[i - full];
    acc[i - full] = B256::mul(acc[i - full], v[i]);
  }
}

B256 invert(const B256 (&acc)[kChains], B256 (&inv)[kChains]) {
  // With pre[j] = acc[0] ... acc[j - 1], acc[j]^-1 = (pre[j + 1])^-1 pre[j].
  B256 pre[kChains + 1];
  pre[0] = B256::one();
  for (size_t j = 0; j < kChains; ++j) pre[j + 1] = B256::mul(pre[j], acc[j]);
  B256 t = tower_to_poly(b256_tower_inverse(poly_to_tower(pre[kChains])));
  for (size_t j = kChains; j-- > 0;) {
    inv[j] = B256::mul(t, pre[j]);
    t = B256::mul(t, acc[j]);
  }
  return pre[kChains];
}

void unwind(B256* v, const B256* prefix, size_t n, B256 (&inv)[kChains]) {
  const size_t full = n - n % kChains;
  // Backwards along the chains: v[i] takes the inverse of the product of its
  // chain up to and including i, then the prefix turns it into v[i]^-1.
  for (size_t i = n; i-- > full;) {
    const B256 s = inv[i - full];
    inv[i - full] = B256::mul(inv[i - full], v[i]);
    v[i] = s;
  }
  for (size_t i = full; i > 0;) {
    i -= kChains;
    B256 s[kChains];
    std::copy(inv, inv + kChains, s);
    mul_b256_batch(inv, v + i, inv, kChains);
    std::copy(s, s + kChains, v + i);
  }
  mul_b256_batch(v, prefix, v, n);
}

}  // namespace morvat::inverse_chains
