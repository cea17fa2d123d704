// AVX2 twin of the ring kernels' lane-pair evaluation: the two lanes of a
// lane pair are the two 128-bit halves of each register, every B256 product
// of a root is one two-lane product on 256-bit VPCLMULQDQ, and the
// alpha-weighted sum of the roots is kept unreduced until the end of a point
// (three carry-less products a root, two reductions a point). Entered only
// when the field's kernel level is AVX2 or wider; computes the same sums as
// the baseline evaluation.

#include <immintrin.h>

#include <algorithm>
#include <span>

#include "chiplets/ring/internal/evaluate_avx2.h"
#include "chiplets/ring/internal/ring_scratch.h"
#include "chiplets/ring/internal/value_forms.h"
#include "chiplets/ring/ring_kernels.h"
#include "field/clmul_avx2.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::ring {
namespace {

namespace v2 = ::morvat::detail::avx2;

// The operands of a lane pair: c0 of both lanes, c1 of both lanes.
inline void split_pair(const B256Pair& p, __m256i& c0, __m256i& c1) { v2::split(&p.first, c0, c1); }
inline B256Pair merge_pair(__m256i c0, __m256i c1) {
  B256Pair p;
  v2::merge(&p.first, c0, c1);
  return p;
}

// Lane pairs in the split order (SplitPair): a sum is two exclusive ors, a
// product takes its operands as they lie in the registers. Cells are split
// once, when the lists are filled.
struct AvxSplitForm {
  using Value = SplitPair;
  __attribute__((always_inline)) static Value zero() { return {_mm256_setzero_si256(), _mm256_setzero_si256()}; }
  __attribute__((always_inline)) static Value one() { return {v2::bcast(B128::one()), _mm256_setzero_si256()}; }
  __attribute__((always_inline)) static Value add(const Value& a, const Value& b) {
    return {v2::x2(a.c0, b.c0), v2::x2(a.c1, b.c1)};
  }
  // (a0 + a1 t)(b0 + b1 t) = (p0 + K p1) + (pm + p0) t, both lanes at once.
  __attribute__((always_inline)) static Value mul(const Value& a, const Value& b) {
    const v2::Op x0 = v2::op(a.c0), x1 = v2::op(a.c1), y0 = v2::op(b.c0), y1 = v2::op(b.c1);
    const v2::Wide p0 = v2::clmul(x0, y0);
    const v2::Wide pm = v2::clmul(v2::op_sum(x0, x1), v2::op_sum(y0, y1));
    const __m256i p1 = v2::reduce(v2::clmul(x1, y1));
    const __m256i c1 = v2::reduce(v2::wide_xor(pm, p0));
    const __m256i c0 = v2::reduce(v2::wide_xor(p0, v2::clmul(v2::op(p1), v2::op(v2::bcast(kB256K)))));
    return {c0, c1};
  }
};

__attribute__((always_inline)) inline SplitPair to_split(const B256Pair& p) {
  SplitPair r;
  split_pair(p, r.c0, r.c1);
  return r;
}

// acc += alpha_i r with alpha_i given as (a0, K a1, a0 + a1): r alpha =
// (r0 a0 + r1 (K a1)) + ((r0 + r1)(a0 + a1) + r0 a0) t; the two sums stay
// unreduced across roots.
struct AvxPairSink {
  // Defined here, not implied: an implicit constructor would not carry the
  // region's target.
  AvxPairSink(const std::array<B128, 3>* a, size_t n) : alphas(a), count(n) {
    s0 = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    s1 = s0;
  }

  const std::array<B128, 3>* alphas;
  size_t count;
  v2::Wide s0, s1;

  __attribute__((always_inline)) void add(uint64_t i, const SplitPair& r) {
    check_index(i, count);
    const std::array<B128, 3>& a = alphas[i];
    const v2::Op x0 = v2::op(r.c0), x1 = v2::op(r.c1);
    const v2::Wide p0 = v2::clmul(x0, v2::op(v2::bcast(a[0])));
    s0 = v2::wide_xor(s0, v2::wide_xor(p0, v2::clmul(x1, v2::op(v2::bcast(a[1])))));
    s1 = v2::wide_xor(s1, v2::wide_xor(p0, v2::clmul(v2::op_sum(x0, x1), v2::op(v2::bcast(a[2])))));
  }
  B256Pair sum() const { return merge_pair(v2::reduce(s0), v2::reduce(s1)); }
};

#include "chiplets/ring/internal/kernel_body.inc"

// a + b for lane pairs in their natural order.
__attribute__((always_inline)) inline B256Pair natural_add(const B256Pair& a, const B256Pair& b) {
  B256Pair r;
  v2::store(&r.first, v2::x2(v2::load(&a.first), v2::load(&b.first)));
  v2::store(&r.second, v2::x2(v2::load(&a.second), v2::load(&b.second)));
  return r;
}

// The operands (w0, K w1, w0 + w1) of a product by the constant w in both lanes.
struct ConstantOps {
  v2::Op w0, kw1, w01;
};
inline ConstantOps constant_ops(const B256& w) {
  return {v2::op(v2::bcast(w.c0)), v2::op(v2::bcast(kB256K * w.c1)), v2::op(v2::bcast(w.c0 + w.c1))};
}

// The kernel's columns at point b >= 2, as KernelScratch::accumulate leaves
// them: b = 2 from the pairs (slopes y0 + y1, values y1 + slope (p2 + p1)),
// odd b adds the slopes, even b >= 4 adds slope (p_b + p_(b-1)); the
// constant products two lanes at a time.
void interpolate(KernelScratch& ks, std::span<const uint32_t> columns, std::span<const ColumnPair> pairs,
                 std::span<const B256Pair> points, size_t b) {
  const std::span<B256Pair> values = ks.values(), slopes = ks.slopes();
  if (columns.size() > values.size()) internal_fault("ring kernel: column list longer than the scratch");
  if (b % 2 == 1) {
    for (size_t i = 0; i < columns.size(); ++i) values[i] = natural_add(values[i], slopes[i]);
    return;
  }
  check_index(b, points.size());
  const ConstantOps c = constant_ops(points[b].first + points[b - 1].first);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (b == 2) {
      check_index(columns[i], pairs.size());
      const ColumnPair& y = pairs[columns[i]];
      slopes[i] = natural_add(y.y0, y.y1);
    }
    __m256i s0, s1, c0, c1;
    split_pair(slopes[i], s0, s1);
    v2::mul_by(c.w0, c.kw1, c.w01, s0, s1, c0, c1);
    const B256Pair step = merge_pair(c0, c1);
    values[i] = natural_add(b == 2 ? pairs[columns[i]].y1 : values[i], step);
  }
}

