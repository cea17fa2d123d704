/*
 * Turns a schedule of transform, multiply-accumulate and add steps into a circuit whose fixed
 * columns tell each row what to compute and whose bus endpoints identify coefficients by label and
 * position. build checks the steps, sizes the trace from their row counts, declares and pins the
 * columns, and then appends the constraints. The row counts, the row generators and the cursor in
 * fixed_columns must agree, because steps are stacked without gaps. create supplies the schedule
 * of a catalogue entry, and ntt_def_factory converts the resulting circuit into a definition.
 */
#include "chiplets/ring/ntt_chiplet.h"

#include <utility>

#include "chiplets/ring/ring_fixed_columns.h"
#include "platform/internal_fault.h"
#include "program/chiplet_columns.h"

namespace morvat {

namespace {

constexpr uint64_t kCoefficients = 256;
constexpr uint64_t kLayerRows = 128;

B256 integer(uint64_t v) { return column_values::integer(v); }
B256 flag(uint8_t v) { return column_values::boolean((v & 1) != 0); }

// With log2_n = 7 a forward transform takes 896 rows and an inverse 1152, the difference being one
// scale row per coefficient.
uint64_t transform_rows(const NttParams& p, const NttTransform& t) {
  return p.log2_n * kLayerRows + kCoefficients * t.inverse;
}

uint64_t step_rows(const NttParams& p, const NttStep& s) {
  if (const auto* t = std::get_if<NttTransform>(&s)) return transform_rows(p, *t);
  if (const auto* m = std::get_if<NttMac>(&s)) return m->terms.size() * m->outputs.size() * kCoefficients;
  return kCoefficients;
}

// Transforms that agree on these three properties can share one repeated pin block, since the row
// pins depend on nothing else in the step. Labels differ between steps and are pinned separately.
bool same_group(const NttTransform& a, const NttTransform& b) {
  return a.inverse == b.inverse && a.a.has_value() == b.a.has_value() && a.subtract == b.subtract;
}

}  // namespace

Result<NttMac> ntt_mac_step(std::vector<std::vector<uint16_t>> a, std::vector<uint16_t> terms,
                            std::vector<uint8_t> signs, std::vector<uint16_t> outputs) {
  if (outputs.empty() || terms.empty())
    return ProverError::protocol("ntt_chiplet", "MAC needs at least one output and one term");
  // Each row of a must be as long as terms, because the MAC rows look up one entry of a for every
  // pair of output and term.
  bool shaped = a.size() == outputs.size() && signs.size() == terms.size();
  for (const auto& row : a) shaped = shaped && row.size() == terms.size();
  if (!shaped)
    return ProverError::protocol("ntt_chiplet",
                                 "MAC needs a[output][term], one sign per term and one output per row of a");
  return NttMac{std::move(a), std::move(terms), std::move(signs), std::move(outputs)};
}

uint64_t schedule_rows(const NttSchedule& schedule) {
  uint64_t rows = 0;
  for (const NttStep& s : schedule.steps) rows += step_rows(schedule.params, s);
  return rows;
}

uint64_t schedule_max_outputs(const NttSchedule& schedule) {
  uint64_t k = 0;
  for (const NttStep& s : schedule.steps)
    if (const auto* m = std::get_if<NttMac>(&s)) k = std::max<uint64_t>(k, m->outputs.size());
  return k;
}

std::vector<NttButterfly> ntt_forward_rows(const NttParams& params) {
  if (params.log2_n > 8) internal_fault("ntt_forward_rows: more than eight layers");
  const std::vector<uint32_t> t = ntt_twiddle_table(params);
  std::vector<NttButterfly> rows;
  rows.reserve(static_cast<size_t>(params.log2_n * kLayerRows));
  // k starts at 1 because no butterfly uses entry 0 of the table. Layer 0 is one group of 128
  // pairs under t[1], layer 1 two groups of 64 under t[2] and t[3]; seven layers end at t[127],
  // the last of 128 entries.
  uint64_t len = 128, k = 1;
  for (uint64_t layer = 0; layer < params.log2_n; ++layer, len /= 2)
    for (uint64_t start = 0; start < kCoefficients; start += 2 * len) {
      const uint32_t zeta = t.at(static_cast<size_t>(k++));
      for (uint64_t j = start; j < start + len; ++j) rows.push_back({j, j + len, zeta});
    }
  return rows;
}

std::vector<NttButterfly> ntt_inverse_rows(const NttParams& params) {
  if (params.log2_n > 8) internal_fault("ntt_inverse_rows: more than eight layers");
  const std::vector<uint32_t> t = ntt_twiddle_table(params);
  const uint32_t q = params.q();
  std::vector<NttButterfly> rows;
  rows.reserve(static_cast<size_t>(params.log2_n * kLayerRows));
  // Undoes the forward layers from the last to the first. For log2_n = 7 the first len is 2, and k
  // drops from 128 before its first use, so the first group takes t[127] and the final layer t[1].
  uint64_t len = kCoefficients >> params.log2_n, k = uint64_t{1} << params.log2_n;
  for (uint64_t layer = 0; layer < params.log2_n; ++layer, len *= 2)
    for (uint64_t start = 0; start < kCoefficients; start += 2 * len) {
      // The datapath computes c (a - b), so c = q - zeta yields zeta (b - a). The outer reduction
      // maps q - 0 to 0 and keeps the constant below q.
      const uint32_t zeta = (q - t.at(static_cast<size_t>(--k))) % q;
      for (uint64_t j = start; j < start + len; ++j) rows.push_back({j, j + len, zeta});
    }
  return rows;
}

std::vector<NttRowPins> ntt_transform_rows(const NttParams& params, const NttTransform& step) {
  std::vector<NttRowPins> rows;
  const bool inverse = step.inverse != 0;
  for (const NttButterfly& b : inverse ? ntt_inverse_rows(params) : ntt_forward_rows(params))
    rows.push_back({b.pos_a, b.pos_b, b.twiddle, static_cast<uint8_t>(inverse), 0, 0, 1, 1, 1, 1});
  if (!inverse) return rows;
  const uint8_t has_a = step.a.has_value();
  // Scale rows clear the inverse flag and so run in forward mode: out1 is a + n_inv b, or a -
  // n_inv b with subtract. Without an A, emit_a is 0 and scale is 1, which forces col_a to zero
  // and leaves n_inv b. Each row yields one coefficient, so out2 is not emitted.
  for (uint64_t i = 0; i < kCoefficients; ++i)
    rows.push_back({i, i, static_cast<uint32_t>(params.n_inv), 0, static_cast<uint8_t>(!has_a), step.subtract, has_a,
                    1, 1, 0});
  return rows;
}

void ntt_row_pins(NttPinColumns& c, uint64_t start, uint64_t repeat, const std::vector<NttRowPins>& rows) {
  // Collects one field of all rows into a block and pins that block repeat times. Zero flags are
  // written too, so the block has the same length in each of the ten columns.
  auto column = [&](RunColumn& into, auto&& value) {
    std::vector<B256> values;
    values.reserve(rows.size());
    for (const NttRowPins& r : rows) values.push_back(value(r));
    into.push_values(start, repeat, std::move(values));
  };
  column(c.pos_a, [](const NttRowPins& r) { return integer(static_cast<uint32_t>(r.pos_a)); });
  column(c.pos_b, [](const NttRowPins& r) { return integer(static_cast<uint32_t>(r.pos_b)); });
  column(c.twiddle, [](const NttRowPins& r) { return integer(r.twiddle); });
  column(c.inverse, [](const NttRowPins& r) { return flag(r.inverse); });
  column(c.scale, [](const NttRowPins& r) { return flag(r.scale); });
  column(c.diff, [](const NttRowPins& r) { return flag(r.diff); });
  column(c.emit_a, [](const NttRowPins& r) { return flag(r.emit_a); });
  column(c.emit_b, [](const NttRowPins& r) { return flag(r.emit_b); });
  column(c.emit_out1, [](const NttRowPins& r) { return flag(r.emit_out1); });
  column(c.emit_out2, [](const NttRowPins& r) { return flag(r.emit_out2); });
}

std::vector<FixedColumn> NttChiplet::fixed_columns(const NttSchedule& schedule, const NttLayout& l) {
  namespace cv = column_values;
  const NttParams& params = schedule.params;
  NttPinColumns pins;
  RunColumn label_a, label_b, label_out, sel_mac, sel_hold_b, sel_step;
  std::vector<RunColumn> reg_write(l.outputs), reg_read(l.outputs);
  const std::vector<NttStep>& steps = schedule.steps;

  // s is the first row of the step being pinned. It grows by exactly the rows of each step
  // handled, so runs reach every column in ascending row order.
  uint64_t s = 0;
  for (size_t i = 0; i < steps.size();) {
    if (const auto* first = std::get_if<NttTransform>(&steps[i])) {
      size_t g = 1;
      // Joins neighbouring transforms with equal pins: three forward transforms of seven layers
      // become one block of 896 rows repeated three times.
      while (i + g < steps.size()) {
        const auto* t = std::get_if<NttTransform>(&steps[i + g]);
        if (t == nullptr || !same_group(*first, *t)) break;
        ++g;
      }
      const uint64_t rows = transform_rows(params, *first);
      ntt_row_pins(pins, s, g, ntt_transform_rows(params, *first));
      for (size_t m = 0; m < g; ++m, s += rows) {
        const NttTransform& t = std::get<NttTransform>(steps[i + m]);
        // Intermediates are indexed by position in the whole step list, so the group offset m is
        // added to i.
        const std::vector<uint16_t>& inter = schedule.intermediates.at(i + m);
        const bool inverse = t.inverse != 0;
        for (uint64_t layer = 0; layer < params.log2_n; ++layer) {
          const uint64_t row = s + kLayerRows * layer;
          // Each layer reads the label that the layer before it wrote. A forward transform of
          // seven layers writes intermediates 0 to 5 and then t.out; an inverse also writes
          // intermediate 6, which its scale rows read as b.
          const uint16_t in = layer == 0 ? t.b : inter.at(static_cast<size_t>(layer - 1));
          const uint16_t out = layer + 1 < params.log2_n || inverse ? inter.at(static_cast<size_t>(layer)) : t.out;
          label_a.push_run(row, kLayerRows, integer(in));
          label_b.push_run(row, kLayerRows, integer(in));
          label_out.push_run(row, kLayerRows, integer(out));
        }
        if (inverse) {
          const uint64_t row = s + kLayerRows * params.log2_n;
          if (t.a) label_a.push_run(row, kCoefficients, integer(*t.a));
          label_b.push_run(row, kCoefficients, integer(inter.at(static_cast<size_t>(params.log2_n - 1))));
          label_out.push_run(row, kCoefficients, integer(t.out));
        }
      }
      i += g;
    } else if (const auto* mac = std::get_if<NttMac>(&steps[i])) {
      const uint64_t t = mac->terms.size(), k = mac->outputs.size(), n = t * k;
      // Coefficient c owns the n rows from s + c n. Position 0 gets no run because unpinned rows
      // hold zero.
      for (uint64_t c = 1; c < kCoefficients; ++c) {
        pins.pos_a.push_run(s + c * n, n, integer(c));
        pins.pos_b.push_run(s + c * n, n, integer(c));
      }
      // Pins the n rows of one coefficient and repeats them for all 256. A rule receives the term
      // index and the output index of a row: with k = 4, row 9 of a block is term 2, output 1.
      auto block = [&](RunColumn& column, const ColumnValueFn& rule) {
        column.push_values(s, kCoefficients, collect_cells(rule, k, 0, n));
      };
      block(label_a, cv::two_level_table<uint16_t>(mac->a));
      block(label_b, cv::list_by_a<uint16_t>(mac->terms));
      block(label_out, cv::list_by_b<uint16_t>(mac->outputs));
      block(pins.diff, cv::flag(mac->signs));
      // One term coefficient serves all k outputs, so b is put on the bus on the first of these
      // rows and sel_hold_b carries it through the rest.
      block(pins.emit_b, cv::first_in_block());
      // Only the rows of the last term hold finished sums, so earlier partial sums stay off the
      // bus.
      block(pins.emit_out1, cv::last_block(t));
      block(sel_hold_b, cv::not_last_in_block(k));
      sel_mac.push_run(s, kCoefficients * n, B256::one());
      pins.emit_a.push_run(s, kCoefficients * n, B256::one());
      // The run is one row short so that the register constraint does not reach from the last row
      // of this step into whatever follows it.
      sel_step.push_run(s, kCoefficients * n - 1, B256::one());
      // Register o is written at every term but read only from the second term on. The sum of each
      // coefficient therefore starts from zero and not from the result of the previous
      // coefficient.
      for (uint64_t o = 0; o < k && o < l.outputs; ++o) {
        block(reg_write[o], [o](uint64_t, uint64_t b) { return cv::boolean(b == o); });
        block(reg_read[o], [o](uint64_t a, uint64_t b) { return cv::boolean(b == o && a >= 1); });
      }
      s += kCoefficients * n;
      ++i;
    } else {
      // All add steps pin the same 256 rows, so a run of them needs no comparison before sharing a
      // block. The constant 1 turns the multiply-and-add datapath into a plain a + b.
      size_t g = 1;
      while (i + g < steps.size() && std::holds_alternative<NttAdd>(steps[i + g])) ++g;
      std::vector<NttRowPins> rows;
      for (uint64_t c = 0; c < kCoefficients; ++c) rows.push_back({c, c, 1, 0, 0, 0, 1, 1, 1, 0});
      ntt_row_pins(pins, s, g, rows);
      for (size_t m = 0; m < g; ++m, s += kCoefficients) {
        const NttAdd& add = std::get<NttAdd>(steps[i + m]);
        label_a.push_run(s, kCoefficients, integer(add.a));
        label_b.push_run(s, kCoefficients, integer(add.b));
        label_out.push_run(s, kCoefficients, integer(add.out));
      }
      i += g;
    }
  }

  std::vector<FixedColumn> out;
  // Moves the column out, so each one can be emitted only once, and the call order below becomes
  // the order of the result.
  auto emit = [&](RunColumn& column, uint64_t col_idx) { out.push_back(pinned_column(std::move(column), col_idx)); };
  emit(pins.twiddle, l.col_twiddle);
  emit(label_a, l.label_a);
  emit(label_b, l.label_b);
  emit(label_out, l.label_out);
  emit(pins.pos_a, l.pos_a);
  emit(pins.pos_b, l.pos_b);
  emit(pins.inverse, l.sel_inverse);
  emit(sel_mac, l.sel_mac);
  emit(pins.diff, l.sel_diff);
  emit(pins.scale, l.sel_scale);
  emit(pins.emit_a, l.sel_emit_a);
  emit(pins.emit_b, l.sel_emit_b);
  emit(pins.emit_out1, l.sel_emit_out1);
  emit(pins.emit_out2, l.sel_emit_out2);
  emit(sel_hold_b, l.sel_hold_b);
  emit(sel_step, l.sel_step);
  for (uint64_t o = 0; o < l.outputs; ++o) {
    emit(reg_write[o], l.reg_write[o]);
    emit(reg_read[o], l.reg_read[o]);
  }
  return out;
}

std::optional<NttChiplet> NttChiplet::build(const NttParams& params, std::vector<NttStep> steps,
                                            LabelCounter& counter) {
  // Must run before any pinning, because the checked schedule carries the intermediate labels that
  // fixed_columns looks up.
  Result<NttSchedule> checked = pqc_wiring_check(params, std::move(steps), counter);
  if (!checked.ok()) return std::nullopt;
  NttSchedule schedule = std::move(checked).value();

  const uint64_t used = schedule_rows(schedule);
  // Above 2^63 the doubling below would wrap to zero and never reach used. An empty schedule still
  // gets one row, and 1536 used rows are padded to 2048.
  if (used > (uint64_t{1} << 63)) return std::nullopt;
  uint64_t num_rows = 1;
  while (num_rows < used) num_rows <<= 1;

  Result<CircuitBuilder> started = CircuitBuilder::create("NttChiplet", num_rows);
  if (!started.ok()) return std::nullopt;
  CircuitBuilder b = std::move(started).value();
  const uint32_t q = params.q();
  // Sizing the registers by the widest MAC gives every MAC step one register per output; a
  // schedule without a MAC declares none.
  NttLayout layout = ntt_columns(b, q, schedule_max_outputs(schedule));
  for (FixedColumn& f : fixed_columns(schedule, layout)) b.fixed_columns().push_back(std::move(f));
  b.add_coef_bus(coef_bus_endpoint(layout.label_a, layout.pos_a, layout.col_a, layout.sel_emit_a));
  b.add_coef_bus(coef_bus_endpoint(layout.label_b, layout.pos_b, layout.col_b, layout.sel_emit_b));
  // Both outputs carry label_out and differ only in position, so a butterfly writes its results to
  // the two positions it read.
  b.add_coef_bus(coef_bus_endpoint(layout.label_out, layout.pos_a, layout.col_out1, layout.sel_emit_out1));
  b.add_coef_bus(coef_bus_endpoint(layout.label_out, layout.pos_b, layout.col_out2, layout.sel_emit_out2));
  ntt_layout(b.ast(), q, layout);
  Result<ChipletCircuit> circuit = std::move(b).finish();
  if (!circuit.ok()) return std::nullopt;
  return NttChiplet{std::move(circuit).value(), std::move(schedule), std::move(layout), num_rows};
}

std::optional<NttChiplet> NttChiplet::create(const NttParams& params, uint64_t k) {
  LabelCounter counter;
  std::vector<NttStep> steps;
  // The order of the takes fixes the label values: k = 4 gives 1 to 4 for a, 5 for the term and 6
  // to 9 for the outputs.
  if (k > 0) {
    std::vector<std::vector<uint16_t>> a;
    std::vector<uint16_t> terms, outputs;
    for (uint64_t o = 0; o < k; ++o) {
      const std::optional<uint16_t> label = counter.take();
      if (!label) return std::nullopt;
      a.push_back({*label});
    }
    const std::optional<uint16_t> term = counter.take();
    if (!term) return std::nullopt;
    terms.push_back(*term);
    for (uint64_t o = 0; o < k; ++o) {
      const std::optional<uint16_t> label = counter.take();
      if (!label) return std::nullopt;
      outputs.push_back(*label);
    }
    Result<NttMac> mac = ntt_mac_step(std::move(a), std::move(terms), {0}, std::move(outputs));
    if (!mac.ok()) return std::nullopt;
    steps.push_back(std::move(mac).value());
  }
  // The output count is already expressed by the steps, so clearing it makes the stored ring
  // parameters independent of k.
  NttParams ring = params;
  ring.mac_outputs = 0;
  return build(ring, std::move(steps), counter);
}

std::optional<ChipletDef> ntt_def_factory(const NttParams& params) {
  std::optional<NttChiplet> chiplet = NttChiplet::create(params, params.mac_outputs);
  if (!chiplet) return std::nullopt;
  Result<ChipletDef> def = chiplet->circuit.into_chiplet_def();
  if (!def.ok()) return std::nullopt;
  return std::move(def).value();
}

}  // namespace morvat
