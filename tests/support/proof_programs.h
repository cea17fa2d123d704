#pragma once

// Programs that go through morvat_prove whole: the bundle a host would hand
// over and the witness descriptors over owned traces. The test program of
// test_program.h (a main table and two chiplets with three buses) in its
// bundle form, with zero knowledge on or off.

#include <cstdint>
#include <string>
#include <vector>

#include "commit/proof_config.h"
#include "morvat_prover.h"
#include "tests/support/test_program.h"

namespace morvat::test {

// The configuration the whole-proof tests use: small queries, so that the
// proofs stay quick; the fold and outer phases all run.
ProofConfig whole_proof_config(bool zero_knowledge);

struct ProofProgram {
  ProofProgram(uint64_t main_vars, uint64_t seed, const ProofConfig& config);

  TestProgram program;
  std::vector<uint8_t> bundle;
  std::vector<morvat_column> main;                    // views of program.main_trace
  std::vector<std::vector<morvat_column>> chiplet_columns;
  std::vector<morvat_chiplet_witness> chiplets;       // views of chiplet_columns
  // The descriptors point into the record, which stays where it is built.

  ProofProgram(const ProofProgram&) = delete;
  ProofProgram& operator=(const ProofProgram&) = delete;
};


// One trace's columns as C descriptors.
std::vector<morvat_column> column_descriptors(const ColumnTrace& trace);

// morvat_prove over the program; status and proof (or message).
struct ProveResult {
  int32_t status = -1;
  std::string message;
  std::vector<uint8_t> proof;
};
ProveResult prove_program_c(const ProofProgram& p, const std::string& label, const uint8_t seed[32]);

}  // namespace morvat::test
