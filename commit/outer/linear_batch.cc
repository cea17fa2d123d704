/*
 * Folds the affine rows of the outer statement into matrix weight cells and one constant, scaling
 * row i by entry i of a vector of challenge products. linear_batch walks the rows in a fixed order
 * (tables, claim row, squaring chain, labelled sums) with a running index into the scales, so the
 * block order and row counts must agree with count_affine_rows. LinearBatch gathers the weights,
 * and take_rows hands over the non-zero rows at the end. For narrow claims a LinearizedMap gives a
 * wire's total weight over the whole chain in one evaluation.
 */
#include "commit/outer/linear_batch.h"

#include <algorithm>

#include "commit/outer/table_affine_rows.h"
#include "platform/internal_fault.h"

namespace morvat {
namespace {

// Two rows per link, one that fixes x and one that ties y to x: 510 in all.
constexpr uint64_t kChainRows = 2 * kSquaringChainLength;

}  // namespace

LinearBatch::LinearBatch(const OuterShape& shape) : shape_(shape), weights_(shape.rows()) {}

// With P = 4, A = 3 and B = 2, slot 1 of product 5 lands at row 3 + 1 * 2 + 1 = 6, column 1. The
// bounds keep the row below A + 3 B, so the five mask rows after it gain no weight.
void LinearBatch::add_weight(uint64_t key, const B256& value) {
  const uint64_t p = shape_.row_width;
  if (p == 0) internal_fault("linear batch: rows of no width");
  const uint64_t index = location_index(key);
  uint64_t row;
  if (location_kind(key) == 0) {
    row = index / p;
    if (row >= shape_.plain_rows) internal_fault("linear batch: a plain wire past the pad rows");
  } else {
    const uint64_t slot = location_slot(key);
    if (slot > 2 || index / p >= shape_.product_rows) internal_fault("linear batch: a product past the wire rows");
    row = shape_.plain_rows + slot * shape_.product_rows + index / p;
  }
  std::vector<B256>& w = weights_[row];
  if (w.empty()) w.resize(p);
  w[index % p] += value;
}

void LinearBatch::add_row(const AffineRow& row, const B256& scale, std::span<const B256> values,
                          uint64_t product_base) {
  for (const WireTerm& t : row.wires) add_weight(var_location(t, product_base), scale * t.coefficient);
  B256 c = row.constant;
  for (const ValueTerm& v : row.values) {
    check_index(v.index, values.size());
    c += v.coefficient * values[v.index];
  }
  constant_ += scale * c;
}

std::vector<B256> LinearBatch::row(uint64_t r) const {
  check_index(r, weights_.size());
  return weights_[r].empty() ? std::vector<B256>(shape_.row_width) : weights_[r];
}

// A row counts as empty both when it was untouched and when its weights cancelled to zero. The
// batch gives up its non-empty rows here, while the constant stays readable.
LinearBatch::WeightRows LinearBatch::take_rows() {
  WeightRows out;
  for (uint64_t r = 0; r < weights_.size(); ++r) {
    std::vector<B256>& w = weights_[r];
    if (std::none_of(w.begin(), w.end(), [](const B256& x) { return !x.is_zero(); })) continue;
    out.rows.push_back(std::move(w));
    out.row_numbers.push_back(r);
    w = {};
  }
  return out;
}

uint64_t ceil_log2(uint64_t x) {
  if (x > (uint64_t{1} << 63)) internal_fault("ceil_log2 of a value above 2^63");
  // For x = 5, x - 1 = 4 has 61 leading zeros, giving 3; for x = 8, 7 also gives 3. Values below 2
  // are split off because the builtin is undefined on 0.
  return x < 2 ? 0 : 64 - static_cast<uint64_t>(__builtin_clzll(x - 1));
}

std::vector<B256> draw_linear_challenges(Transcript& transcript, uint64_t count) {
  std::vector<B256> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) out.push_back(transcript.squeeze_challenge("outer_r_lin"));
  return out;
}

