// The example program proved end to end through morvat_prove: time, proof
// size and peak memory at 2^16, 2^18 and 2^20 rows. The pool's size is read
// once a process, so the single-thread figures come from a second run with
// MORVAT_THREADS=1; the thread count is reported as a counter.
//
// Configured with -DMORVAT_PHASE_TIMES=ON, it reports the time of each of
// the pipeline's phases of the last proof too.
//
// Peak memory is the process's peak resident set (getrusage), which only
// grows: the sizes run in ascending order, so each size's figure is its own
// peak (or a smaller size's, which is below it). Run one size a process
// (--benchmark_filter) for a size's own peak.
//
// With MORVAT_BENCH_PROOF_DIR set, each size's last proof is written to
// DIR/example_<log_rows>.proof, to compare the proof bytes of two builds.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "examples/example_witness.h"
#include "morvat_prover.h"
#include "platform/worker_pool.h"
#include "prover/phase_clock.h"

namespace {

std::vector<uint8_t> example_bundle(unsigned log_rows) {
  const std::string path = std::string(MORVAT_EXAMPLE_BUNDLE_DIR) + "/example_" + std::to_string(log_rows) + ".bin";
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double peak_rss_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) * 1024.0;
}

void BM_ProveExample(benchmark::State& state) {
  const unsigned log_rows = static_cast<unsigned>(state.range(0));
  const std::vector<uint8_t> bundle = example_bundle(log_rows);
  example_witness w;
  if (bundle.empty() || example_witness_build(&w, log_rows, 7) != 0) {
    state.SkipWithError("no bundle or witness");
    return;
  }
  double witness_bytes = 0;
  for (size_t i = 0; i < EXAMPLE_COLUMNS; ++i)
    witness_bytes += static_cast<double>(w.num_rows) * (w.columns[i].col_type == MORVAT_COL_B32 ? 4 : 1);
  const uint8_t seed[32] = {1};
  static const char label[] = "bench";
  size_t proof_len = 0;
  for (auto _ : state) {
    uint8_t* proof = nullptr;
    morvat_error* error = nullptr;
    const int32_t status = morvat_prove(bundle.data(), bundle.size(), w.columns, EXAMPLE_COLUMNS, nullptr, 0,
                                        reinterpret_cast<const uint8_t*>(label), sizeof label - 1, seed, nullptr,
                                        &proof, &proof_len, &error);
    if (status != MORVAT_OK) {
      state.SkipWithError(morvat_error_message(error));
      morvat_free_error(error);
      break;
    }
    if (const char* dir = std::getenv("MORVAT_BENCH_PROOF_DIR")) {
      std::ofstream out(std::string(dir) + "/example_" + std::to_string(log_rows) + ".proof", std::ios::binary);
      out.write(reinterpret_cast<const char*>(proof), static_cast<std::streamsize>(proof_len));
    }
    morvat_free_proof(proof, proof_len);
  }
  const double rows = static_cast<double>(w.num_rows);
  example_witness_free(&w);
#ifdef MORVAT_PHASE_TIMES
  // The last proof's phases, in milliseconds.
  for (const morvat::PhaseTime& p : morvat::last_phase_times()) state.counters["ms " + p.name] = p.milliseconds;
#endif
  state.counters["threads"] = static_cast<double>(morvat::global_pool().num_threads());
  state.counters["proof_bytes"] = static_cast<double>(proof_len);
  state.counters["witness_bytes"] = witness_bytes;
  state.counters["peak_rss"] = peak_rss_bytes();
  state.counters["rss_per_witness"] = peak_rss_bytes() / witness_bytes;
  state.counters["rows_per_s"] = benchmark::Counter(rows * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProveExample)->Arg(16)->Arg(18)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
