/*
 * Computes a helper column and its claim in parallel chunks. Each chunk goes through the same
 * steps in one worker's scratch: fill the denominators, invert them, multiply by the
 * multiplicities, add the two sides of a pair, hand the result to the sink, and reduce it to one
 * value in parts. Once the workers are done, parts is summed or folded into the claim.
 */
#include "bus/logup_slot_pass.h"

#include <algorithm>
#include <bit>

#include "bus/logup_invert.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/worker_pool.h"

namespace morvat {

// Overwrites the values. Coordinate 0 binds the lowest index bit, so two coordinates take 4 values
// to 2 and then to 1. Writing v[k] cannot disturb a later read, which starts at 2k + 2. An empty
// point returns v[0].
B256 fold_at_point(std::span<B256> v, std::span<const B256> point) {
  size_t len = size_t{1} << point.size();
  if (v.size() < len) internal_fault("fold_at_point: fewer values than the point's rows");
  for (const B256& p : point) {
    len >>= 1;
    for (size_t k = 0; k < len; ++k) v[k] = v[2 * k] + p * (v[2 * k + 1] + v[2 * k]);
  }
  return v[0];
}

namespace {

// Witness-derived values: wiped when released.
struct WorkerScratch {
  WipingVector<B256> a, b, copy;
  LogUpInvertScratch invert;
};

// h <- h x (selector + recv_selector) over one chunk.
void apply_multiplicity(const SlotEndpoint& e, uint64_t r0, std::span<B256> h, WipingVector<B256>& copy) {
  if (e.recv_selector.kind == SelectorReader::Kind::None) {
    apply_selector_rows(e.selector, r0, h);
    return;
  }
  copy.assign(h.begin(), h.end());
  apply_selector_rows(e.selector, r0, copy);
  apply_selector_rows(e.recv_selector, r0, h);
  for (size_t i = 0; i < h.size(); ++i) h[i] += copy[i];
}

}  // namespace

Result<B256> run_slot_pass(const SlotPass& pass, uint64_t rows, const HelperSink& sink) {
  if (rows == 0 || !std::has_single_bit(rows)) internal_fault("LogUp helper column of a height not a power of two");
  const unsigned n = static_cast<unsigned>(std::countr_zero(rows));
  const uint64_t chunk = std::min(rows, kLogUpChunk);
  // Both are powers of two, so the division is exact: 16384 rows give 4 chunks, 1024 rows a single
  // chunk of 1024.
  const size_t chunks = static_cast<size_t>(rows / chunk);
  const unsigned chunk_vars = static_cast<unsigned>(std::countr_zero(chunk));
  std::span<const B256> point;
  if (pass.lookup_point) {
    if (pass.lookup_point->size() != n) internal_fault("LogUp lookup point of another length than the table's");
    point = *pass.lookup_point;
  }

  std::vector<WorkerScratch> scratch(current_num_threads());
  WipingVector<B256> parts(chunks);
  Status done = par::try_for_each_index(chunks, [&](size_t c) -> Status {
    const std::optional<size_t> w = current_worker_index();
    if (!w || *w >= scratch.size()) internal_fault("LogUp chunk outside a pool worker");
    WorkerScratch& s = scratch[*w];
    const uint64_t r0 = c * chunk;
    s.a.resize(chunk);
    fill_denominator_chunk(*pass.first.plan, r0, s.a);
    // Left empty for an unpaired slot, which makes logup_h_invert invert the first side alone.
    std::span<B256> b;
    if (pass.second) {
      s.b.resize(chunk);
      fill_denominator_chunk(*pass.second->plan, r0, s.b);
      b = s.b;
    }
    if (Status st = logup_h_invert(s.a, b, s.invert); !st.ok()) return st;
    apply_multiplicity(pass.first, r0, s.a, s.copy);
    if (pass.second) {
      apply_multiplicity(*pass.second, r0, b, s.copy);
      for (size_t i = 0; i < chunk; ++i) s.a[i] += b[i];
    }
    // The sink must run before the fold below, which overwrites s.a.
    sink(r0, s.a);
    if (pass.lookup_point) {
      parts[c] = fold_at_point(s.a, point.first(chunk_vars));
    } else {
      B256 sum{};
      for (const B256& x : s.a) sum += x;
      parts[c] = sum;
    }
    return {};
  });
  if (!done.ok()) return std::move(done).error();
  // The low coordinates were bound inside the chunks and the rest run over chunk indices: at 16384
  // rows, 12 and then 2.
  if (pass.lookup_point) return fold_at_point(parts, point.subspan(chunk_vars));
  B256 total{};
  for (const B256& x : parts) total += x;
  return total;
}

}  // namespace morvat
