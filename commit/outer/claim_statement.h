#pragma once

// The evaluation-claim section of the outer statement. Every evaluation claim
// owns one plain wire, its pad entry: the claim's value is its shipped value
// plus that wire. The evaluation batch weighs each claim by a coefficient; a
// claim on a B128 column enters the batch as coefficient times value, a
// claim on a narrower column as coefficient times a GF(2)-linear map of its
// value (the claim is one lane of a packed B128 element, mixed by the
// batch's lane weights). Such a map is a linearized polynomial
// sum_k m[k] y^(2^k): its first power goes into the claim's wire term, the
// higher ones into a coefficient group that the statement evaluates through
// a chain of 255 squarings, whose first product the section references.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "commit/fold_pool.h"
#include "commit/outer/table_outer_part.h"
#include "commit/wire_term.h"
#include "field/binary_field.h"
#include "field/linearized_tables.h"
#include "platform/result.h"
#include "program/column_type.h"

namespace morvat {

// The squaring chain of narrow claims: 255 products.
inline constexpr uint64_t kSquaringChainLength = 255;

// A committed column of a table as the claim section reads it: its type and,
// lane by lane (lane j at bits j w .. j w + w - 1 of the unit element), the
// claim slot the lane answers.
struct ClaimColumn {
  ColumnType type = ColumnType::B128;
  std::vector<uint64_t> slots;
};

// One table's claims in the pool's terms: the claim slots 0 .. P - 1, then
// the Q next-row claims (claim P + n for next-row claim n).
struct ClaimTable {
  std::vector<ClaimColumn> columns;        // parallel to the table's claim weights
  std::vector<NextRowSlot> next_row_map;   // one per claim slot
  uint64_t claim_slots = 0;                // P
  uint64_t next_row_claims = 0;            // Q
};

// A claim on a narrow column: its coefficient, its pad wire and its group
// (the index of its column type among the distinct narrow types).
struct LinearizedTerm {
  B256 value;
  uint32_t wire = 0;
  uint64_t group = 0;
  friend bool operator==(const LinearizedTerm&, const LinearizedTerm&) = default;
};

struct ClaimStatement {
  // Built only when the statement holds the squaring chain.
  LinearizedTables linearized_tables;
  std::vector<LinearizedTerm> linearized_terms;  // claim order
  std::vector<B256> first_coefficients;          // m_g[0] per group
  // c_g per group, 256 entries each (c_g[0] = 0); present exactly when the
  // statement holds the squaring chain from chain_base.
  std::optional<std::vector<std::vector<B256>>> coefficient_groups;
  uint32_t chain_base = 0;
  // The B128 claims' terms, then the narrow claims' first-power terms, then
  // the chain's first output (with the chain).
  std::vector<WireTerm> claim_terms;
};

// The claim section. eta and rho as squeezed (tower form); `point` the
// batch's lane-mixing challenges as squeezed (tower form); one pad wire per
// claim, tables in pool order and each table's claims by index. `chain` says
// whether the statement holds the squaring chain; it must be set when some
// claim is narrow, and a statement with the chain and no narrow claim holds
// empty groups. Errors: those of the pool's claim weights, ("outer", "one pad
// entry per eval claim is required"), the linearized tables' errors.
Result<ClaimStatement> claim_statement_part(const FoldPool& pool, std::span<const ClaimTable> tables,
                                            const B256& eta, std::span<const B256> rho, std::span<const B256> point,
                                            std::span<const uint32_t> pad_wires, uint32_t chain_base, bool chain);

// The sum over i < min(n, 128) of (x^i)^(2^k) v_i (a B128 times each half of
// v_i); k of 128 or more is an internal fault.
B256 linearized_inner_product(const LinearizedTables& tables, std::span<const B256> values, uint64_t n, uint64_t k);

// z^(2^j) for any j, from the tables.
B256 frobenius_power(const LinearizedTables& tables, const B256& z, uint64_t j);

// The lane weights of a column type (bit width w) at the mixing challenges
// (tower form), in polynomial form: entry i = eq(point_0 .. point_(d-1),
// i >> log2 w) times the tower basis element i mod w, d = 8, 5, 4, 3, 2, 1 for
// w = 1 .. 128; the evaluation batch's bit_weight_table (table/eval_weights.h)
// read in polynomial form. A point shorter than d is an internal fault.
std::vector<B256> lane_weights(ColumnType type, std::span<const B256> point);

// The 256 coefficients m[k] of the linearized map y -> sum_i weights[i]
// (tower bit i of y), i < 256: m[k] = sum_i weights[i] d_i^(2^k) over the
// dual basis d_i, non-zero only at multiples of the width w.
Result<std::vector<B256>> lane_map_coefficients(const LinearizedTables& tables, std::span<const B256> weights,
                                                uint64_t width);

// The coefficient group of a lane map m: c[0] = 0 and c[q] = m[256 - q]^(2^q),
// so that c[q]^(2^(256 - q)) = m[256 - q].
std::vector<B256> coefficient_group(const LinearizedTables& tables, std::span<const B256> m);

}  // namespace morvat
