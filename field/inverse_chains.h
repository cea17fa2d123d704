#pragma once

// The steps of a batch inversion (Montgomery's trick), for callers that test
// or combine the values between them; b256_inverse_batch is made of them.
// Element i of a run belongs to chain i mod kChains, so a step multiplies
// kChains values at once (one batch product) and no step waits for the
// latency of the one before; the chains' totals are inverted together, one
// field inversion a run. No branch, loop count or address depends on a value.

#include <cstddef>

#include "field/binary_field.h"

namespace morvat::inverse_chains {

inline constexpr size_t kChains = 8;

// prefix[i] = the product of the earlier elements of i's chain (n of them);
// acc[c] ends as chain c's product.
void prefixes(const B256* v, B256* prefix, size_t n, B256 (&acc)[kChains]);
// inv[c] = 1 / acc[c]; returns the product of all the chains, zero exactly
// when an element of the run is (then inv holds zeros).
B256 invert(const B256 (&acc)[kChains], B256 (&inv)[kChains]);
// v[i] <- 1 / v[i] from the prefixes and inv (used up as it goes).
void unwind(B256* v, const B256* prefix, size_t n, B256 (&inv)[kChains]);

}  // namespace morvat::inverse_chains
