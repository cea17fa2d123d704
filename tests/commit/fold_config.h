#pragma once

// The proof settings the fold tests vary (one outer query, the rest at their
// defaults).

#include <cstdint>

#include "commit/proof_config.h"

namespace morvat::testing {

inline ProofConfig fold_config(uint64_t b, uint64_t es, uint32_t a, uint64_t q, bool zk = false) {
  ProofConfig c;
  c.fold_arity_log = b;
  c.early_stop_vars = es;
  c.log_inv_rate = a;
  c.num_queries = q;
  c.zero_knowledge = zk;
  c.outer_queries = 1;
  return c;
}

}  // namespace morvat::testing
