/*
 * Builds a test program together with the C descriptors that morvat_prove takes, and runs the
 * call. ProofProgram owns the traces, the descriptors borrow from them, and prove_program_c passes
 * the pointers on and copies the outcome into owned memory.
 */
#include "tests/support/proof_programs.h"

#include "tests/support/bundle_encoder.h"

namespace morvat::test {

ProofConfig whole_proof_config(bool zero_knowledge) {
  ProofConfig c;
  c.num_queries = 30;
  c.min_security_bits = 0;
  c.outer_queries = 4;
  c.zero_knowledge = zero_knowledge;
  c.log_inv_rate = 1;
  c.fold_arity_log = 2;
  c.early_stop_vars = 3;
  return c;
}

std::vector<morvat_column> column_descriptors(const ColumnTrace& trace) {
  std::vector<morvat_column> out;
  for (const TraceColumn& c : trace.columns()) {
    // Zero-initialised, so fields not set below stay zero. The data pointer borrows from the
    // trace, which must outlive the descriptor.
    morvat_column d{};
    d.col_type = static_cast<uint8_t>(column_type_code(c.col_type()));
    d.num_rows = c.len();
    d.data = c.data();
    out.push_back(d);
  }
  return out;
}

// The program is built first because the bundle and all descriptors read from it. main_vars is a
// base-two logarithm: 10 gives 1024 rows.
ProofProgram::ProofProgram(uint64_t main_vars, uint64_t seed, const ProofConfig& config)
    : program(build_test_program(main_vars, seed)) {
  ProofProgram& out = *this;
  out.bundle = bundle_of_program(out.program.program, uint64_t{1} << main_vars, out.program.public_inputs, config);
  out.main = column_descriptors(out.program.main_trace);
  out.chiplet_columns.clear();
  for (const ColumnTrace& t : out.program.chiplet_traces) out.chiplet_columns.push_back(column_descriptors(t));
  out.chiplets.clear();
  for (size_t i = 0; i < out.chiplet_columns.size(); ++i)
    out.chiplets.push_back({out.chiplet_columns[i].data(), out.chiplet_columns[i].size(),
                            out.program.chiplet_traces[i].num_rows()});
}

ProveResult prove_program_c(const ProofProgram& p, const std::string& label, const uint8_t seed[32]) {
  ProveResult r;
  uint8_t* proof = nullptr;
  size_t len = 0;
  morvat_error* error = nullptr;
  r.status = morvat_prove(p.bundle.data(), p.bundle.size(), p.main.data(), p.main.size(), p.chiplets.data(),
                          p.chiplets.size(), reinterpret_cast<const uint8_t*>(label.data()), label.size(), seed,
                          nullptr, &proof, &len, &error);
  // The message is copied before the error that holds it is freed.
  if (error != nullptr) {
    r.message = morvat_error_message(error);
    morvat_free_error(error);
  }
  // The buffer goes back to the library's own free function, with its length, once copied.
  if (proof != nullptr) {
    r.proof.assign(proof, proof + len);
    morvat_free_proof(proof, len);
  }
  return r;
}

}  // namespace morvat::test
