#include "table/eval_sumcheck.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "field/b256_dot.h"
#include "field/mul_batch.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/secure_wipe.h"
#include "sumcheck/round_interpolation.h"
#include "table/lane_switch.h"

namespace morvat {
namespace {

constexpr size_t kPiece = 1024;
constexpr size_t kFoldRun = 256;
constexpr size_t kReleaseBytes = size_t{1} << 20;

// x_2: the element whose tower form is the integer 2.
B256 node2() { return B256::from_b128(TOWER_TO_POLY[1]); }

// The whole pages past the vector's values, given back to the system (they
// read as zeros if touched again).
template <class Vector>
void release_unused_pages(Vector& v) {
  constexpr uintptr_t kPage = 4096;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(v.data() + v.size()) + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(v.data() + v.capacity()) & ~(kPage - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// v[i] = v[2i] + r (v[2i] + v[2i + 1]) for i in [lo, hi), every 2i at or past hi.
void fold_range(B256* v, const B256& r, size_t lo, size_t hi) {
  alignas(32) B256 d[kFoldRun];
  for (size_t i0 = lo; i0 < hi; i0 += kFoldRun) {
    const size_t n = std::min(kFoldRun, hi - i0);
    for (size_t i = 0; i < n; ++i) d[i] = v[2 * (i0 + i)] + v[2 * (i0 + i) + 1];
    scale_b256_batch(d, r, d, n);
    for (size_t i = 0; i < n; ++i) v[i0 + i] = v[2 * (i0 + i)] + d[i];
  }
  secure_wipe(d, sizeof d);  // row sums pass through it
}

}  // namespace

void pair_product_sums(std::span<const B256> a, std::span<const B256> b, B256 sums[3]) {
  const size_t pairs = a.size() / 2;
  if (b.size() < 2 * pairs) internal_fault("pair_product_sums: second vector shorter than the first");
  const size_t pieces = (pairs + kPiece - 1) / kPiece;
  using Sums = std::array<B256, 3>;
  const Sums t = par::reduce(
      pieces, Sums{},
      [&](size_t p) {
        Sums s;
        const size_t lo = p * kPiece;
        pair_dots_b256(a.data() + 2 * lo, b.data() + 2 * lo, std::min(kPiece, pairs - lo), s.data());
        return s;
      },
      [](const Sums& x, const Sums& y) { return Sums{x[0] + y[0], x[1] + y[1], x[2] + y[2]}; });
  pair_sums_of_dots(t, sums);
}

void pair_sums_of_dots(const std::array<B256, 3>& t, B256 sums[3]) {
  // (a0 + x2 da)(b0 + x2 db) summed: s0 + x2 (a0 db + da b0) + x2^2 da db, and
  // a0 db + da b0 = a0 b1 + a1 b0 = D + s0 + s1 with D = sum (a0 + a1)(b0 + b1).
  const B256 x2 = node2();
  sums[0] = t[0];
  sums[1] = t[1];
  sums[2] = t[0] + x2 * (t[2] + t[0] + t[1]) + x2 * x2 * t[2];
}

template <class Vector>
void fold_table_in_place(Vector& v, const B256& r) {
  const size_t n = v.size();
  if (n < 2) return;
  const size_t half = n / 2;
  fold_range(v.data(), r, 0, 1);
  // Stage h writes positions h .. 2h - 1 from 2h .. 4h - 1, which no stage
  // before it has written.
  for (size_t h = 1; h < half; h *= 2) {
    const size_t end = std::min(2 * h, half);
    par::for_each_chunk(end - h, kPiece, [&](size_t lo, size_t hi) { fold_range(v.data(), r, h + lo, h + hi); });
  }
  v.resize(half);
  // The half a fold leaves of the weights goes back to the system, so that
  // the later rounds and the lane switch's tables do not stack on the first
  // round's blocks. Row sums keep theirs: their block is wiped in full when
  // freed, which would touch released pages again, and a copy into a smaller
  // block stays in the heap after the batch.
  if constexpr (std::is_same_v<Vector, std::vector<B256>> || std::is_same_v<Vector, ItemWeights>)
    if (v.capacity() >= kReleaseBytes / sizeof(B256)) release_unused_pages(v);
}

template void fold_table_in_place<std::vector<B256>>(std::vector<B256>&, const B256&);
template void fold_table_in_place<WipingVector<B256>>(WipingVector<B256>&, const B256&);
template void fold_table_in_place<ItemWeights>(ItemWeights&, const B256&);
template void fold_table_in_place<ItemRowSums>(ItemRowSums&, const B256&);

Result<EvalSumcheckProof> prove_eval_sumcheck(uint64_t rounds, std::vector<EvalLane>& lanes,
                                              std::span<const MaskStream* const> streams, Transcript& transcript,
                                              const std::atomic<uint8_t>* cancel, OneTimePad* pad,
                                              const B256& masked_claim) {
  EvalSumcheckProof proof;
  proof.challenges.reserve(rounds);
  proof.round_polys.reserve(rounds);
  const size_t live = std::min(lanes.size(), streams.size());
  for (size_t i = 0; i < live; ++i) {
    Status s = advance_lane(lanes[i], *streams[i], proof.challenges, 0);
    if (!s.ok()) return std::move(s).error();
  }
  if (Status s = switch_companion_lanes(lanes, streams, proof.challenges, 0); !s.ok()) return std::move(s).error();

  const B256 one_x2 = B256::one() + node2();
  B256 masked = masked_claim;
  std::vector<std::optional<std::array<B256, 3>>> cache(lanes.size());
  for (uint64_t j = 0; j < rounds; ++j) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed) != 0) return ProverError::cancelled();
    B256 e[3];
    for (size_t i = 0; i < lanes.size(); ++i) {
      EvalLane& lane = lanes[i];
      if ((lane.kind != EvalLane::Rows && lane.kind != EvalLane::Slots) || j < lane.start_round) {
        const B256 p = lane.running_sum * lane.running_factor;
        e[0] += p;
        e[2] += p * one_x2;
        continue;
      }
      std::array<B256, 3> t{};
      for (const EvalItem& item : lane.items) {
        B256 s[3];
        if (item.deferred != nullptr)
          pair_sums_of_dots(item.round_dots, s);
        else
          pair_product_sums(item.a, item.b, s);
        for (int k = 0; k < 3; ++k) t[k] += s[k];
      }
      cache[i] = t;
      for (int k = 0; k < 3; ++k) e[k] += t[k] * lane.running_factor;
    }
    std::array<B256, 3> y;
    if (pad == nullptr) {
      for (int k = 0; k < 3; ++k) y[k] = poly_to_tower(e[k]);
    } else {
      Result<B256> p1 = pad->next();
      if (!p1.ok()) return std::move(p1).error();
      Result<B256> p2 = pad->next();
      if (!p2.ok()) return std::move(p2).error();
      const B256 m1 = e[1] + *p1, m2 = e[2] + *p2;
      y = {poly_to_tower(m1 + masked), poly_to_tower(m1), poly_to_tower(m2)};
    }
    transcript.absorb_elements("round_poly", y);
    const B256 r = transcript.squeeze_challenge("challenge_r");
    proof.challenges.push_back(r);
    if (pad != nullptr) masked = eval_round_poly(y, r);
    proof.round_polys.push_back({y[1], y[2]});
    std::vector<EvalItem*> folding;
    for (size_t i = 0; i < live; ++i) {
      EvalLane& lane = lanes[i];
      if (j < lane.start_round) {
        lane.running_factor *= B256::one() + r;
      } else if (cache[i]) {
        if (lane.kind != EvalLane::Rows && lane.kind != EvalLane::Slots) return ProverError::invariant("ev11");
        const std::array<B256, 3> t = {poly_to_tower((*cache[i])[0]), poly_to_tower((*cache[i])[1]),
                                       poly_to_tower((*cache[i])[2])};
        cache[i].reset();
        lane.running_sum = eval_round_poly(t, r);
        if (!lane.items.empty() && lane.items[0].deferred != nullptr) {
          if (Status s = bind_deferred(lane.items, r); !s.ok()) return std::move(s).error();
        } else {
          for (EvalItem& item : lane.items) folding.push_back(&item);
        }
      } else if (lane.kind != EvalLane::Companion) {
        return ProverError::invariant("ev11");
      }
    }
    // All tables fold side by side: one fold runs in stages that wait on each
    // other, and alone it leaves threads idle between them.
    par::for_each_index(2 * folding.size(), [&](size_t k) {
      EvalItem& item = *folding[k / 2];
      if (k % 2 == 0)
        fold_table_in_place(item.a, r);
      else
        fold_table_in_place(item.b, r);
    });
    for (size_t i = 0; i < live; ++i) {
      Status s = advance_lane(lanes[i], *streams[i], proof.challenges, j + 1);
      if (!s.ok()) return std::move(s).error();
    }
    if (Status s = switch_companion_lanes(lanes, streams, proof.challenges, j + 1); !s.ok())
      return std::move(s).error();
  }
  B256 f;
  for (const EvalLane& lane : lanes) {
    if (lane.kind != EvalLane::Finished) return ProverError::invariant("ev13");
    f += lane.final0 * lane.final1 * lane.running_factor;
  }
  proof.unmasked_total = f;
  proof.final_value = poly_to_tower(pad != nullptr ? masked : f);
  transcript.absorb_element("final_val", proof.final_value);
  return proof;
}

}  // namespace morvat
