/*
 * Sends tower-form inverses through the kernel table in use and builds the polynomial-form ones on
 * top by converting to tower form and back. The batch version instead shares inversions: it
 * multiplies a chunk's values into running products, inverts those, and recovers the single
 * inverses from the stored prefixes.
 */
#include "field/inverse.h"

#include <algorithm>

#include "field/dispatch.h"
#include "field/inverse_chains.h"

namespace morvat {

namespace detail {

namespace {
using tower::SseOps;
uint64_t inverse8_sse(uint64_t a) { return tower::inv8<SseOps>(a); }
uint64_t inverse16_sse(uint64_t a) { return tower::inv16<SseOps>(a); }
uint64_t inverse32_sse(uint64_t a) { return tower::inv32<SseOps>(a); }
uint64_t inverse64_sse(uint64_t a) { return tower::inv64<SseOps>(a); }
uint64_t mul32_sse(uint64_t a, uint64_t b) { return tower::mul32<SseOps>(a, b); }
B128 inverse128_sse(B128 a) { return tower::inv128<SseOps>(a); }
B256Out inverse256_sse(const B256& a) { return B256Out::of(tower::inv256<SseOps>(a)); }
}  // namespace

// The order must follow the fields of InverseKernels: the four narrow inverses share one
// signature, so swapping two would still compile and give wrong results.
const InverseKernels kInverseSse = {&inverse8_sse,  &inverse16_sse,  &inverse32_sse, &inverse64_sse,
                                    &mul32_sse,     &inverse128_sse, &inverse256_sse};

}  // namespace detail

uint8_t b8_tower_inverse(uint8_t a) { return static_cast<uint8_t>(kernels().inverse->inverse8(a)); }
uint16_t b16_tower_inverse(uint16_t a) { return static_cast<uint16_t>(kernels().inverse->inverse16(a)); }
uint32_t b32_tower_inverse(uint32_t a) { return static_cast<uint32_t>(kernels().inverse->inverse32(a)); }
uint64_t b64_tower_inverse(uint64_t a) { return kernels().inverse->inverse64(a); }
B128 b128_tower_inverse(B128 a) { return kernels().inverse->inverse128(a); }
B256 b256_tower_inverse(const B256& a) { return kernels().inverse->inverse256(a).value(); }

uint32_t b32_tower_mul(uint32_t a, uint32_t b) {
  return static_cast<uint32_t>(kernels().inverse->mul32(a, b));
}

void b128_tower_mul_assign(B128& a, B128 b) { a = b128_tower_mul(a, b); }

std::optional<B256> b256_inverse(const B256& a) {
  if (a.is_zero()) return std::nullopt;
  return tower_to_poly(b256_tower_inverse(poly_to_tower(a)));
}

B8 b8_inverse(B8 a) { return {tower_to_b8(b8_tower_inverse(b8_to_tower(a.v)))}; }

namespace {

// All ones when v is zero, else zero; no branch.
inline uint64_t zero_mask(const B256& v) {
  const uint64_t w = v.c0.lo | v.c0.hi | v.c1.lo | v.c1.hi;
  // For non-zero w, either w or its negative has the top bit set, so the shift gives 1 and the
  // result is 0. For w = 0 the shift gives 0 and the subtraction wraps to all ones.
  return ((w | (0 - w)) >> 63) - 1;
}

inline B256 select(uint64_t mask, const B256& if_set, const B256& if_clear) {
  auto pick = [mask](uint64_t a, uint64_t b) { return (a & mask) | (b & ~mask); };
  return {{pick(if_set.c0.lo, if_clear.c0.lo), pick(if_set.c0.hi, if_clear.c0.hi)},
          {pick(if_set.c1.lo, if_clear.c1.lo), pick(if_set.c1.hi, if_clear.c1.hi)}};
}

// One inversion per chunk keeps the prefix products on the stack (32 KiB).
constexpr size_t kBatchChunk = 1024;
using inverse_chains::kChains;

void invert_chunk(B256* v, size_t n) {
  B256 prefix[kBatchChunk];
  uint64_t zero[kBatchChunk];
  // Zeros count as one in the products and come out as zero.
  for (size_t i = 0; i < n; ++i) {
    // The mask is taken before the value is replaced, since afterwards a former zero looks like a
    // one.
    zero[i] = zero_mask(v[i]);
    v[i] = select(zero[i], B256::one(), v[i]);
  }
  B256 acc[kChains], inv[kChains];
  inverse_chains::prefixes(v, prefix, n, acc);
  // The product is one of nonzero values, so it is nonzero.
  inverse_chains::invert(acc, inv);
  inverse_chains::unwind(v, prefix, n, inv);
  // Replaced zeros come back as the inverse of one, which is one, so the saved masks turn them
  // into zero again.
  for (size_t i = 0; i < n; ++i) v[i] = select(zero[i], B256::zero(), v[i]);
}

}  // namespace

void b256_inverse_batch(std::span<B256> values) {
  // 2500 values give chunks of 1024, 1024 and 452; an empty span does nothing.
  for (size_t off = 0; off < values.size(); off += kBatchChunk)
    invert_chunk(values.data() + off, std::min(kBatchChunk, values.size() - off));
}

}  // namespace morvat
