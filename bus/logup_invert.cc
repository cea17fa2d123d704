#include "bus/logup_invert.h"

#include "field/inverse.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {

namespace {

// prefix[i] = s[0] ... s[i-1]; returns the product of all.
B256 prefix_products(const B256* s, B256* prefix, size_t n) {
  B256 acc = B256::one();
  for (size_t i = 0; i < n; ++i) {
    prefix[i] = acc;
    acc = acc * s[i];
  }
  return acc;
}

}  // namespace

Status logup_h_invert(std::span<B256> a, std::span<B256> b, LogUpInvertScratch& scratch) {
  const size_t n = a.size();
  const bool paired = !b.empty();
  if (paired && b.size() != n) internal_fault("logup_h_invert: paired chunks of different lengths");
  if (n == 0) return {};
  if (scratch.prefix.size() < n) scratch.prefix.resize(n);
  B256* prefix = scratch.prefix.data();

  const B256* s = a.data();
  if (paired) {
    if (scratch.products.size() < n) scratch.products.resize(n);
    B256* p = scratch.products.data();
    for (size_t i = 0; i < n; ++i) p[i] = a[i] * b[i];
    s = p;
  }
  // A field product vanishes exactly when a factor does: one test for the chunk.
  const B256 total = prefix_products(s, prefix, n);
  if (total.is_zero()) return ProverError::protocol("LogUp", "denominator (gamma + key) evaluated to zero");

  B256 acc = tower_to_poly(b256_tower_inverse(poly_to_tower(total)));
  if (!paired) {
    for (size_t i = n; i-- > 0;) {
      const B256 si = a[i];
      a[i] = prefix[i] * acc;
      acc = acc * si;
    }
  } else {
    for (size_t i = n; i-- > 0;) {
      const B256 inv = prefix[i] * acc;
      acc = acc * s[i];
      const B256 ai = a[i];
      a[i] = inv * b[i];
      b[i] = inv * ai;
    }
  }
  return {};
}

}  // namespace morvat