std::vector<B256> scale_vector(std::span<const B256> rho, uint64_t t) {
  std::vector<B256> s(t);
  if (t == 0) return s;
  s[0] = B256::one();
  // Each round doubles the filled prefix by multiplying it with the next challenge, cut off at t.
  // For t = 6, round 2 fills only s[4] = rho_2 and s[5] = rho_0 rho_2.
  for (uint64_t c = 0; c < rho.size() && (uint64_t{1} << c) < t; ++c) {
    const uint64_t half = uint64_t{1} << c;
    for (uint64_t l = 0; l < std::min(2 * half, t) - half; ++l) s[half + l] = s[l] * rho[c];
  }
  return s;
}

B256 LinearizedMap::apply(const B256& y) const {
  if (table) return table->apply(y.bytes());
  B256 sum, power = y;
  for (size_t i = 1; i < coefficients.size(); ++i) {
    // The power is squared even where the coefficient is zero, since the next step builds on it.
    power = B256::square(power);
    if (!coefficients[i].is_zero()) sum += coefficients[i] * power;
  }
  return sum;
}

LinearizedMap prepare_linearized_map(const LinearizedTables& tables, std::vector<B256> coefficients, uint64_t uses) {
  if (coefficients.size() > 256) internal_fault("linearized map of more than 256 coefficients");
  LinearizedMap out{std::move(coefficients), std::nullopt};
  // Building the table takes 128 * 128 steps whatever the number of uses, so a map with few uses
  // keeps to the direct sum in apply.
  if (uses < kByteSlicedMapUses) return out;
  // F_m collects the powers i = m mod 128 (y^(2^i) = y^(2^m) on B128); G_m the
  // same weighed by t^(2^i) = t + b_m (+ 1 from i = 128 on).
  std::vector<B256> f(128), g(128);
  // Starting at 1 drops c_0 just as the direct sum does, so both paths of apply agree. Coefficient
  // 130, for example, goes to m = 2 with t^(2^130) = t + b_2 + 1.
  for (size_t i = 1; i < out.coefficients.size(); ++i) {
    const size_t m = i % 128;
    f[m] += out.coefficients[i];
    B256 t_i = tables.t + B256::from_b128(tables.frob_t[m]);
    if (i >= 128) t_i += B256::one();
    g[m] += out.coefficients[i] * t_i;
  }
  // image_j = f(x^j), image_(128 + j) = f(x^j t): the bits of the 32-byte form.
  std::vector<B256> images(256);
  for (size_t j = 0; j < 128; ++j) {
    B128 f0, f1, g0, g1;
    for (size_t m = 0; m < 128; ++m) {
      // The factor e lies in B128, so it multiplies the two halves of f[m] and g[m] separately and
      // no full B256 product is needed.
      const B128 e = tables.frob_basis[j][m];
      f0 += e * f[m].c0;
      f1 += e * f[m].c1;
      g0 += e * g[m].c0;
      g1 += e * g[m].c1;
    }
    images[j] = {f0, f1};
    images[128 + j] = {g0, g1};
  }
  out.table = build_byte_sliced_table(images, 256);
  return out;
}

