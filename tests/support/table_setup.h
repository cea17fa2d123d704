#pragma once

// The tables of a test program made ready for their table provers, as the
// pipeline prepares them: table shapes, ring-switch plans and the fold pool,
// proof shapes, rank clocks, the bus challenges and lookup-bus points drawn
// from a transcript, the column sources with and without the fixed columns,
// the LogUp helper columns, mask seeds and, with zero knowledge, a pad. Tables
// in table order: the chiplets, then the main table.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "bus/helper_columns.h"
#include "bus/lookup_bus_points.h"
#include "bus/rank_clock.h"
#include "commit/fold_pool.h"
#include "commit/mask_seeds.h"
#include "commit/one_time_pad.h"
#include "commit/outer/table_outer_part.h"
#include "commit/proof_config.h"
#include "program/instance.h"
#include "program/poly_variant.h"
#include "program/table_shape.h"
#include "program/transcript.h"
#include "prover/prove_table.h"
#include "tests/support/test_program.h"

namespace morvat::test {

struct TableSetup {
  const TestProgram* program = nullptr;
  ProofConfig config;
  std::vector<TableShape> shapes;
  FoldPool pool;
  std::vector<TableProofShape> proof_shapes;
  std::vector<TableRankClocks> rank_clocks;
  std::vector<SecretKey> mask_seeds;
  std::vector<Instance> instances;
  LookupBusPoints lookup_points;
  BusChallenges bus;  // its points are lookup_points
  std::vector<std::vector<PolyVariant>> claim_sources, virtual_sources;
  std::vector<std::optional<HelperColumns>> helpers;
  // The transcript after the bus challenges: where the first table prover
  // starts.
  Transcript transcript = Transcript::create({});
  std::optional<OneTimePad> pad;

  size_t num_tables() const { return shapes.size(); }
  size_t main_index() const { return shapes.size() - 1; }
  TableProverInput input(size_t t) const;
  const ConstraintAst& ast(size_t t) const;
  std::span<const PermutationCheck> endpoints(size_t t) const;
};

// The setup must stay where it is built (its bus record points into it).
void build_table_setup(TableSetup& setup, const TestProgram& program, bool zero_knowledge);

// The fold-pool facts a proof shape reads, as the pool's record gives them.
FoldTableFacts table_fold_facts(const TableFold& table);

}  // namespace morvat::test
