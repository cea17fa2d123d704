#pragma once

// The proof parameters a bundle carries. The bundle decoder fills them with
// no limit of its own beyond the code rate; the commitment's soundness and
// parameter checks judge them.

#include <cstdint>

namespace morvat {

struct ProofConfig {
  uint64_t num_queries = 0;
  // 0 turns the per-phase soundness checks off.
  uint64_t min_security_bits = 0;
  uint64_t outer_queries = 0;
  bool zero_knowledge = false;
  // The code rate is 1 / 2^log_inv_rate: 1 or 2.
  uint32_t log_inv_rate = 1;
  uint64_t fold_arity_log = 0;
  uint64_t early_stop_vars = 0;
  friend bool operator==(const ProofConfig&, const ProofConfig&) = default;
};

}  // namespace morvat
