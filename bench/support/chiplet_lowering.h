// A chiplet's constraints lowered over a witness at a random claim point, as
// the chiplet benchmarks measure them.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "program/lowering.h"
#include "program/table_column_sources.h"
#include "tests/support/random_lowering.h"

namespace morvat::bench {

inline B256 random_b256(std::mt19937_64& g) { return B256{{g(), g()}, {g(), g()}}; }

// The claim point's coordinates, then the batching challenge, drawn from g.
inline SumcheckInput lower(const ChipletDef& def, std::span<const TraceColumn> cols, uint64_t num_vars,
                           std::mt19937_64& g) {
  const std::vector<PolyVariant> sources = table_column_sources(def, cols).value();
  return test::lower_at_random_point(def.constraint_ast, sources, num_vars, g);
}

}  // namespace morvat::bench
