/*
 * Sets up a geometric sequence of odd powers and spreads its steps over consecutive plain wires as
 * coefficients, stopping when the sequence does.
 */
#include "commit/outer/power_terms.h"

namespace morvat {

PowerSequence odd_powers(const B256& start, const B256& x) { return {start, B256::square(x), x}; }

std::vector<WireTerm> collect_power_sequence(PowerSequence& sequence, uint64_t count, uint32_t first_wire) {
  std::vector<WireTerm> terms;
  for (uint64_t s = 0; s < count; ++s) {
    auto pair = sequence.step();
    if (!pair) break;
    terms.push_back({0, 0, static_cast<uint32_t>(first_wire + s), pair->second});
  }
  return terms;
}

}  // namespace morvat
