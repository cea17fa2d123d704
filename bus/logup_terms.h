#pragma once

// Term lists of the LogUp constraints: sums of coefficient x product of
// sources, multiplied out and merged into a table's composition.

#include <cstdint>
#include <optional>
#include <vector>

#include "field/binary_field.h"
#include "program/sumcheck_input.h"

namespace morvat {

using TermList = std::vector<CompositionTerm>;

// [c . (source)].
TermList term_single(const B256& c, uint64_t source);

// Every a of A (outer) times every b of B (inner): coefficient a.c x b.c, the
// factors of a then b sorted ascending (repeats kept). Nothing merged.
TermList term_list_mul(const TermList& a, const TermList& b);

// a followed by b.
TermList term_list_concat(TermList a, const TermList& b);

// Merges the terms, each scaled by `scalar`, into the composition: terms with
// equal factor lists are summed, the sums visited in factor-list order (element
// by element, a proper prefix first), zero sums dropped, and eq_index appended
// to each remaining factor list when given.
void add_terms_scaled(const TermList& terms, std::vector<CompositionTerm>& composition, const B256& scalar,
                      std::optional<uint64_t> eq_index);

}  // namespace morvat
