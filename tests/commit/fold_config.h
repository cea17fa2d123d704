#pragma once

// The proof settings the fold tests vary (one outer query, the rest at their
// defaults), and the small pool several of them read.

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "commit/fold_pool.h"
#include "commit/proof_config.h"
#include "program/ring_switch_plan.h"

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

// Two tables at fold_config(2, 3, 1, 100): the first of 2^10 rows with six
// B32 columns packed and two helper polynomials (its helper unit B128), the
// second of 2^5 rows with one column.
inline FoldPool small_fold_pool() {
  std::vector<FoldTableInput> tables;
  for (auto [nv, cols, helpers] : {std::tuple{uint64_t{10}, uint64_t{6}, uint64_t{2}},
                                   std::tuple{uint64_t{5}, uint64_t{1}, uint64_t{0}}}) {
    const std::vector<ColumnType> layout(cols, ColumnType::B32);
    const std::vector<uint8_t> marks(cols, 0);
    tables.push_back({std::move(RingSwitchPlan::create(layout, std::nullopt, 0, helpers, marks)).value(), nv});
  }
  return std::move(FoldPool::layout(std::move(tables), fold_config(2, 3, 1, 100))).value();
}

}  // namespace morvat::testing
