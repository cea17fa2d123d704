#pragma once

// A table's constraints lowered as the table prover lowers them, at a random
// claim point: the Eq source (scale one) at num_vars random coordinates, then
// the batching challenge, all drawn from g in that order.

#include <cstdint>
#include <random>
#include <span>

#include "field/binary_field.h"
#include "program/constraint_ast.h"
#include "program/lowering.h"
#include "program/poly_variant.h"
#include "program/sumcheck_input.h"

namespace morvat::test {

inline SumcheckInput lower_at_random_point(const ConstraintAst& ast, std::span<const PolyVariant> sources,
                                           uint64_t num_vars, std::mt19937_64& g) {
  auto draw = [&g] { return B256{{g(), g()}, {g(), g()}}; };
  PolyVariant::Eq eq{B256::one(), {}};
  for (uint64_t i = 0; i < num_vars; ++i) eq.point.push_back(draw());
  return lower_constraints(ast, sources, eq, draw()).value();
}

}  // namespace morvat::test
