#pragma once

// The per-worker scratch of both ring kernels' evaluate: one lane-pair list
// per slot list, the value slots and the packed groups, all sized once, and
// the interpolation state of the kernel's columns.

#include <immintrin.h>

#include <vector>

#include "chiplets/ring/internal/aligned_vector.h"
#include "chiplets/ring/internal/value_forms.h"
#include "chiplets/ring/ring_kernels.h"
#include "program/inline_kernel.h"

namespace morvat::ring {

// A lane pair in the order the AVX2 evaluation keeps it: c0 of both lanes,
// then c1 of both lanes, so that a product needs no shuffle. The same 64
// bytes as a B256Pair list entry, read through either type.
struct __attribute__((may_alias)) SplitPair {
  __m256i c0, c1;
};

class RingScratch : public InlineScratch {
 public:
  explicit RingScratch(const RingKernelBase& k)
      : values(k.value_slots.size()), packs(k.pack_groups.size()), interp(k.columns()) {
    lists.reserve(k.slot_lists.size());
    for (const auto& l : k.slot_lists) lists.emplace_back(l.size());
    for (const auto& l : lists) views.push_back({l.data(), l.size()});
    for (const auto& l : lists) split_views.push_back({reinterpret_cast<const SplitPair*>(l.data()), l.size()});
  }

  std::vector<AlignedVector<B256Pair>> lists;
  std::vector<ValueList<B256Pair>> views;
  std::vector<ValueList<SplitPair>> split_views;  // the same lists, AVX2 order
  AlignedVector<B256Pair> values;
  AlignedVector<B256Pair> packs;
  KernelScratch interp;
};

}  // namespace morvat::ring
