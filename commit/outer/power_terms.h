#pragma once

// Plain-wire terms whose coefficients run along a geometric sequence: the
// odd powers of a table's batching challenge that weigh its LogUp sums.

#include <cstdint>
#include <vector>

#include "commit/wire_term.h"
#include "field/binary_field.h"
#include "field/power_sequence.h"

namespace morvat {

// The sequence yielding start x, start x^3, start x^5, ...: running value
// start, ratio x^2, factor x.
PowerSequence odd_powers(const B256& start, const B256& x);

// count terms {kind 0, first_wire + s, the s-th step's value times factor};
// fewer when the sequence runs out.
std::vector<WireTerm> collect_power_sequence(PowerSequence& sequence, uint64_t count, uint32_t first_wire);

}  // namespace morvat
