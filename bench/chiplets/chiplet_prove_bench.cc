// Hash and arithmetic chiplets proved end to end through morvat_prove: a
// main table requesting every tuple of a chiplet table. Keccak and SHA-256
// put every item in one table of many blocks (the catalogue's definition
// with its Cadence repeated, which keeps the fingerprint, so the kernels
// apply); modexp one table an item. Reported: items proved a second (and a
// second per thread), peak memory, proof size, and with the kernels off for
// comparison; with -DMORVAT_PHASE_TIMES=ON each phase of the last proof too.
// The pool's size is read once a process, so single-thread figures come from
// a second run with MORVAT_THREADS=1; the thread count is a counter.
//
// With MORVAT_BENCH_PROOF_DIR set, each benchmark's last proof is written to
// that directory (<name>_<items>.proof), for a byte comparison of two builds.
//
// Peak memory is the process's peak resident set, which only grows: run one
// benchmark a process (--benchmark_filter) for a figure of its own.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "morvat_prover.h"
#include "platform/worker_pool.h"
#include "prover/phase_clock.h"
#include "tests/support/bundle_encoder.h"
#include "tests/support/chiplet_programs.h"

namespace {

using morvat::test::ChipletProgram;

double peak_rss_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) * 1024.0;
}

morvat::ProofConfig bench_config() {
  // The example program's configuration.
  morvat::ProofConfig c;
  c.num_queries = 128;
  c.min_security_bits = 100;
  c.outer_queries = 64;
  c.zero_knowledge = false;
  c.log_inv_rate = 2;
  c.fold_arity_log = 2;
  c.early_stop_vars = 3;
  return c;
}

std::vector<morvat_column> c_columns(const morvat::ColumnTrace& t) {
  std::vector<morvat_column> out;
  for (const morvat::TraceColumn& c : t.columns())
    out.push_back({morvat::column_type_code(c.col_type()), t.num_rows(), c.data()});
  return out;
}

