// The lane-pair evaluation of both ring kernels: two row pairs at a time,
// every root at every requested point.

#include <algorithm>

#include <span>

#include "chiplets/ring/internal/evaluate_avx2.h"
#include "chiplets/ring/internal/ring_scratch.h"
#include "chiplets/ring/internal/value_forms.h"
#include "chiplets/ring/ring_kernels.h"
#include "field/dispatch.h"

namespace morvat::ring {
namespace {
#include "chiplets/ring/internal/kernel_body.inc"
}  // namespace
}  // namespace morvat::ring

namespace morvat {

namespace {

using ring::PairForm;
using ring::PairSink;
using ring::RingScratch;

// a w for a w with a zero high half: two B128 products instead of three.
inline B256 mul_low(const B256& a, const B128& w) { return {a.c0 * w, a.c1 * w}; }

// For each point from first up to end, loads the cells into the scratch, feeds the bit-level roots
// to the sink, packs the coefficient bits into field values and then feeds the value-level roots
// to the same sink. With first = 1 and count = 4, out[0] stays untouched.
template <class K>
void evaluate_pairs(const K& k, std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t count,
                    std::span<B256Pair> out, size_t first, InlineScratch& scratch_box) {
  RingScratch& s = scratch_cast<RingScratch>(scratch_box, "kn01");
  const std::span<const uint32_t> columns = k.columns();
  const size_t end = std::min(count, out.size());
  const auto& list_pos = k.list_positions();
  const auto& value_pos = k.value_positions();
  // The cast checks the kind of scratch only, so the sizes are compared too: the loops below index
  // these vectors by the kernel's counts.
  if (s.lists.size() < k.slot_lists.size() || s.values.size() < k.value_slots.size() ||
      s.packs.size() < k.pack_groups.size())
    internal_fault("ring kernel: scratch smaller than the kernel");
  for (size_t b = first; b < end; ++b) {
    // Points 0 and 1 are the pair's own ends, y0 and y1, and need no interpolation. From 2 on,
    // accumulate advances the values left by the previous point, so points must be visited in
    // order and a fresh scratch cannot start beyond point 2.
    if (b >= 2) s.interp.accumulate(columns, pairs, points, b);
    const std::span<const B256Pair> interpolated = s.interp.values();
    auto value = [&](uint64_t slot, uint32_t position) -> const B256Pair& {
      // Interpolated values are stored by position in columns(), while the pairs are indexed by
      // claim slot, hence the two indices.
      if (b >= 2) return interpolated[position];
      check_index(slot, pairs.size());
      return b == 0 ? pairs[slot].y0 : pairs[slot].y1;
    };
    for (size_t i = 0; i < k.slot_lists.size(); ++i) {
      const std::vector<uint64_t>& slots = k.slot_lists[i];
      B256Pair* dst = s.lists[i].data();
      for (size_t j = 0; j < slots.size(); ++j) dst[j] = value(slots[j], list_pos[i][j]);
    }
    for (size_t i = 0; i < k.value_slots.size(); ++i) s.values[i] = value(k.value_slots[i], value_pos[i]);

    PairSink sink;
    sink.alphas = k.alpha_pairs.data();
    sink.count = k.alpha_pairs.size();
    const B256Pair* selector = nullptr;
    // Only the NTT kernel gates bit-level roots by a value cell; the PolyArith kernel passes null.
    if constexpr (std::is_same_v<K, NttKernel>) selector = &s.values.at(NttKernel::kSelectorSlot);
    ring::bit_level<PairForm>(k, sink, s.views, selector);

    for (size_t g = 0; g < k.pack_groups.size(); ++g) {
      const uint64_t list = k.pack_groups[g];
      check_index(list, s.views.size());
      const ring::ValueList<B256Pair>& bits = s.views[list];
      B256Pair packed{};
      // Bounding n by coef_bits keeps j inside bit_weights even if the list is longer.
      const size_t n = std::min<size_t>(k.coef_bits, bits.size);
      for (size_t j = 0; j < n; ++j) {
        // finish_tail builds the weights from B128 values, so c0 holds the whole weight, as
        // mul_low requires.
        const B128& w = k.bit_weights[j].c0;
        packed.first += mul_low(bits.data[j].first, w);
        packed.second += mul_low(bits.data[j].second, w);
      }
      s.packs[g] = packed;
    }
    ring::value_roots<PairForm>(k, sink, std::span<const B256Pair>(s.packs.data(), k.pack_groups.size()),
                                std::span<const B256Pair>(s.values.data(), k.value_slots.size()));
    // Adds to what out[b] already holds, so the caller decides the starting value.
    out[b] = pair_add(out[b], sink.acc);
  }
}

}  // namespace

void PolyArithKernel::evaluate(std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t n,
                               std::span<B256Pair> out, size_t first, InlineScratch& scratch) const {
  // Both paths give the same sums, so the choice affects speed only.
  if (kernel_level() >= KernelLevel::Avx2) return ring::evaluate_pairs_avx2(*this, pairs, points, n, out, first, scratch);
  evaluate_pairs(*this, pairs, points, n, out, first, scratch);
}

void NttKernel::evaluate(std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t n,
                         std::span<B256Pair> out, size_t first, InlineScratch& scratch) const {
  if (kernel_level() >= KernelLevel::Avx2) return ring::evaluate_pairs_avx2(*this, pairs, points, n, out, first, scratch);
  evaluate_pairs(*this, pairs, points, n, out, first, scratch);
}

}  // namespace morvat
