/*
 * Turns a run of sequence steps into indexed terms, one step per index of the range, ending early
 * when the sequence gives no more.
 */
#include "commit/outer/outer_term.h"

namespace morvat {

std::vector<OuterTerm> collect_power_sequence(PowerSequence& sequence, uint32_t start, uint32_t end,
                                              uint32_t offset) {
  std::vector<OuterTerm> terms;
  if (start >= end) return terms;
  terms.reserve(4);
  while (start < end) {
    const uint32_t i = start++;
    auto pair = sequence.step();
    if (!pair) break;
    terms.push_back({0, offset + i, pair->second});
  }
  return terms;
}

}  // namespace morvat