void prove_items(benchmark::State& state, const char* name, const std::function<ChipletProgram(uint64_t)>& build) {
  const uint64_t count = static_cast<uint64_t>(state.range(0));
  const ChipletProgram p = build(count);
  const std::vector<uint8_t> bundle =
      morvat::test::bundle_of_program(p.program, p.main_trace.num_rows(), {}, bench_config());
  const std::vector<morvat_column> main = c_columns(p.main_trace);
  std::vector<std::vector<morvat_column>> chiplet_columns;
  std::vector<morvat_chiplet_witness> chiplets;
  for (const morvat::ColumnTrace& t : p.chiplet_traces) chiplet_columns.push_back(c_columns(t));
  for (size_t i = 0; i < p.chiplet_traces.size(); ++i)
    chiplets.push_back({chiplet_columns[i].data(), chiplet_columns[i].size(), p.chiplet_traces[i].num_rows()});
  const uint8_t seed[32] = {3};
  static const char label[] = "bench";
  size_t proof_len = 0;
  for (auto _ : state) {
    uint8_t* proof = nullptr;
    morvat_error* error = nullptr;
    const int32_t status = morvat_prove(bundle.data(), bundle.size(), main.data(), main.size(), chiplets.data(),
                                        chiplets.size(), reinterpret_cast<const uint8_t*>(label), sizeof label - 1,
                                        seed, nullptr, &proof, &proof_len, &error);
    if (status != MORVAT_OK) {
      state.SkipWithError(morvat_error_message(error));
      morvat_free_error(error);
      return;
    }
    if (const char* dir = std::getenv("MORVAT_BENCH_PROOF_DIR")) {
      std::ofstream out(std::string(dir) + "/" + std::string(name) + "_" + std::to_string(count) + ".proof", std::ios::binary);
      out.write(reinterpret_cast<const char*>(proof), static_cast<std::streamsize>(proof_len));
    }
    morvat_free_proof(proof, proof_len);
  }
#ifdef MORVAT_PHASE_TIMES
  // The last proof's phases, in milliseconds.
  for (const morvat::PhaseTime& ph : morvat::last_phase_times()) state.counters["ms " + ph.name] = ph.milliseconds;
#endif
  const double threads = static_cast<double>(morvat::global_pool().num_threads());
  state.counters["items_per_s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["items_per_s_per_thread"] =
      benchmark::Counter(static_cast<double>(count) / threads, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = threads;
  state.counters["proof_bytes"] = static_cast<double>(proof_len);
  state.counters["peak_rss_bytes"] = peak_rss_bytes();
}

// The same program with the kernels off: one bus label renamed on both
// sides changes the chiplet's fingerprint (the catalogue no longer finds it)
// and nothing else, so the chiplet's rounds run the generic evaluation.
ChipletProgram without_kernels(ChipletProgram p) {
  auto rename = [](std::vector<morvat::PermutationCheck>& checks) {
    std::string& label = checks.at(0).spec.sources.at(0).challenge_label;
    label += "_generic";
  };
  rename(p.program.permutation_checks);
  for (morvat::ChipletDef& d : p.program.chiplet_defs) rename(d.permutation_checks);
  return p;
}

void BM_ProveKeccak(benchmark::State& state) {
  prove_items(state, "keccak", [](uint64_t n) { return morvat::test::build_keccak_program(1, 1, n); });
}
void BM_ProveSha256R1(benchmark::State& state) {
  prove_items(state, "sha256_r1", [](uint64_t n) { return morvat::test::build_sha256_program(1, 1, 1, n); });
}
void BM_ProveSha256R4(benchmark::State& state) {
  prove_items(state, "sha256_r4", [](uint64_t n) { return morvat::test::build_sha256_program(4, 1, 1, n); });
}
void BM_ProveKeccakGeneric(benchmark::State& state) {
  prove_items(state, "keccak_generic", [](uint64_t n) { return without_kernels(morvat::test::build_keccak_program(1, 1, n)); });
}
void BM_ProveSha256R1Generic(benchmark::State& state) {
  prove_items(state, "sha256_r1_generic", [](uint64_t n) { return without_kernels(morvat::test::build_sha256_program(1, 1, 1, n)); });
}
void BM_ProveSha256R4Generic(benchmark::State& state) {
  prove_items(state, "sha256_r4_generic", [](uint64_t n) { return without_kernels(morvat::test::build_sha256_program(4, 1, 1, n)); });
}
void BM_ProveModexp(benchmark::State& state) {
  prove_items(state, "modexp", [](uint64_t n) { return morvat::test::build_modexp_program(1, n); });
}

// Keccak: 2^10, 2^13, 2^15 permutations in tables of 2^15, 2^18, 2^20 rows.
BENCHMARK(BM_ProveKeccak)
    ->Arg(16)
    ->Arg(1 << 10)
    ->Arg(1 << 13)
    ->Arg(1 << 15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
// SHA-256: 2^12 and 2^15 compressions (r = 1: 2^18 and 2^21 rows; r = 4:
// 2^16 and 2^19).
BENCHMARK(BM_ProveSha256R1)->Arg(16)->Arg(1 << 12)->Arg(1 << 15)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ProveSha256R4)->Arg(16)->Arg(1 << 12)->Arg(1 << 15)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// The kernels off, at the smaller sizes: with -DMORVAT_PHASE_TIMES=ON the
// "ms table proofs" counters of the two runs give the ratio on the chiplet's
// rounds.
BENCHMARK(BM_ProveKeccakGeneric)->Arg(1 << 10)->Arg(1 << 13)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ProveSha256R1Generic)->Arg(1 << 12)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ProveSha256R4Generic)->Arg(1 << 12)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// One definition a table is carried whole in the bundle, so the counts stay
// small (one modexp block a definition).
BENCHMARK(BM_ProveModexp)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
