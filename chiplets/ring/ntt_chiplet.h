#pragma once

// The NTT chiplet: the steps of a schedule over one ring, one row per
// butterfly or coefficient, on one shared datapath (a modular butterfly with
// a multiplier) whose mode the pinned selectors set per row. Each row has
// inputs a (col_a), b (col_b), a pinned constant c (col_twiddle) and outputs
// out1, out2, all below q:
//   forward (sel_inverse 0): t = x b with x = c (x = a on multiply-accumulate
//     rows, where c is 0); u = a, or the accumulator register on
//     multiply-accumulate rows; out1 = u + t (u - t with sel_diff); out2 = u - t;
//   inverse (sel_inverse 1): out1 = a + b (a - b with sel_diff);
//     out2 = c (a - b).
// Transform layers are Cooley-Tukey (forward, c = zeta) and Gentleman-Sande
// (inverse, c = q - zeta) butterflies over coefficient pairs; an inverse
// closes with 256 scale rows (c = n_inv, adding or subtracting A when the
// step has one). Add rows have c = 1. Multiply-accumulate rows, ordered
// k T K + j K + o, accumulate +-a[o][j]_k terms[j]_k in register o.
//
// The catalogue registers four entries, one per NTT parameter set; the
// chiplet built for an entry has one multiply-accumulate step of
// `mac_outputs` outputs (none for the FIPS 203 entry). The definition is part
// of the proof format, so its order never changes.

#include <cstdint>
#include <optional>
#include <vector>

#include "chiplets/ring/coef_wiring.h"
#include "chiplets/ring/ntt_layout.h"
#include "chiplets/ring/ntt_params.h"
#include "platform/result.h"
#include "program/chiplet_circuit.h"
#include "program/chiplet_def.h"
#include "program/fixed_column.h"

namespace morvat {

// Errors (component "ntt_chiplet"): "MAC needs at least one output and one
// term", then "MAC needs a[output][term], one sign per term and one output
// per row of a".
Result<NttMac> ntt_mac_step(std::vector<std::vector<uint16_t>> a, std::vector<uint16_t> terms,
                            std::vector<uint8_t> signs, std::vector<uint16_t> outputs);

// log2_n 128 + 256 inverse per Transform, T K 256 per Mac, 256 per Add.
uint64_t schedule_rows(const NttSchedule& schedule);
// The largest output count of the Mac steps, 0 without any.
uint64_t schedule_max_outputs(const NttSchedule& schedule);

// The pins of one transform, scale or add row (each flag is bit 0 of its byte).
struct NttRowPins {
  uint64_t pos_a = 0;
  uint64_t pos_b = 0;
  uint32_t twiddle = 0;
  uint8_t inverse = 0;
  uint8_t scale = 0;
  uint8_t diff = 0;
  uint8_t emit_a = 0;
  uint8_t emit_b = 0;
  uint8_t emit_out1 = 0;
  uint8_t emit_out2 = 0;
  friend bool operator==(const NttRowPins&, const NttRowPins&) = default;
};

// One butterfly (pos_a, pos_b, twiddle).
struct NttButterfly {
  uint64_t pos_a = 0;
  uint64_t pos_b = 0;
  uint32_t twiddle = 0;
  friend bool operator==(const NttButterfly&, const NttButterfly&) = default;
};

// The FIPS 203 / 204 loop orders: forward from len 128 halving, twiddles
// t[1], t[2], ...; inverse from len 256 / 2^log2_n doubling, twiddles
// q - t[2^log2_n - 1], q - t[2^log2_n - 2], ... Each layer has 128
// butterflies; log2_n above 8 is an internal fault (a ninth layer has len 0).
std::vector<NttButterfly> ntt_forward_rows(const NttParams& params);
std::vector<NttButterfly> ntt_inverse_rows(const NttParams& params);
// A forward step's butterflies (all four emits), or an inverse step's
// followed by its 256 scale rows. The step's A-presence and subtract byte
// only matter for an inverse.
std::vector<NttRowPins> ntt_transform_rows(const NttParams& params, const NttTransform& step);

// The ten pin columns an NttRowPins writes.
struct NttPinColumns {
  RunColumn pos_a, pos_b, twiddle, inverse, scale, diff, emit_a, emit_b, emit_out1, emit_out2;
};
// One block per column: the rows' values in order, repeated `repeat` times
// from `start`.
void ntt_row_pins(NttPinColumns& columns, uint64_t start, uint64_t repeat, const std::vector<NttRowPins>& rows);

struct NttChiplet {
  ChipletCircuit circuit;
  NttSchedule schedule;
  NttLayout layout;
  uint64_t num_rows = 0;

  // The catalogue chiplet over the ring words of `params` (mac_outputs is not
  // read): one Mac step of k outputs (labels a[o][0] = o + 1, term k + 1,
  // outputs k + 2 .. 2k + 1, an added term), or no step for k = 0. None when
  // a step fails.
  static std::optional<NttChiplet> create(const NttParams& params, uint64_t k);

  // The chiplet of any schedule; create's last steps. `counter` hands out the
  // intermediate labels.
  static std::optional<NttChiplet> build(const NttParams& params, std::vector<NttStep> steps, LabelCounter& counter);

  // Every label, position, twiddle and selector pin, steps on consecutive
  // rows from row 0: col_twiddle, label_a, label_b, label_out, pos_a, pos_b,
  // sel_inverse, sel_mac, sel_diff, sel_scale, sel_emit_a, sel_emit_b,
  // sel_emit_out1, sel_emit_out2, sel_hold_b, sel_step, then reg_write[o],
  // reg_read[o] per register.
  static std::vector<FixedColumn> fixed_columns(const NttSchedule& schedule, const NttLayout& layout);
};

// The DefFactory of the catalogue entries.
std::optional<ChipletDef> ntt_def_factory(const NttParams& params);

}  // namespace morvat
