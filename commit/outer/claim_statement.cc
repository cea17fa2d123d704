/*
 * Gathers the evaluation claims of all tables into one linear form over pad wires. Each claim gets
 * a record with its column type and coefficient, in the order of pad_wires. B128 claims become
 * plain wire terms, while narrower ones are grouped by type and go through a linearized map, a sum
 * of coefficients times 2^k-th powers. The map's k = 0 part is linear and folds into the wire
 * terms; the other coefficients are handed on per group for the squaring chain, whose result
 * enters as one product wire.
 */
#include "commit/outer/claim_statement.h"

#include <algorithm>
#include <bit>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "table/eval_weights.h"

namespace morvat {
namespace {

// The default, a B128 claim with coefficient zero, stands for a slot that no column claims; it
// still yields a term and keeps the records aligned with the pad wires.
struct ClaimRecord {
  ColumnType type = ColumnType::B128;
  B256 coefficient;
};

// The tower basis element b of B128 as a B256, polynomial form.
B256 tower_unit(uint64_t b) { return B256::from_b128(TOWER_TO_POLY[b]); }

bool bit_at(const B256& v, uint64_t b) {
  const B128& h = b < 128 ? v.c0 : v.c1;
  const uint64_t i = b % 128;
  return ((i < 64 ? h.lo >> i : h.hi >> (i - 64)) & 1) != 0;
}

}  // namespace

// Squaring is additive in characteristic 2, so z^(2^j) is each half raised on its own, with t
// replaced by its own power. The halves lie in B128, where 128 squarings change nothing, hence j
// mod 128. For j = 130 both halves are squared twice and the shift is frob_t[2] + 1.
B256 frobenius_power(const LinearizedTables& tables, const B256& z, uint64_t j) {
  const uint64_t m = j % 128;
  const B128 c0 = tables.frobenius(z.c0, m), c1 = tables.frobenius(z.c1, m);
  // t^(2^j) = t + frob_t[j mod 128], plus one from j = 128 on (the trace of K is one).
  B128 shift = tables.frob_t[m];
  if (j % 256 >= 128) shift += B128::one();
  return {c0 + c1 * shift, c1};
}

// Sums values[i] times the 2^k-th power of basis element i. The basis elements lie in B128, so the
// two halves of the values are summed apart and joined through t at the end.
B256 linearized_inner_product(const LinearizedTables& tables, std::span<const B256> values, uint64_t n, uint64_t k) {
  check_index(k, 128);
  B128 lo, hi;
  const uint64_t count = std::min<uint64_t>({n, 128, values.size()});
  for (uint64_t i = 0; i < count; ++i) {
    const B128 beta = tables.frob_basis[i][k];
    lo += beta * values[i].c0;
    hi += beta * values[i].c1;
  }
  return B256::from_b128(lo) + B256::from_b128(hi) * tables.t;
}

std::vector<B256> lane_weights(ColumnType type, std::span<const B256> point) {
  // The evaluation batch's own weights, read in the polynomial form.
  std::vector<B256> out = bit_weight_table(type, point);
  for (B256& w : out) w = tower_to_poly(w);
  return out;
}

Result<std::vector<B256>> lane_map_coefficients(const LinearizedTables& tables, std::span<const B256> weights,
                                                uint64_t width) {
  Result<std::vector<B256>> dual = dual_basis_elements(0, 256);
  if (!dual) return std::move(dual).error();
  // G[b]: the weights of the dual elements with bit b set, so that
  // m[k] = sum_b G[b] beta_b^(2^k) over the polynomial basis beta_b.
  std::vector<B256> g(256);
  const uint64_t count = std::min<uint64_t>(256, weights.size());
  for (uint64_t i = 0; i < count; ++i)
    for (uint64_t b = 0; b < 256; ++b)
      if (bit_at((*dual)[i], b)) g[b] += weights[i];
  std::vector<B256> m(256);
  const std::span<const B256> lo(g.data(), 128), hi(g.data() + 128, 128);
  // Just the multiples of width are filled and the rest of m stays zero: width 64 sets m[0],
  // m[64], m[128] and m[192]. width must not be zero, or the loop would not advance.
  for (uint64_t k = 0; k < 128; k += width) {
    const B256 s_lo = linearized_inner_product(tables, lo, 128, k);
    const B256 s_hi = linearized_inner_product(tables, hi, 128, k);
    // Basis element 128 + b is beta_b * t, so its power brings in the factor t^(2^k). Going from k
    // to k + 128 leaves the powers of beta_b alone and adds one to that factor, so both entries
    // share the same two sums.
    const B256 t_k = tables.t + B256::from_b128(tables.frob_t[k]);
    m[k] = s_lo + s_hi * t_k;
    m[k + 128] = s_lo + s_hi * (t_k + B256::one());
  }
  return m;
}

std::vector<B256> coefficient_group(const LinearizedTables& tables, std::span<const B256> m) {
  if (m.size() < 256) internal_fault("coefficient group of a lane map shorter than 256");
  std::vector<B256> c(256);
  // Raising m[k] x^(2^k) to the power 2^(256 - k) gives m[k]^(2^(256 - k)) x, as x^(2^256) = x. So
  // m[64] lands in c[192]. c[0] stays zero, because m[0] travels separately in first_coefficients.
  for (uint64_t q = 1; q < 256; ++q)
    if (!m[256 - q].is_zero()) c[q] = frobenius_power(tables, m[256 - q], q);
  return c;
}

Result<ClaimStatement> claim_statement_part(const FoldPool& pool, std::span<const ClaimTable> tables,
                                            const B256& eta, std::span<const B256> rho, std::span<const B256> point,
                                            std::span<const uint32_t> pad_wires, uint32_t chain_base, bool chain) {
  const B256 eta_poly = tower_to_poly(eta);
  std::vector<B256> rho_poly(rho.size());
  for (size_t i = 0; i < rho.size(); ++i) rho_poly[i] = tower_to_poly(rho[i]);

  std::vector<ClaimRecord> records;
  records.reserve(pad_wires.size());
  for (size_t j = 0; j < tables.size(); ++j) {
    const ClaimTable& table = tables[j];
    Result<std::optional<TableClaimWeights>> w = pool.table_claim(j, eta_poly, rho_poly);
    if (!w) return std::move(w).error();
    // A table's records are its claim slots followed by its next-row claims: with claim_slots = 5,
    // next-row claim 1 is record 6.
    const uint64_t m = table.claim_slots + table.next_row_claims;
    std::vector<ClaimRecord> own(m);
    if (w->has_value()) {
      const TableClaimWeights& cw = **w;
      for (size_t k = 0; k < std::min(cw.weights.size(), table.columns.size()); ++k) {
        const ClaimColumn& col = table.columns[k];
        const uint64_t width = field_bits(col.type);
        // Lane l is scaled by tower basis element l * width, so the limit keeps that index below
        // 128. A 64-bit type allows lanes 0 and 1, at elements 0 and 64.
        if (col.slots.size() > 128 / width) internal_fault("claim column with more lanes than its unit holds");
        for (size_t lane = 0; lane < col.slots.size(); ++lane) {
          const uint64_t s = col.slots[lane];
          check_index(s, m);
          const B256 coefficient = cw.weights[k] * tower_unit(lane * width);
          own[s] = {col.type, coefficient};
          check_index(s, table.next_row_map.size());
          if (const NextRowSlot& n = table.next_row_map[s]) {
            check_index(table.claim_slots + *n, m);
            own[table.claim_slots + *n] = {col.type, coefficient * cw.top};
          }
        }
      }
    }
    records.insert(records.end(), own.begin(), own.end());
  }
  // Must come before the loop below, which indexes pad_wires by record.
  if (records.size() != pad_wires.size()) return ProverError::protocol("outer", "one pad entry per eval claim is required");

  ClaimStatement out;
  out.chain_base = chain_base;
  std::vector<ColumnType> groups;
  for (size_t i = 0; i < records.size(); ++i) {
    const ClaimRecord& r = records[i];
    if (r.type == ColumnType::B128) {
      out.claim_terms.push_back({0, 0, pad_wires[i], r.coefficient});
      continue;
    }
    // Groups are numbered by first appearance. The coefficient loop further down walks the same
    // list, so t.group finds its own type's entries.
    auto it = std::find(groups.begin(), groups.end(), r.type);
    if (it == groups.end()) it = groups.insert(groups.end(), r.type);
    out.linearized_terms.push_back({r.coefficient, pad_wires[i], static_cast<uint64_t>(it - groups.begin())});
  }
  if (!chain) {
    if (!out.linearized_terms.empty()) internal_fault("narrow evaluation claims in a statement without the squaring chain");
    return out;
  }

  Result<LinearizedTables> tables_built = build_linearized_tables();
  if (!tables_built) return std::move(tables_built).error();
  out.linearized_tables = std::move(tables_built).value();
  const LinearizedTables& lt = out.linearized_tables;
  std::vector<std::vector<B256>> coefficient_groups;
  for (ColumnType type : groups) {
    Result<std::vector<B256>> m = lane_map_coefficients(lt, lane_weights(type, point), field_bits(type));
    if (!m) return std::move(m).error();
    out.first_coefficients.push_back((*m)[0]);
    coefficient_groups.push_back(coefficient_group(lt, *m));
  }
  out.coefficient_groups = std::move(coefficient_groups);
  for (const LinearizedTerm& t : out.linearized_terms) {
    check_index(t.group, out.first_coefficients.size());
    out.claim_terms.push_back({0, 0, t.wire, t.value * out.first_coefficients[t.group]});
  }
  // The z slot of product chain_base joins with coefficient one, even when there are no narrow
  // claims.
  out.claim_terms.push_back({1, 2, chain_base, B256::one()});
  return out;
}

}  // namespace morvat
