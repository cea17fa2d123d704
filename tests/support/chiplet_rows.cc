/*
 * Decodes the sources once into plain B256 rows, then assembles a current and a next row per query
 * for the evaluator.
 */
#include "tests/support/chiplet_rows.h"

#include "tests/support/reference_sources.h"

namespace morvat::test {

ChipletRows::ChipletRows(std::span<const PolyVariant> sources, uint64_t num_rows) : num_rows_(num_rows) {
  rows_.reserve(sources.size());
  for (size_t c = 0; c < sources.size(); ++c) rows_.push_back(reference_rows(sources, c, num_rows));
}

std::vector<B256> ChipletRows::roots_at(const AstEvaluator& ev, uint64_t row) const {
  std::vector<B256> cur(rows_.size()), next(rows_.size());
  for (size_t c = 0; c < rows_.size(); ++c) {
    cur[c] = at(c, row);
    // At the last row, at() wraps row + 1 back to row 0.
    next[c] = at(c, row + 1);
  }
  return ev.evaluate_roots({cur, next});
}

}  // namespace morvat::test
