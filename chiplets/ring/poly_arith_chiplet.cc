/*
 * Builds the circuit for multiply-accumulate products over the FIPS 203 ring, from lists of labels
 * to a finished chiplet definition. create makes a one-term product with fresh labels, sizes the
 * table to a power of two, declares the columns, pins labels, positions, gammas and selectors,
 * wires the coefficient bus and appends the roots. That order matters: pins, endpoints and roots
 * address columns by indices that exist once poly_arith_columns has run. poly_arith_def_factory
 * takes the same path and keeps the definition alone. A failing step yields an empty optional
 * without telling which one it was.
 */
#include "chiplets/ring/poly_arith_chiplet.h"

#include <algorithm>
#include <span>
#include <unordered_set>
#include <utility>

#include "chiplets/ring/coef_wiring.h"
#include "chiplets/ring/ntt_params.h"
#include "chiplets/ring/ring_fixed_columns.h"
#include "program/chiplet_columns.h"

namespace morvat {

namespace {

constexpr uint64_t kPairs = 128;

bool distinct(const std::vector<uint16_t>& labels) {
  std::unordered_set<uint16_t> seen;
  for (uint16_t l : labels)
    if (!seen.insert(l).second) return false;
  return true;
}

// The label rules the wiring check applies to an NTT schedule.
bool labels_wire(const PolyProduct& p) {
  // For K = 2 without a copy the reads are 1, 2, 3 and the writes 4, 5. A label repeated among the
  // reads, or shared with a write, would put the same (label, position) tuple on the bus twice
  // from this one table.
  const std::vector<uint16_t> reads = product_reads(p), writes = product_writes(p);
  if (!distinct(reads) || !distinct(writes)) return false;
  for (uint16_t l : reads)
    if (std::find(writes.begin(), writes.end(), l) != writes.end()) return false;
  return true;
}

}  // namespace

// Emptiness is tested before shape, so a product without outputs gets that message even if m is
// misshapen. The arguments are moved from after the size checks, and the result starts without
// copies.
Result<PolyProduct> poly_arith_product(std::vector<std::vector<uint16_t>> m, std::vector<uint16_t> terms,
                                       std::optional<std::vector<uint16_t>> seeds, std::vector<uint16_t> outputs) {
  if (outputs.empty() || terms.empty())
    return ProverError::protocol("poly_arith_chiplet", "product needs at least one output and one term");
  bool shaped = m.size() == outputs.size() && (!seeds || seeds->size() == outputs.size());
  for (const auto& row : m) shaped = shaped && row.size() == terms.size();
  if (!shaped) return ProverError::protocol("poly_arith_chiplet", "product needs m[output][term] and one seed per output");
  PolyProduct p;
  p.m = std::move(m);
  p.terms = std::move(terms);
  p.outputs = std::move(outputs);
  p.seeds = std::move(seeds);
  return p;
}

Result<PolyProduct> poly_arith_product_copies(PolyProduct product, std::vector<uint16_t> copies) {
  if (copies.size() != product.terms.size())
    return ProverError::protocol("poly_arith_chiplet", "product copies each of its terms once");
  product.copies = std::move(copies);
  return product;
}

std::vector<uint16_t> product_reads(const PolyProduct& p) {
  std::vector<uint16_t> out;
  for (const auto& row : p.m) out.insert(out.end(), row.begin(), row.end());
  // A term is listed once although K outputs use it, because sel_b receives it on the o = 0 row
  // and the other rows hold the value.
  out.insert(out.end(), p.terms.begin(), p.terms.end());
  if (p.seeds) out.insert(out.end(), p.seeds->begin(), p.seeds->end());
  return out;
}

std::vector<uint16_t> product_writes(const PolyProduct& p) {
  std::vector<uint16_t> out = p.outputs;
  if (p.copies) out.insert(out.end(), p.copies->begin(), p.copies->end());
  return out;
}

// Lays out n = T K rows per pair. With T = 2 and K = 3, pair 4, term 1, output 2 of a product
// starting at row 0 sits on row 4 * 6 + 1 * 3 + 2 = 29.
std::vector<FixedColumn> PolyArithChiplet::fixed_columns(const std::vector<PolyProduct>& products,
                                                         const PolyArithLayout& l, const std::vector<uint32_t>& gamma) {
  namespace cv = column_values;
  RunColumn col_gamma, label_a, label_b, label_seed, label_out, pos_even, pos_odd;
  RunColumn sel_active, sel_b, sel_seed, sel_out, sel_hold_b, sel_step, copy_label, copy_sel;
  std::vector<RunColumn> reg_write(l.outputs), reg_read(l.outputs);

  uint64_t r0 = 0;
  for (const PolyProduct& p : products) {
    const uint64_t t = p.terms.size(), k = p.outputs.size(), n = t * k;
    for (uint64_t pair = 0; pair < kPairs && pair < gamma.size(); ++pair) {
      const uint64_t row = r0 + pair * n;
      col_gamma.push_run(row, n, cv::integer(gamma[pair]));
      pos_even.push_run(row, n, cv::integer(2 * pair));
      pos_odd.push_run(row, n, cv::integer(2 * pair + 1));
    }
    // Patterns over i = j K + o, the rule reading (j, o).
    auto block = [&](RunColumn& column, const ColumnValueFn& rule) {
      // The n cells of one pair repeat for the 128 pairs, since labels and selectors do not depend
      // on the pair. Gamma and the positions do, so they are pushed as runs above.
      column.push_values(r0, kPairs, collect_cells(rule, k, 0, n));
    };
    block(label_a, cv::two_level_table<uint16_t>(p.m));
    block(label_b, cv::list_by_a<uint16_t>(p.terms));
    block(label_out, cv::list_by_b<uint16_t>(p.outputs));
    if (p.seeds) {
      block(label_seed, cv::list_by_b<uint16_t>(*p.seeds));
      block(sel_seed, cv::first_block());
    }
    if (p.copies) {
      block(copy_label, cv::masked_list<uint16_t>(*p.copies));
      // Selects the same rows as sel_b, so a term goes out again under its copy label on the row
      // that receives it.
      block(copy_sel, cv::first_in_block());
    }
    block(sel_b, cv::first_in_block());
    // The hold stops at o = K - 1, because the following row starts another term or pair with its
    // own operands.
    block(sel_hold_b, cv::not_last_in_block(k));
    block(sel_out, cv::last_block(t));
    sel_active.push_run(r0, kPairs * n, B256::one());
    // One row shorter than sel_active: the product's last row has no successor of its own, so no
    // register step is imposed from it. With K = 2 and one term, that is rows 0 to 254 of 256.
    sel_step.push_run(r0, kPairs * n - 1, B256::one());
    for (uint64_t o = 0; o < k && o < l.outputs; ++o) {
      block(reg_write[o], [o](uint64_t, uint64_t b) { return cv::boolean(b == o); });
      // Term 0 starts from the seed or zero, so a register is read from term 1 on, K rows after
      // term 0 wrote it. One-term products never set this selector.
      block(reg_read[o], [o](uint64_t a, uint64_t b) { return cv::boolean(b == o && a >= 1); });
    }
    r0 += kPairs * n;
  }

  std::vector<FixedColumn> out;
  auto emit = [&](RunColumn& column, uint64_t col_idx) { out.push_back(pinned_column(std::move(column), col_idx)); };
  emit(col_gamma, l.col_gamma);
  emit(label_a, l.label_a);
  emit(label_b, l.label_b);
  // Pinned even when no product has seeds: the seed endpoints exist regardless, and coef_census
  // gives up on an endpoint whose label or selector column has no pin.
  emit(label_seed, l.label_seed);
  emit(label_out, l.label_out);
  emit(pos_even, l.pos_even);
  emit(pos_odd, l.pos_odd);
  emit(sel_active, l.sel_active);
  emit(sel_b, l.sel_b);
  emit(sel_seed, l.sel_seed);
  emit(sel_out, l.sel_out);
  emit(sel_hold_b, l.sel_hold_b);
  emit(sel_step, l.sel_step);
  for (uint64_t o = 0; o < l.outputs; ++o) {
    emit(reg_write[o], l.reg_write[o]);
    emit(reg_read[o], l.reg_read[o]);
  }
  if (l.copy) {
    emit(copy_label, l.copy->first);
    emit(copy_sel, l.copy->second);
  }
  return out;
}

std::optional<PolyArithChiplet> PolyArithChiplet::create(uint64_t k, bool copy) {
  LabelCounter counter;
  std::vector<std::vector<uint16_t>> m;
  std::vector<uint16_t> terms, outputs, copies;
  auto take = [&](std::vector<uint16_t>& into) {
    const std::optional<uint16_t> label = counter.take();
    if (label) into.push_back(*label);
    return label.has_value();
  };
  for (uint64_t o = 0; o < k; ++o) {
    m.emplace_back();
    if (!take(m.back())) return std::nullopt;
  }
  if (!take(terms)) return std::nullopt;
  for (uint64_t o = 0; o < k; ++o)
    if (!take(outputs)) return std::nullopt;
  if (copy && !take(copies)) return std::nullopt;

  Result<PolyProduct> made = poly_arith_product(std::move(m), std::move(terms), std::nullopt, std::move(outputs));
  if (!made.ok()) return std::nullopt;
  if (copy) {
    made = poly_arith_product_copies(std::move(made).value(), std::move(copies));
    if (!made.ok()) return std::nullopt;
  }
  std::vector<PolyProduct> products;
  products.push_back(std::move(made).value());

  uint64_t used = 0;
  for (const PolyProduct& p : products) used += p.terms.size() * p.outputs.size() * kPairs;
  // Above 2^63 the doubling below would shift num_rows to zero and never end. K = 3 uses 384 rows
  // and gets 512; K = 2 fills its 256 exactly.
  if (used > (uint64_t{1} << 63)) return std::nullopt;
  uint64_t num_rows = 1;
  while (num_rows < used) num_rows <<= 1;

  for (const PolyProduct& p : products)
    if (!labels_wire(p)) return std::nullopt;

  const NttParams ring = kMlKemRing;
  Result<CircuitBuilder> started = CircuitBuilder::create("PolyArithChiplet", num_rows);
  if (!started.ok()) return std::nullopt;
  CircuitBuilder b = std::move(started).value();
  const uint32_t q = ring.q();
  const PolyArithLayout layout = poly_arith_columns(b, q, coef_bits(q), k, copy);
  const std::vector<uint32_t> gamma = base_mul_gamma_table(ring);
  for (FixedColumn& f : fixed_columns(products, layout, gamma)) b.fixed_columns().push_back(std::move(f));

  // Label, position, value and selector of each endpoint. A coefficient pair shares one label and
  // selector and emits two tuples, so pair 3 goes out at positions 6 and 7.
  const uint64_t endpoints[8][4] = {
      {layout.label_a, layout.pos_even, layout.col_a0, layout.sel_active},
      {layout.label_a, layout.pos_odd, layout.col_a1, layout.sel_active},
      {layout.label_b, layout.pos_even, layout.col_b0, layout.sel_b},
      {layout.label_b, layout.pos_odd, layout.col_b1, layout.sel_b},
      {layout.label_seed, layout.pos_even, layout.col_acc0_in, layout.sel_seed},
      {layout.label_seed, layout.pos_odd, layout.col_acc1_in, layout.sel_seed},
      {layout.label_out, layout.pos_even, layout.col_acc0_out, layout.sel_out},
      {layout.label_out, layout.pos_odd, layout.col_acc1_out, layout.sel_out},
  };
  for (const auto& e : endpoints) b.add_coef_bus(coef_bus_endpoint(e[0], e[1], e[2], e[3]));
  if (layout.copy) {
    // The value columns are those of the received term, so the copy carries the very coefficients
    // that came in under label_b.
    b.add_coef_bus(coef_bus_endpoint(layout.copy->first, layout.pos_even, layout.col_b0, layout.copy->second));
    b.add_coef_bus(coef_bus_endpoint(layout.copy->first, layout.pos_odd, layout.col_b1, layout.copy->second));
  }

  poly_arith_layout(b.ast(), q, layout);
  Result<ChipletCircuit> circuit = std::move(b).finish();
  if (!circuit.ok()) return std::nullopt;
  return PolyArithChiplet{layout, std::move(circuit).value(), std::move(products), num_rows};
}

std::optional<ChipletDef> poly_arith_def_factory(uint64_t outputs, bool copy) {
  std::optional<PolyArithChiplet> chiplet = PolyArithChiplet::create(outputs, copy);
  if (!chiplet) return std::nullopt;
  Result<ChipletDef> def = chiplet->circuit.into_chiplet_def();
  if (!def.ok()) return std::nullopt;
  return std::move(def).value();
}

}  // namespace morvat
