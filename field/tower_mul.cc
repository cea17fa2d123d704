/*
 * Builds the reference product kernels from the shared templates over SseOps, and routes the
 * public products through whichever table kernels() supplies.
 */
#include "field/tower_mul.h"

#include "field/dispatch.h"

namespace morvat {

namespace detail {

namespace {
B128 mul128_sse(B128 a, B128 b) { return tower::b128_mul<tower::SseOps>(a, b); }
// B256Out is the return type the mul256 slot requires; b256_tower_mul unwraps it.
B256Out mul256_sse(const B256& a, const B256& b) { return B256Out::of(tower::b256_mul<tower::SseOps>(a, b)); }
}  // namespace

const TowerMulKernels kTowerMulSse = {&mul128_sse, &mul256_sse};

}  // namespace detail

B128 b128_tower_mul(B128 a, B128 b) { return kernels().tower_mul->mul128(a, b); }

B256 b256_tower_mul(const B256& a, const B256& b) { return kernels().tower_mul->mul256(a, b).value(); }

}  // namespace morvat
