/*
 * Multiplies, joins and merges term lists; like products are combined in add_terms_scaled, which
 * relies on the sorted factors that term_list_mul leaves.
 */
#include "bus/logup_terms.h"

#include <algorithm>
#include <map>

namespace morvat {

TermList term_single(const B256& c, uint64_t source) { return {{c, {source}}}; }

TermList term_list_mul(const TermList& a, const TermList& b) {
  TermList out;
  out.reserve(a.size() * b.size());
  for (const CompositionTerm& x : a)
    for (const CompositionTerm& y : b) {
      CompositionTerm t{x.coefficient * y.coefficient, x.factors};
      t.factors.insert(t.factors.end(), y.factors.begin(), y.factors.end());
      // Products reached in different orders must end up with the same list, or the merge would
      // keep {1, 2} and {2, 1} apart.
      std::sort(t.factors.begin(), t.factors.end());
      out.push_back(std::move(t));
    }
  return out;
}

TermList term_list_concat(TermList a, const TermList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void add_terms_scaled(const TermList& terms, std::vector<CompositionTerm>& composition, const B256& scalar,
                      std::optional<uint64_t> eq_index) {
  // std::vector's ordering is element by element with a proper prefix first.
  std::map<std::vector<uint64_t>, B256> merged;
  for (const CompositionTerm& t : terms) merged[t.factors] += t.coefficient * scalar;
  for (auto& [factors, c] : merged) {
    // Two equal terms cancel in the binary field, so a sum can vanish.
    if (c.is_zero()) continue;
    CompositionTerm t{c, factors};
    // Appended after merging, so it stays last whatever its value.
    if (eq_index) t.factors.push_back(*eq_index);
    composition.push_back(std::move(t));
  }
}

}  // namespace morvat
