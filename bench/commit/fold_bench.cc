// The commitment of one fold group of 2^24 B128 cells at rate 1/2 and the
// fold prover over it, on one thread and on the whole pool, beside the parts
// of the commitment measured alone: the two coset transforms at the lane-NTT
// rate and the leaf and node hashing at the tree rate. Peak memory is the
// process's resident high-water mark over one run, reset before it (the
// cells of the unit are allocated before the reset and not counted).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_pool.h"
#include "commit/fold_prover.h"
#include "commit/group_commit.h"
#include "commit/large_array.h"
#include "field/cantor_basis.h"
#include "field/lane_ntt.h"
#include "platform/parallel.h"
#include "platform/thread_config.h"
#include "platform/worker_pool.h"

namespace morvat {
namespace {
using bench::pool_of;
using bench::threads_arg;

// Measures a large commitment, its main parts and the fold steps that use it, so that the whole
// can be set against its pieces. group() builds one set of cells, a MaskStream over them and the
// fold parameters; the commit, hashing and fold benchmarks share these. layer() does the same for
// a single fold layer, which is committed and opened. Both are built on first use and kept for the
// process, and work that only prepares a measurement, such as the tree given to prove_fold, is
// done once in a static. Memory figures come from Linux's /proc/self.
constexpr uint64_t kLogRows = 20, kLogColumns = 4;  // 2^24 cells
// 2^24 cells of 16 bytes make a 256 MiB message.
constexpr uint64_t kCells = uint64_t{1} << (kLogRows + kLogColumns);

// Peak resident memory since the last reset, in MiB.
void reset_peak() {
  // On Linux, writing 5 here resets VmHWM to the current resident size. The temporary stream
  // flushes and closes at the end of the statement, so the reset is done on return. A failed write
  // goes unreported, and the peak then still covers earlier work.
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  // Reached when the field is absent, so a platform without this file reports 0.
  return 0;
}
// The current resident size, taken just before a reset and subtracted from the later peak, so
// memory already held is left out.
double rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The stream's columns are slices of the vectors in columns, so columns is declared first and
// destroyed last. Moving a Group keeps the cell buffers at their addresses.
struct Group {
  std::vector<std::vector<B128>> columns;
  std::unique_ptr<MaskStream> stream;
  FoldPool pool;
};

Group& group() {
  static Group g = [] {
    Group out;
    std::mt19937_64 gen(1);
    std::vector<StreamColumn> cols;
    out.columns.resize(uint64_t{1} << kLogColumns);
    for (auto& c : out.columns) {
      // Size and fill the column before taking its slice; a later resize could move the cells.
      c.resize(uint64_t{1} << kLogRows);
      for (auto& v : c) v = {gen(), gen()};
      cols.push_back(StreamColumn::slice(c));
    }
    std::array<uint8_t, 32> seed{};
    out.stream = std::make_unique<MaskStream>(
        std::move(MaskStream::create(kFieldB128, kLogRows, kLogColumns, seed, std::move(cols))).value());
    ProofConfig c;
    c.fold_arity_log = 2;
    c.early_stop_vars = 3;
    c.log_inv_rate = 1;
    c.num_queries = 100;
    // The unit's dimensions must equal those given to MaskStream::create above. This single unit
    // is why the benchmarks use groups[0].
    const std::vector<FoldUnitSpec> specs = {{kLogRows, kLogColumns, 0, UnitKind::Trace, 2}};
    out.pool.params = std::move(fold_group_params(c, specs)).value();
    return out;
  }();
  return g;
}

void BM_CommitPolynomials(benchmark::State& state) {
  Group& g = group();
  WorkerPool& pool = pool_of(threads_arg(state.range(0)));
  const FoldGroup& fg = g.pool.params.groups[0];
  const MaskStream* streams[] = {g.stream.get()};
  double peak = 0;
  for (auto _ : state) {
    const double before = rss_mib();
    reset_peak();
    Result<MerkleTree> tree = pool.install([&] { return commit_polynomials(g.pool, fg, streams, nullptr); });
    // Keeps the largest growth over the iterations. The resident size before the run is subtracted
    // because the reset lowers the mark to that size, not to zero.
    peak = std::max(peak, peak_mib() - before);
    if (!tree) state.SkipWithError("commit failed");
    benchmark::DoNotOptimize(tree->root());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCells));
  state.counters["threads"] = static_cast<double>(pool.num_threads());
  state.counters["peak_MiB"] = peak;
  // Multiplication binds tighter than the shift: 2^24 * 16 = 2^28 bytes, and 2^28 >> 20 = 256 MiB.
  state.counters["message_MiB"] = static_cast<double>(kCells * 16 >> 20);
}
// The argument 1 is one thread and 0 the whole pool. Wall time is used because the work is spread
// over pool workers, whose CPU time the benchmark thread's own clock would miss.
BENCHMARK(BM_CommitPolynomials)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Part one: the two coset transforms alone, on a buffer of the unit's size.
void BM_CosetTransforms(benchmark::State& state) {
  WorkerPool& pool = pool_of(threads_arg(state.range(0)));
  const uint64_t s = kLogRows + kLogColumns;
  // One basis element beyond the s = 24 of the transform, since two cosets of 2^24 points span
  // 2^25.
  const CantorBasis<B128> beta = std::move(cantor_basis_b128(s + 1)).value();
  const std::vector<B128> table = lane_twiddle_table(beta, s);
  // The domain takes a raw pointer to the twiddle table, so table must outlive it.
  const LaneNttDomain<B128> domain{table.data(), table.size(), beta};
  LargeArray<B128> data(kCells);
  for (uint64_t i = 0; i < kCells; ++i) data[i] = {i, ~i};
  for (auto _ : state) {
    // Two cosets correspond to log_inv_rate = 1 in group(); another rate there needs another count
    // here.
    for (uint64_t coset = 0; coset < 2; ++coset) {
      const LaneOffsets<B128> offsets = lane_layer_offsets(lane_basis_sum(beta, coset, s), s);
      // The transform works in place, so the second coset runs on the output of the first. No
      // message copy is timed.
      pool.install([&] { ntt_schedule(data.span(), domain, std::span<const B128>(offsets), s); });
    }
    benchmark::DoNotOptimize(data.data());
  }
  // Counts message cells once although two transforms ran, so the rate lines up with that of
  // BM_CommitPolynomials.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCells));
  state.counters["threads"] = static_cast<double>(pool.num_threads());
}
BENCHMARK(BM_CosetTransforms)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Part two: the leaf and node hashing of the group alone: 2^23 leaves of 64
// bytes (four B128 elements) into subtree roots, and the levels above.
void BM_GroupHashing(benchmark::State& state) {
  WorkerPool& pool = pool_of(threads_arg(state.range(0)));
  const FoldGroup& fg = group().pool.params.groups[0];
  // The last argument is the log of the inverse rate and must match the value set in group().
  const uint64_t s = merkle_omitted_levels(fg.log_leaves, fg.cap_level, 1);
  // Both cosets at 16 bytes a cell: 2^24 * 16 * 2 = 2^29 bytes, which is 2^23 leaves of 64 bytes.
  LargeArray<uint8_t> rows(kCells * 16 * 2);
  // Writing the buffer also brings its pages into memory before the timed loop.
  std::memset(rows.data(), 3, rows.size());
  const RowSource src{rows.data(), rows.size(), fg.leaf_bytes};
  // One root per subtree of 2^s leaves; build_upper_layers takes the same s and continues from
  // these roots.
  LargeArray<Digest> roots(uint64_t{1} << (fg.log_leaves - s));
  for (auto _ : state) {
    Result<MerkleTree> tree = pool.install([&] {
      hash_subtree_roots({&src, 1}, kFoldGroupLeafTag, s, 0, roots.span());
      return MerkleTree::build_upper_layers(uint64_t{1} << fg.log_leaves, s, roots.span());
    });
    benchmark::DoNotOptimize(tree->root());
  }
  // Items here are leaves, not cells as in the other benchmarks of this group.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (uint64_t{1} << fg.log_leaves)));
  state.counters["threads"] = static_cast<double>(pool.num_threads());
}
BENCHMARK(BM_GroupHashing)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ProveFold(benchmark::State& state) {
  Group& g = group();
  WorkerPool& pool = pool_of(threads_arg(state.range(0)));
  const FoldGroup& fg = g.pool.params.groups[0];
  const MaskStream* streams[] = {g.stream.get()};
  // Built once on the whole pool, whichever thread count runs first, so the commitment is outside
  // the timing and both runs prove over the same tree.
  static MerkleTree tree = std::move(pool_of(threads_arg(0)).install([&] { return commit_polynomials(g.pool, fg, streams, nullptr); })).value();
  const uint64_t n = g.pool.params.max_vars, b = g.pool.params.fold_arity_log;
  std::mt19937_64 gen(2);
  FoldInput in;
  for (uint64_t i = 0; i < n; ++i) in.point.push_back({{gen(), gen()}, {gen(), gen()}});
  in.streams = {g.stream.get()};
  // One unit with 2^b = 4 claims, left at their default value instead of being computed from the
  // cells; the proof is timed, not verified.
  in.unit_claims = {std::vector<B256>(uint64_t{1} << b)};
  in.group_trees = {&tree};
  double peak = 0;
  for (auto _ : state) {
    // A new transcript per iteration, so that no iteration continues from the state left by the
    // one before.
    Transcript t = Transcript::create({});
    const double before = rss_mib();
    reset_peak();
    Result<FoldProof> proof = pool.install([&] { return prove_fold(g.pool, in, t, nullptr); });
    peak = std::max(peak, peak_mib() - before);
    if (!proof) state.SkipWithError("prove_fold failed");
    benchmark::DoNotOptimize(proof->final_layer.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCells));
  state.counters["threads"] = static_cast<double>(pool.num_threads());
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_ProveFold)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The first fold layer of the example program at 2^20 rows: a message of
// 2^20 values at rate 1/4, leaves of 4 values; its commitment, and its
// opening at 128 queries.
struct Layer {
  FoldPool pool;
  const FoldGroup* record = nullptr;
  LargeVector<B256> message;
  std::vector<uint64_t> leaves;
};

Layer& layer() {
  static Layer l = [] {
    Layer out;
    ProofConfig c;
    c.fold_arity_log = 2;
    c.early_stop_vars = 3;
    c.log_inv_rate = 2;
    c.num_queries = 128;
    // The unit has 20 + 2 = 22 variables; a first fold of arity 2^2 takes away two, leaving the
    // message of 2^20 values.
    const std::vector<FoldUnitSpec> specs = {{20, 2, 0, UnitKind::Trace, 2}};
    out.pool.params = std::move(fold_group_params(c, specs)).value();
    out.record = std::move(out.pool.round_group(1)).value();
    std::mt19937_64 gen(3);
    out.message.resize(uint64_t{1} << 20);
    for (B256& v : out.message) v = {{gen(), gen()}, {gen(), gen()}};
    std::vector<uint64_t> queries;
    // At rate 1/4 the codeword of 2^20 values has 2^22 positions, the range of a query. Draws may
    // repeat.
    for (int q = 0; q < 128; ++q) queries.push_back(gen() % (uint64_t{1} << 22));
    out.leaves = group_query_leaves(queries, 2, 2);
    return out;
  }();
  return l;
}

void BM_FoldLayerCommit(benchmark::State& state) {
  Layer& l = layer();
  WorkerPool& pool = pool_of(threads_arg(state.range(0)));
  for (auto _ : state) {
    // Each call is given its own copy, which keeps l.message intact for the next iteration. The
    // copy, 2^20 values of 32 bytes or 32 MiB, is part of the measured time.
    Result<CommittedLayer> c = pool.install(
        [&] { return commit_fold_layer(l.pool, *l.record, LargeVector<B256>(l.message.begin(), l.message.end())); });
    if (!c) state.SkipWithError("commit_fold_layer failed");
    benchmark::DoNotOptimize(c->tree.root());
  }
  state.counters["threads"] = static_cast<double>(pool.num_threads());
}
BENCHMARK(BM_FoldLayerCommit)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FoldLayerOpen(benchmark::State& state) {
  Layer& l = layer();
  WorkerPool& pool = pool_of(threads_arg(state.range(0)));
  // The layer is committed once and kept for both thread counts, so the loop times the opening
  // alone.
  static CommittedLayer committed = std::move(pool_of(threads_arg(0)).install([&] {
    return commit_fold_layer(l.pool, *l.record, LargeVector<B256>(l.message.begin(), l.message.end()));
  })).value();
  for (auto _ : state) {
    Result<MerkleOpening> o = pool.install([&] { return open_layer_queries(l.pool, *l.record, committed, l.leaves); });
    if (!o) state.SkipWithError("open_layer_queries failed");
    benchmark::DoNotOptimize(o->values.data());
  }
  state.counters["threads"] = static_cast<double>(pool.num_threads());
}
BENCHMARK(BM_FoldLayerOpen)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace morvat