Result<LinearBatchOutput> linear_batch(const OuterShape& shape, uint64_t product_count,
                                       std::span<const TableOuterPart> tables, const OuterStatement& statement,
                                       std::span<const B256> challenges) {
  const bool chain = statement.has_chain();
  Result<uint64_t> t = count_affine_rows(tables, chain, product_count);
  if (!t) return std::move(t).error();
  // The challenge count has to fit the row count exactly; with too few, scale_vector would leave
  // its upper entries at zero and those rows would drop out of the batch.
  if (challenges.size() != ceil_log2(*t))
    return ProverError::protocol("outer", "linear batch takes ceil(log2(affine rows)) challenges");
  const std::vector<B256> s = scale_vector(challenges, *t);
  const LabelledSumGroups labels = group_labelled_sums(tables);
  uint64_t recount = labels.size() + 1 + (chain ? kChainRows : 0);
  for (const TableOuterPart& table : tables) recount += table_row_count(table);
  // The recount follows the blocks as laid out below, so the subspans and the running index into s
  // stay within its t entries.
  if (recount != *t) return ProverError::protocol("outer", "scale count does not match the statement rows");

  LinearBatch batch(shape);
  AffineScratch scratch;
  uint64_t at = 0;
  uint32_t product_base = 0;
  // Tables of 10 and 7 rows take scales 0 .. 9 and 10 .. 16; the claim row is then 17, the chain
  // 18 .. 527 and the labels start at 528. product_base moves a table's own product indices to
  // their place in the statement.
  for (const TableOuterPart& table : tables) {
    const uint64_t rows = table_row_count(table);
    Status st = table_affine_rows(batch, scratch, table, std::span(s).subspan(at, rows), rows, product_base);
    if (!st.ok()) return std::move(st).error();
    at += rows;
    product_base += static_cast<uint32_t>(table_product_count(table));
  }

  // The claim row: the claim section chained through the evaluation sumcheck.
  const uint64_t claim_row = at++;
  AffineRow claim;
  claim.constant = statement.claim_values[0] + statement.claim_values[1];
  claim.wires = statement.claim.claim_terms;
  // Base 0 leaves the product indices of the claim terms unshifted, unlike those of the tables.
  batch.add_row(claim, s[claim_row], {}, 0);

  if (chain) {
    // Link l: x_l = z_(l+1) + (the narrow terms of power 255 - l); y_l = x_l.
    const uint64_t b = statement.claim.chain_base;
    // Link l owns two neighbouring scales, the first for its x row and the next for its y row.
    auto scale_a = [&](uint64_t l) -> const B256& { return s[claim_row + 1 + 2 * l]; };
    for (uint64_t l = 0; l < kSquaringChainLength; ++l) {
      const B256& sa = scale_a(l);
      const B256& sb = s[claim_row + 2 + 2 * l];
      batch.add_weight(var_location(1, 0, b + l), sa);
      // The last link, l = 254, has no product after it, so its x is made of the power-1 terms
      // alone. Signs do not matter in characteristic 2, so both sides of an equation are simply
      // added.
      if (l + 1 < kSquaringChainLength) batch.add_weight(var_location(1, 2, b + l + 1), sa);
      batch.add_weight(var_location(1, 1, b + l), sb);
      batch.add_weight(var_location(1, 0, b + l), sb);
    }
    const auto& groups = *statement.claim.coefficient_groups;
    // The number of terms in a group decides whether its map is worth a byte-sliced table.
    std::vector<uint64_t> uses(groups.size());
    for (const LinearizedTerm& term : statement.claim.linearized_terms) {
      check_index(term.group, groups.size());
      ++uses[term.group];
    }
    std::vector<LinearizedMap> maps;
    maps.reserve(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      if (groups[g].size() < 256) internal_fault("coefficient group of fewer than 256 entries");
      // T_g[k] = c_g[k] times the scale of the link that carries power k.
      std::vector<B256> weighted(256);
      // Power k enters at link 255 - k and is squared 256 - k times on its way to the output of
      // link 0: power 255 once, power 1 255 times. This matches c[q]^(2^(256 - q)) = m[256 - q] of
      // the coefficient groups.
      for (uint64_t k = 1; k < 256; ++k)
        if (!groups[g][k].is_zero()) weighted[k] = groups[g][k] * scale_a(kSquaringChainLength - k);
      maps.push_back(prepare_linearized_map(statement.claim.linearized_tables, std::move(weighted), uses[g]));
    }
    // A narrow claim's wire can occur in all 255 x rows. Its total weight is the sum over k of
    // T_g[k] value^(2^k), which is one application of the group's map.
    for (const LinearizedTerm& term : statement.claim.linearized_terms)
      batch.add_weight(var_location(0, 0, term.wire), maps[term.group].apply(term.value));
    at = claim_row + 1 + kChainRows;
  } else {
    at = claim_row + 1;
  }

  // Unmasked sums that share a label add up to zero.
  for (const auto& [label, entries] : labels) {
    AffineRow row;
    for (const auto& [wire, value] : entries) {
      row.constant += value;
      row.wires.push_back({0, 0, wire, B256::one()});
    }
    batch.add_row(row, s[at++], {}, 0);
  }

  LinearBatchOutput out;
  out.constant = batch.constant();
  LinearBatch::WeightRows rows = batch.take_rows();
  out.rows = std::move(rows.rows);
  out.row_numbers = std::move(rows.row_numbers);
  return out;
}

}  // namespace morvat
