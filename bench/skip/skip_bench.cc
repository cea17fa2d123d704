/*
 * Times skip_lane_driver on one block for five lane fields, at three kernel levels and k of 6 and
 * 7. The plan, offsets and lane values are built before the timing loop, so only the driver call
 * is measured. The kernel level is shared state, saved first and put back at the end.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "field/dispatch.h"
#include "skip/lane_driver.h"

namespace morvat {
namespace {

template <class F>
F random_lane(std::mt19937_64& rng) {
  // B128 takes two 64-bit draws; a narrower field keeps the low bits of one.
  if constexpr (std::is_same_v<F, B128>) {
    return {rng(), rng()};
  } else {
    return F{static_cast<decltype(F{}.v)>(rng())};
  }
}

// One block of 2^k rows of W lanes extended over 3 cosets; items are lane
// cells written (W 3 2^k per call).
template <class F>
void BM_SkipLaneDriver(benchmark::State& state) {
  const uint32_t k = static_cast<uint32_t>(state.range(0));
  const KernelLevel saved = kernel_level();
  set_kernel_level(static_cast<KernelLevel>(state.range(1)));
  // Seeding with k alone gives each kernel level the same offsets and input for a given field.
  std::mt19937_64 rng(k);
  const SkipBaseTransform<F> base = skip_base_transform<F>(k).value();
  std::vector<F> offsets(3);
  for (F& o : offsets) o = random_lane<F>(rng);
  const ExtensionPlan<F> plan = ExtensionPlan<F>::with_cosets(base, offsets, 3).value();
  std::vector<PackedLanes<F>> input(size_t{1} << k), scratch(size_t{2} << k);
  for (PackedLanes<F>& p : input)
    for (F& v : p.lane) v = random_lane<F>(rng);
  // The product binds tighter than the shift: (kLanes x 3) x 2^k cells, so 192 per lane at k = 6.
  std::vector<F> out(PackedLanes<F>::kLanes * 3 << k);
  for (auto _ : state) {
    benchmark::DoNotOptimize(skip_lane_driver<F>(plan, input, scratch, out).ok());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(out.size()));
  set_kernel_level(saved);
}

void levels(benchmark::internal::Benchmark* b) {
  for (int64_t level : {static_cast<int64_t>(KernelLevel::Portable), static_cast<int64_t>(KernelLevel::Pclmul), static_cast<int64_t>(KernelLevel::Avx2)})
    for (int64_t k : {6, 7}) b->Args({k, level});
}

BENCHMARK(BM_SkipLaneDriver<B8>)->Apply(levels);
BENCHMARK(BM_SkipLaneDriver<B16>)->Apply(levels);
BENCHMARK(BM_SkipLaneDriver<B32>)->Apply(levels);
BENCHMARK(BM_SkipLaneDriver<B64>)->Apply(levels);
BENCHMARK(BM_SkipLaneDriver<B128>)->Apply(levels);

}  // namespace
}  // namespace morvat
