#include "bus/logup_invert.h"

#include "field/inverse.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {

namespace {

// Montgomery's trick over four interleaved lanes (element i in lane i mod 4):
// four independent product chains keep the multiplier busy where one chain
// would wait on each product's latency. The lanes' totals are inverted
// together, so the chunk still takes one field inversion.
constexpr size_t kLanes = 4;

// prefix[i] = the product of the earlier elements of i's lane; acc[l] becomes
// the product of lane l.
void lane_prefixes(const B256* s, B256* prefix, size_t n, B256 (&acc)[kLanes]) {
  for (B256& x : acc) x = B256::one();
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (size_t l = 0; l < kLanes; ++l) {
      prefix[i + l] = acc[l];
      acc[l] = acc[l] * s[i + l];
    }
  }
  for (size_t l = 0; i + l < n; ++l) {
    prefix[i + l] = acc[l];
    acc[l] = acc[l] * s[i + l];
  }
}

// Walks back from the last element: out(i, inverse of s[i]) and the lane's
// running inverse moves past s[i].
template <class Out>
void lane_inverses(const B256* s, const B256* prefix, size_t n, B256 (&inv)[kLanes], Out&& out) {
  const size_t full = n - n % kLanes;
  for (size_t i = n; i-- > full;) {
    const size_t l = i - full;
    const B256 si = s[i];
    out(i, prefix[i] * inv[l]);
    inv[l] = inv[l] * si;
  }
  for (size_t i = full; i > 0;) {
    i -= kLanes;
    for (size_t l = kLanes; l-- > 0;) {
      const B256 si = s[i + l];
      out(i + l, prefix[i + l] * inv[l]);
      inv[l] = inv[l] * si;
    }
  }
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
    B256* p = scratch.products.data();
    for (size_t i = 0; i < n; ++i) p[i] = a[i] * b[i];
    s = p;
  }
  B256 acc[kLanes];
  lane_prefixes(s, prefix, n, acc);
  const B256 p01 = acc[0] * acc[1], p23 = acc[2] * acc[3];
  // A field product vanishes exactly when a factor does: one test for the chunk.
  const B256 total = p01 * p23;
  if (total.is_zero()) return ProverError::protocol("LogUp", "denominator (gamma + key) evaluated to zero");

  const B256 inv_total = tower_to_poly(b256_tower_inverse(poly_to_tower(total)));
  const B256 inv01 = inv_total * p23, inv23 = inv_total * p01;
  B256 inv[kLanes] = {inv01 * acc[1], inv01 * acc[0], inv23 * acc[3], inv23 * acc[2]};
  if (!paired) {
    // s is a itself: each element is read before it is replaced.
    lane_inverses(s, prefix, n, inv, [&](size_t i, const B256& x) { a[i] = x; });
  } else {
    lane_inverses(s, prefix, n, inv, [&](size_t i, const B256& x) {
      const B256 ai = a[i];
      a[i] = x * b[i];
      b[i] = x * ai;
    });
  }
  return {};
}

}  // namespace morvat
