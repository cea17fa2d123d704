#pragma once

// What the whole proofs of catalogue chiplets share (the hash and arithmetic
// chiplets' programs, the ring composite): their configuration, and one
// morvat_prove through the C interface over a program's main and chiplet
// traces, with the bundle the test encoder writes for it.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "commit/proof_config.h"
#include "include/morvat_prover.h"
#include "program/column_trace.h"
#include "program/program.h"
#include "tests/prover/example_fixture.h"
#include "tests/support/bundle_encoder.h"
#include "tests/support/proof_programs.h"
#include "tests/support/prover_seams.h"

namespace morvat::test {

inline std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// 128 queries at rate 1/4, 100 bits asked (50 with zero knowledge).
inline ProofConfig catalogue_proof_config(bool zk) {
  ProofConfig c;
  c.num_queries = 128;
  c.min_security_bits = zk ? 50 : 100;
  c.outer_queries = 64;
  c.zero_knowledge = zk;
  c.log_inv_rate = 2;
  c.fold_arity_log = 2;
  c.early_stop_vars = 3;
  return c;
}

struct CatalogueProveRun {
  std::vector<uint8_t> bundle;
  testing::ProveOutcome outcome;
};

// The seed is test_seed(seed_first), the OS bytes test_seed(os_first).
inline CatalogueProveRun prove_traces(const Program& program, const ColumnTrace& main_trace,
                                      std::span<const ColumnTrace> chiplet_traces, const std::string& label, bool zk,
                                      uint8_t seed_first, uint8_t os_first) {
  CatalogueProveRun r;
  r.bundle = bundle_of_program(program, main_trace.num_rows(), {}, catalogue_proof_config(zk));
  const std::vector<morvat_column> main = column_descriptors(main_trace);
  std::vector<std::vector<morvat_column>> chiplet_columns;
  std::vector<morvat_chiplet_witness> chiplets;
  for (const ColumnTrace& t : chiplet_traces) chiplet_columns.push_back(column_descriptors(t));
  for (size_t i = 0; i < chiplet_traces.size(); ++i)
    chiplets.push_back({chiplet_columns[i].data(), chiplet_columns[i].size(), chiplet_traces[i].num_rows()});
  const std::array<uint8_t, 32> seed = testing::test_seed(seed_first);
  const testing::ScopedOsBytes os(testing::test_seed(os_first));
  r.outcome = testing::prove_c(r.bundle, main.data(), main.size(), chiplets.data(), chiplets.size(), label,
                               seed.data());
  return r;
}

}  // namespace morvat::test
