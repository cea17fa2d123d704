// commit_polynomials on the groups of the Keccak proof of 2^13 permutations
// (rate 1/4, fold arity 4, 128 queries): the trace group of twelve B64 units
// (one of 2^21 cells, eleven of 2^19: leaves of 121 bytes) and the LogUp
// helper group of two B128 units of 2^19 cells (leaves of 33 bytes). The
// cells are mask columns, so the fill is the AES-CTR stream rather than the
// trace reads. Beside the wall time: the process CPU time of an iteration
// (all workers), whose ratio to the wall time shows how busy the pool was;
// and the two halves alone (the coset transforms, the subtree hashing).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

#include "bench/support/bench_pool.h"
#include "commit/fold_buffers.h"
#include "commit/fold_params.h"
#include "commit/group_commit.h"
#include "commit/unit_coset.h"
#include "platform/parallel.h"

namespace morvat {
namespace {
using bench::pool_of;
using bench::threads_arg;

struct Shape {
  FoldPool pool;
  std::vector<std::unique_ptr<MaskStream>> streams;
};

Shape make_shape(const std::vector<FoldUnitSpec>& specs) {
  ProofConfig c;
  c.fold_arity_log = 2;
  c.early_stop_vars = 3;
  c.log_inv_rate = 2;
  c.num_queries = 128;
  c.min_security_bits = 0;
  Shape s;
  s.pool.params = std::move(fold_group_params(c, specs)).value();
  std::array<uint8_t, 32> seed{};
  for (size_t k = 0; k < specs.size(); ++k) {
    const FoldUnit& u = s.pool.params.units[k];
    std::vector<StreamColumn> cols;
    for (uint64_t j = 0; j < (uint64_t{1} << u.log_columns); ++j) cols.push_back(StreamColumn::mask(10 * k + j));
    seed[0] = static_cast<uint8_t>(k);
    s.streams.push_back(std::make_unique<MaskStream>(
        std::move(MaskStream::create(u.field, u.log_rows, u.log_columns, seed, std::move(cols))).value()));
  }
  return s;
}

Shape& trace_shape() {
  static Shape s = [] {
    std::vector<FoldUnitSpec> specs = {{18, 3, 0, UnitKind::Trace, 1}, {14, 5, 0, UnitKind::Trace, 1}};
    for (int i = 0; i < 10; ++i) specs.push_back({18, 1, 0, UnitKind::Trace, 1});
    return make_shape(specs);
  }();
  return s;
}

Shape& helper_shape() {
  static Shape s = make_shape({{18, 1, 0, UnitKind::Helper, 2}, {14, 5, 0, UnitKind::Helper, 2}});
  return s;
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

std::vector<const MaskStream*> streams_of(const Shape& s) {
  std::vector<const MaskStream*> out;
  for (const auto& m : s.streams) out.push_back(m.get());
  return out;
}

void run_commit(benchmark::State& state, Shape& s) {
  WorkerPool& pool = pool_of(threads_arg(state.range(0)));
  const FoldGroup& g = s.pool.params.groups[0];
  const std::vector<const MaskStream*> streams = streams_of(s);
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = cpu_ms();
    Result<MerkleTree> tree = pool.install([&] { return commit_polynomials(s.pool, g, streams, nullptr); });
    cpu += cpu_ms() - c0;
    if (!tree) state.SkipWithError("commit failed");
    benchmark::DoNotOptimize(tree->root());
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
  state.counters["threads"] = static_cast<double>(pool.num_threads());
  state.counters["leaves"] = static_cast<double>(uint64_t{1} << g.log_leaves);
}

void BM_CommitKeccakTraceGroup(benchmark::State& state) { run_commit(state, trace_shape()); }
void BM_CommitKeccakHelperGroup(benchmark::State& state) { run_commit(state, helper_shape()); }
BENCHMARK(BM_CommitKeccakTraceGroup)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommitKeccakHelperGroup)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The halves of the trace group's commitment alone: the four cosets of every
// unit, then the subtree hashing of one coset four times.
void BM_KeccakTraceCosets(benchmark::State& state) {
  Shape& s = trace_shape();
  WorkerPool& pool = pool_of(threads_arg(state.range(0)));
  std::vector<UnitBuffer> buffers;
  for (const auto& m : s.streams) buffers.push_back(zeroed_unit_buffer(*m));
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = cpu_ms();
    pool.install([&] {
      for (uint64_t coset = 0; coset < 4; ++coset)
        (void)par::try_for_each_index(buffers.size(), [&](size_t k) {
          return encode_unit_coset(*s.streams[k], 2, coset, buffers[k]);
        });
    });
    cpu += cpu_ms() - c0;
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
  state.counters["threads"] = static_cast<double>(pool.num_threads());
}
BENCHMARK(BM_KeccakTraceCosets)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeccakTraceHashing(benchmark::State& state) {
  Shape& s = trace_shape();
  WorkerPool& pool = pool_of(threads_arg(state.range(0)));
  const FoldGroup& g = s.pool.params.groups[0];
  const FoldParams& p = s.pool.params;
  const uint64_t sub = merkle_omitted_levels(g.log_leaves, g.cap_level, p.log_inv_rate);
  std::vector<UnitBuffer> buffers;
  std::vector<RowSource> sources;
  for (size_t k = 0; k < s.streams.size(); ++k) {
    buffers.push_back(zeroed_unit_buffer(*s.streams[k]));
    std::span<uint8_t> b = buffers.back().bytes();
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + k);
  }
  for (size_t k = 0; k < buffers.size(); ++k)
    sources.push_back({buffers[k].bytes().data(), buffers[k].bytes().size(),
                       buffers[k].cell_bytes() << p.units[g.units[k]].leaf_log});
  std::vector<Digest> roots(uint64_t{1} << (g.log_leaves - sub - p.log_inv_rate));
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = cpu_ms();
    pool.install([&] {
      for (int coset = 0; coset < 4; ++coset) hash_subtree_roots(sources, kFoldGroupLeafTag, sub, 0, roots);
    });
    cpu += cpu_ms() - c0;
    benchmark::DoNotOptimize(roots.data());
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
  state.counters["threads"] = static_cast<double>(pool.num_threads());
}
BENCHMARK(BM_KeccakTraceHashing)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace morvat
