// The ring composite (tests/support/ring_composite.h) proved end to end: a
// main table, the PolyArith table (two ML-KEM-sized base-case products) and
// the ML-DSA NTT table's multiply-accumulate (four pointwise products), with
// the kernels the catalogue gives the chiplets, on the process's pool.
// Items are polynomial products.
//
// BM_RingCompositeProof/<zk>: zero knowledge off (0) or on (1). A failed
// proof is reported as the benchmark's error.

#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "platform/worker_pool.h"
#include "prover/prove_program.h"
#include "tests/support/ring_composite.h"

namespace morvat {
namespace {

const test::RingComposite& composite() {
  static const test::RingComposite c = test::build_ring_composite(1);
  return c;
}

void BM_RingCompositeProof(benchmark::State& state) {
  const test::RingComposite& c = composite();
  ProofConfig config;
  config.num_queries = 128;
  config.min_security_bits = 0;
  config.outer_queries = 64;
  config.zero_knowledge = state.range(0) != 0;
  config.log_inv_rate = 2;
  config.fold_arity_log = 2;
  config.early_stop_vars = 3;
  const Instance instance = Instance::create(c.main_trace.num_rows(), {});
  const std::array<uint8_t, 32> seed{};
  const std::string label = "ring-bench";
  const std::span<const uint8_t> label_bytes(reinterpret_cast<const uint8_t*>(label.data()), label.size());
  for (auto _ : state) {
    Transcript t = Transcript::create(label_bytes);
    Result<Proof> proof = global_pool().install([&] {
      return prove_program(c.program, instance, WitnessSet{c.main_trace, c.chiplet_traces}, t, config, seed,
                           nullptr);
    });
    if (!proof.ok()) {
      state.SkipWithError(proof.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(proof);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 6);
}
BENCHMARK(BM_RingCompositeProof)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace morvat
