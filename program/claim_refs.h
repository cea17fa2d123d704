#pragma once

// A table's claim references: pairs of elements named by list and index, each
// with a tag, resolved for the claimed-value binding.

#include <cstdint>
#include <vector>

#include "platform/internal_fault.h"

namespace morvat {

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