template <class K>
void evaluate_pairs(const K& k, std::span<const ColumnPair> pairs, std::span<const B256Pair> points, size_t count,
                    std::span<B256Pair> out, size_t first, InlineScratch& scratch_box) {
  RingScratch& s = scratch_cast<RingScratch>(scratch_box, "kn01");
  const std::span<const uint32_t> columns = k.columns();
  const size_t end = std::min(count, out.size());
  const auto& list_pos = k.list_positions();
  const auto& value_pos = k.value_positions();
  if (s.lists.size() < k.slot_lists.size() || s.values.size() < k.value_slots.size() ||
      s.packs.size() < k.pack_groups.size())
    internal_fault("ring kernel: scratch smaller than the kernel");
  for (size_t b = first; b < end; ++b) {
    if (b >= 2) interpolate(s.interp, columns, pairs, points, b);
    const std::span<const B256Pair> interpolated = s.interp.values();
    auto value = [&](uint64_t slot, uint32_t position) -> const B256Pair& {
      if (b >= 2) return interpolated[position];
      check_index(slot, pairs.size());
      return b == 0 ? pairs[slot].y0 : pairs[slot].y1;
    };
    for (size_t i = 0; i < k.slot_lists.size(); ++i) {
      const std::vector<uint64_t>& slots = k.slot_lists[i];
      SplitPair* dst = reinterpret_cast<SplitPair*>(s.lists[i].data());
      for (size_t j = 0; j < slots.size(); ++j) dst[j] = to_split(value(slots[j], list_pos[i][j]));
    }
    SplitPair* values = reinterpret_cast<SplitPair*>(s.values.data());
    for (size_t i = 0; i < k.value_slots.size(); ++i) values[i] = to_split(value(k.value_slots[i], value_pos[i]));

    AvxPairSink sink(k.alpha_products.data(), k.alpha_products.size());
    const SplitPair* selector = nullptr;
    if constexpr (std::is_same_v<K, NttKernel>) {
      check_index(NttKernel::kSelectorSlot, k.value_slots.size());
      selector = &values[NttKernel::kSelectorSlot];
    }
    bit_level<AvxSplitForm>(k, sink, s.split_views, selector);

    // Packs: bits times weights with a zero high half, two products a bit
    // summed unreduced, two reductions a group.
    SplitPair* packs = reinterpret_cast<SplitPair*>(s.packs.data());
    for (size_t g = 0; g < k.pack_groups.size(); ++g) {
      const uint64_t list = k.pack_groups[g];
      check_index(list, s.split_views.size());
      const ValueList<SplitPair>& bits = s.split_views[list];
      v2::Wide w0{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()}, w1 = w0;
      const size_t n = std::min<size_t>(k.coef_bits, bits.size);
      for (size_t j = 0; j < n; ++j) {
        const v2::Op w = v2::op(v2::bcast(k.bit_weights[j].c0));
        w0 = v2::wide_xor(w0, v2::clmul(v2::op(bits.data[j].c0), w));
        w1 = v2::wide_xor(w1, v2::clmul(v2::op(bits.data[j].c1), w));
      }
      packs[g] = {v2::reduce(w0), v2::reduce(w1)};
    }
    value_roots<AvxSplitForm>(k, sink, std::span<const SplitPair>(packs, k.pack_groups.size()),
                              std::span<const SplitPair>(values, k.value_slots.size()));
    out[b] = natural_add(out[b], sink.sum());
  }
}

}  // namespace

void evaluate_pairs_avx2(const PolyArithKernel& k, std::span<const ColumnPair> pairs, std::span<const B256Pair> points,
                         size_t n, std::span<B256Pair> out, size_t first, InlineScratch& scratch) {
  evaluate_pairs(k, pairs, points, n, out, first, scratch);
}

void evaluate_pairs_avx2(const NttKernel& k, std::span<const ColumnPair> pairs, std::span<const B256Pair> points,
                         size_t n, std::span<B256Pair> out, size_t first, InlineScratch& scratch) {
  evaluate_pairs(k, pairs, points, n, out, first, scratch);
}

}  // namespace morvat::ring

MORVAT_END_AVX2_KERNELS
