#pragma once

// Small table utilities that several subsystems share: the committed row
// width, the narrow-column test, the pairing of bus endpoints into LogUp helper
// slots and the claim-reference resolver.

#include <cstdint>
#include <span>
#include <vector>

#include "bus/permutation_check.h"
#include "commit/ring_switch_plan.h"
#include "platform/internal_fault.h"

namespace morvat {

// Bytes of one committed row: the cell widths of the plan's column types plus
// 16 for each extra B128 (LogUp helper) column.
uint64_t row_bytes(const RingSwitchPlan& plan);

// True when some unit of the plan holds values other than B128.
bool has_narrow_columns(const RingSwitchPlan& plan);

// One LogUp helper slot: a single endpoint, or two Permutation endpoints.
struct HelperSlot {
  uint64_t paired = 0;  // 0 or 1
  uint64_t second = 0;  // meaningful only when paired
  uint64_t first = 0;
  bool lookup = false;  // the first endpoint is a Lookup
  friend bool operator==(const HelperSlot&, const HelperSlot&) = default;
};

// Below sumcheck degree 4 every endpoint gets its own slot. From 4 on, each
// Permutation endpoint closes the slot the previous unpaired one opened, and a
// Lookup endpoint keeps a slot of its own. Slots are in the order started.
std::vector<HelperSlot> pair_bus_helpers(std::span<const PermutationCheck> endpoints, uint64_t degree);

// A claim reference: list a, list b, element index e into list b, tag.
struct ClaimRef {
  uint64_t a;
  uint64_t b;
  uint64_t e;
  uint64_t tag;
  friend bool operator==(const ClaimRef&, const ClaimRef&) = default;
};

template <class Element>
struct ClaimRefRecord {
  std::vector<std::vector<const Element*>> element_lists;
  std::vector<ClaimRef> refs;
};

template <class Element>
struct ClaimRefTriple {
  const Element* first;   // element 0 of list a
  const Element* second;  // element e of list b
  uint64_t tag;
  friend bool operator==(const ClaimRefTriple&, const ClaimRefTriple&) = default;
};

// One triple per reference, in order; an index outside its list, or an empty
// list a, is an internal fault.
template <class Element>
std::vector<ClaimRefTriple<Element>> gather_claim_refs(const ClaimRefRecord<Element>& record) {
  std::vector<ClaimRefTriple<Element>> out;
  out.reserve(record.refs.size());
  for (const ClaimRef& r : record.refs) {
    check_index(r.a, record.element_lists.size());
    check_index(r.b, record.element_lists.size());
    const auto& list_a = record.element_lists[r.a];
    const auto& list_b = record.element_lists[r.b];
    check_index(0, list_a.size());
    check_index(r.e, list_b.size());
    out.push_back({list_a[0], list_b[r.e], r.tag});
  }
  return out;
}

}  // namespace morvat
