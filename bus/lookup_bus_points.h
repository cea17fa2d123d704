#pragma once

// Lookup-bus points. Every Lookup bus gets one random point r_bus of
// log2(N_max) coordinates, N_max the largest height among the tables with a
// Lookup endpoint on it. A table of 2^n rows stands for the first 2^n rows of
// an N_max-row table: its row index takes the first n coordinates, and the
// remaining ones are fixed to zero, which leaves the factor prod (1 + r_j).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "program/permutation_check.h"
#include "field/binary_field.h"
#include "platform/result.h"

namespace morvat {

// Bus id -> coordinates, each kept as squeezed (tower form). Ids are ordered
// bytewise, a proper prefix before its extensions.
using LookupBusPoints = std::map<std::string, std::vector<B256>, std::less<>>;

// One table's part of a bus's point: its first n coordinates and the factor of
// the rest, both in polynomial form.
struct LookupPoint {
  std::vector<B256> coordinates;
  B256 factor;
};

// Bus id -> the 2^n weights of one table: factor x eq(row, coordinates), bit b
// of the row pairing with coordinate b. Polynomial form.
using LookupWeights = std::map<std::string, std::vector<B256>, std::less<>>;

// heights[id] = max(heights[id], rows) for every Lookup endpoint of the list.
void collect_lookup_bus_heights(std::span<const PermutationCheck> endpoints, uint64_t rows,
                                std::map<std::string, uint64_t, std::less<>>& heights);

// The point of the bus for a table of `rows` rows (n = trailing zeros of
// rows). ("LogUp", "lookup bus spec missing r_bus point") for an unknown bus,
// ("LogUp", "r_bus shorter than table num_vars") when it has fewer than n
// coordinates.
Result<LookupPoint> lookup_bus_point(const LookupBusPoints& points, std::string_view bus_id, uint64_t rows);

// One weight vector per Lookup bus of the table's endpoints.
Result<LookupWeights> lookup_bus_points(std::span<const PermutationCheck> endpoints, uint64_t rows,
                                        const LookupBusPoints& points);

}  // namespace morvat
