/*
 * Forwards butterfly runs and constant multiply-adds to the kernel table that kernels() selects,
 * returning early when there is nothing to process.
 */
#include "field/ntt_butterfly.h"

#include "field/dispatch.h"

namespace morvat {

B256Multiplier B256Multiplier::of(const B256& w) {
  return {w.c0, w.c0 + w.c1, w.c1 * kB256K, w.c1};
}

void ntt_forward_run(const ButterflyRun& run) {
  if (run.num_blocks == 0 || run.half == 0) return;
  kernels().ntt_butterfly->forward_run(run);
}

void ntt_inverse_run(const ButterflyRun& run) {
  if (run.num_blocks == 0 || run.half == 0) return;
  kernels().ntt_butterfly->inverse_run(run);
}

void b256_mul_const_add(B256* acc, const B256* v, size_t n, const B256& w) {
  if (n == 0) return;
  // Prepared once here, so the kernel need not form K w1 again for each element.
  const B256Multiplier m = B256Multiplier::of(w);
  kernels().ntt_butterfly->mul_const_add(acc, v, n, m);
}

}  // namespace morvat
