#pragma once

// The reference for a chiplet's inline kernel: the alpha-weighted sum of a run
// of its roots, evaluated node by node on the arena (AstEvaluator) at the
// sumcheck's interpolation points, lane by lane, from the same claim records
// the kernel reads. Independent of every kernel body.

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "field/b256_vector_ops.h"
#include "field/binary_field.h"
#include "program/constraint_ast.h"
#include "program/inline_kernel.h"
#include "program/sumcheck_input.h"

namespace morvat::test {

// p_0 .. p_(n-1) as lane pairs: the integer j as a field element (its tower
// form is j), the same in both lanes.
std::vector<B256Pair> interpolation_pairs(size_t n);

// A slot map over every cell the arena reads (current and next row), the
// slots a shuffled permutation of 0 .. cells - 1 (so that no kernel can rely
// on slots following column order), and one claim record per slot.
struct ClaimFixture {
  ColumnHashMap cells;
  std::vector<ColumnPair> pairs;
  uint64_t num_columns = 0;  // the arena's virtual width (largest column + 1)
};
ClaimFixture claim_fixture(const ConstraintAst& ast, std::mt19937_64& rng);

// Random B256 values in every lane of every record.
void randomize_pairs(std::span<ColumnPair> pairs, std::mt19937_64& rng);

// The cell values (virtual column order) of one lane at point b: y0 + p_b
// (y0 + y1) of each cell's record; cells the map lacks read zero.
struct LaneCells {
  std::vector<B256> current, next;
};
LaneCells lane_cells(const ClaimFixture& f, std::span<const B256Pair> points, size_t b, int lane);

// out[b] for skip <= b < count: sum over j of alphas[j] root_(first + j) in
// each lane, the roots evaluated on lane_cells at b. Other entries are zero.
std::vector<B256Pair> reference_kernel_sums(const ConstraintAst& ast, const ClaimFixture& f,
                                            std::span<const B256Pair> points, uint64_t first_root,
                                            std::span<const B256> alphas, size_t skip, size_t count);

// The kernel's own out array for the same call (16 zeroed accumulators).
std::vector<B256Pair> kernel_sums(const InlineKernel& kernel, const ClaimFixture& f,
                                  std::span<const B256Pair> points, size_t skip, size_t count);

B256 random_b256(std::mt19937_64& rng);

}  // namespace morvat::test
