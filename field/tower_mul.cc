#include "field/tower_mul.h"

namespace morvat {

namespace detail {

namespace {
B128 mul128_sse(B128 a, B128 b) { return tower::b128_mul<tower::SseOps>(a, b); }
B256 mul256_sse(const B256& a, const B256& b) { return tower::b256_mul<tower::SseOps>(a, b); }
}  // namespace

const TowerMulKernels kTowerMulSse = {&mul128_sse, &mul256_sse};

const TowerMulKernels& tower_mul_kernels() {
  return kernel_level() == KernelLevel::Avx512 ? kTowerMulAvx512 : kTowerMulSse;
}

}  // namespace detail

B128 b128_tower_mul(B128 a, B128 b) { return detail::tower_mul_kernels().mul128(a, b); }

B256 b256_tower_mul(const B256& a, const B256& b) { return detail::tower_mul_kernels().mul256(a, b); }

}  // namespace morvat
